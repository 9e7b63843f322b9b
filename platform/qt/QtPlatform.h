/**
 * @brief Choosing the Qt platform plug-in before the application object exists, so a program
 * started on a machine without a display (from a terminal, a service, a test) still runs.
 */
#pragma once

#include <optional>
#include <string>

namespace tola {

/**
 * The value QT_QPA_PLATFORM should get, or nothing to leave it alone.
 *   set by the user                    -> nothing (the user's choice holds)
 *   no DISPLAY and no WAYLAND_DISPLAY  -> "offscreen"
 *   WAYLAND_DISPLAY                    -> "wayland;xcb;offscreen"
 *   DISPLAY                            -> "xcb;offscreen"
 * The lists fall back to offscreen when the display named cannot be reached.
 * Empty values count as unset.
 */
std::optional<std::string> ChooseQtPlatform(const char* qpaPlatform, const char* display,
                                            const char* waylandDisplay);

/// Applies ChooseQtPlatform to this process's environment; call before the application object.
void SelectQtPlatform();

}  // namespace tola
