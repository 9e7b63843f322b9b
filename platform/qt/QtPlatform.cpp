/*
 * Picks the Qt platform plug-in list from the environment before the application object exists,
 * and words the error for a window program without a usable display. ChooseQtPlatform is the pure
 * choice; SelectQtPlatform applies it unless the command line or QT_QPA_PLATFORM already names a
 * platform.
 */
#include "platform/qt/QtPlatform.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

namespace tola {
namespace {

// Null and empty both count as unset.
bool Set(const char* value) {
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> ChooseQtPlatform(const char* qpaPlatform, const char* display,
                                            const char* waylandDisplay) {
  if (Set(qpaPlatform)) return std::nullopt;
  if (Set(waylandDisplay)) return "wayland;xcb;offscreen";
  if (Set(display)) return "xcb;offscreen";
  return "offscreen";
}

bool SelectQtPlatform(int argc, const char* const* argv) {
  // argv[0] is the program, so the scan starts at 1; only the exact option word matches.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
      return false;
    }
  }
  const auto platform = ChooseQtPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                         std::getenv("WAYLAND_DISPLAY"));
  if (!platform) return false;
  // Overwriting is harmless here, as the variable was unset or empty.
  setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
  return true;
}

bool RunsOffscreen() {
  return QGuiApplication::platformName() == QLatin1String("offscreen");
}

std::string NoDisplayText() {
  const char* display = std::getenv("DISPLAY");
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  if (!Set(display) && !Set(waylandDisplay)) {
    return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set. This program is a window; "
           "start it in a desktop session (over ssh, with X forwarding).";
  }
  const auto value = [](const char* text) {
    std::string shown = "unset";
    // A set value is shown in quotes, e.g. DISPLAY :0 as ":0"; an unset one as unset.
    if (Set(text)) shown.assign(1, '"').append(text).push_back('"');
    return shown;
  };
  return "the display cannot be opened (DISPLAY " + value(display) + ", WAYLAND_DISPLAY " +
         value(waylandDisplay) + "). This program is a window; start it in a desktop session.";
}

}  // namespace tola
