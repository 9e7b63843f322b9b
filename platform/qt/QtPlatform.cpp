#include "platform/qt/QtPlatform.h"

#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tola {
namespace {

bool Set(const char* value) {
  return value != nullptr && *value != '\0';
}

[[noreturn]] void EndWithoutDisplay() {
  const std::string text = NoDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
  // Inside the application object's constructor: nothing may run on, no destructor included.
  std::_Exit(1);
}

// Every message goes to standard error as the toolkit's own handler writes it; a fatal one while
// the application object is made means that no platform could open its display.
void WindowOnlyMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) EndWithoutDisplay();
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

std::optional<std::string> ChooseQtPlatform(const char* qpaPlatform, const char* display,
                                            const char* waylandDisplay) {
  if (Set(qpaPlatform)) return std::nullopt;
  if (Set(waylandDisplay)) return "wayland;xcb;offscreen";
  if (Set(display)) return "xcb;offscreen";
  return "offscreen";
}

void SelectQtPlatform() {
  if (auto platform = ChooseQtPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                       std::getenv("WAYLAND_DISPLAY"))) {
    setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
  }
}

std::optional<std::string> ChooseWindowPlatform(const char* qpaPlatform, const char* display,
                                                const char* waylandDisplay, bool platformOption) {
  if (Set(qpaPlatform) || platformOption) return std::nullopt;
  if (Set(waylandDisplay)) return "wayland;xcb";
  if (Set(display)) return "xcb";
  return "";
}

std::string NoDisplayText(const char* display, const char* waylandDisplay) {
  if (!Set(display) && !Set(waylandDisplay)) {
    return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set. This program is a window; "
           "start it in a desktop session (over ssh, with X forwarding).";
  }
  const auto value = [](const char* text) {
    return Set(text) ? "\"" + std::string(text) + "\"" : std::string("unset");
  };
  return "the display cannot be opened (DISPLAY " + value(display) + ", WAYLAND_DISPLAY " +
         value(waylandDisplay) + "). This program is a window; start it in a desktop session.";
}

TWindowOnlyPlatform::TWindowOnlyPlatform(int argc, const char* const* argv) {
  bool platformOption = false;
  for (int i = 1; i < argc; ++i) {
    platformOption = platformOption || std::strcmp(argv[i], "-platform") == 0 ||
                     std::strcmp(argv[i], "--platform") == 0;
  }
  const auto platform = ChooseWindowPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                             std::getenv("WAYLAND_DISPLAY"), platformOption);
  if (!platform) return;  // the user's choice, and the toolkit's own failure if it fails
  if (platform->empty()) EndWithoutDisplay();
  setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
  previous_ = qInstallMessageHandler(WindowOnlyMessage);
  installed_ = true;
}

TWindowOnlyPlatform::~TWindowOnlyPlatform() {
  if (installed_) qInstallMessageHandler(previous_);
}

}  // namespace tola
