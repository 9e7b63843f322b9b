/**
 * @brief Choosing the Qt platform plug-in before the application object exists, so a program
 * started on a machine without a display (from a terminal, a service, a test) still runs, and a
 * program that is only a window can tell that it runs where nobody sees it.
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

/**
 * Applies ChooseQtPlatform to this process's environment; call before the application object.
 * @param[in] argc, argv the command line the application object will get: the toolkit's own
 * -platform (or --platform) option there is the user's choice as well
 * @returns true when the platform was chosen here, false when the user chose it.
 */
bool SelectQtPlatform(int argc = 0, const char* const* argv = nullptr);

/// Whether the application object runs on the offscreen platform (no display opened).
bool RunsOffscreen();

/// Why a program that is only a window cannot run here, from this process's DISPLAY and
/// WAYLAND_DISPLAY: none named, or the one named cannot be opened.
std::string NoDisplayText();

}  // namespace tola
