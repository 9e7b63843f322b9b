#include "platform/qt/QtPlatform.h"

#include <cstdlib>

namespace tola {
namespace {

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

void SelectQtPlatform() {
  if (auto platform = ChooseQtPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                       std::getenv("WAYLAND_DISPLAY"))) {
    setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
  }
}

}  // namespace tola
