/**
 * @brief Choosing the Qt platform plug-in before the application object exists: a program that
 * also works unseen (the server) falls back to the offscreen platform, a program that is only a
 * window (the firmware tool) says that no display can be opened and ends.
 */
#pragma once

#include <QtGlobal>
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

/**
 * The same choice for a program that is only a window, without the offscreen fallback: on an
 * invisible screen nobody could see or answer it.
 *   set by the user, by QT_QPA_PLATFORM or the toolkit's -platform option -> nothing
 *   WAYLAND_DISPLAY -> "wayland;xcb"        DISPLAY -> "xcb"        neither -> "" (no display)
 * Empty values count as unset.
 */
std::optional<std::string> ChooseWindowPlatform(const char* qpaPlatform, const char* display,
                                                const char* waylandDisplay, bool platformOption);

/// The line a program that is only a window writes when no display can be opened, from the
/// values of DISPLAY and WAYLAND_DISPLAY (null or empty: unset).
std::string NoDisplayText(const char* display, const char* waylandDisplay);

/**
 * Prepares a program that is only a window; construct it before the application object, with the
 * command line that object gets. Applies ChooseWindowPlatform. When no display is named it writes
 * "<program>: " NoDisplayText on standard error and ends the process with status 1 at once; while
 * it lives, a display that the application object cannot open does the same (the toolkit would
 * abort instead). Destroy it once the application object exists.
 */
class TWindowOnlyPlatform {
 public:
  TWindowOnlyPlatform(int argc, const char* const* argv);
  ~TWindowOnlyPlatform();
  TWindowOnlyPlatform(const TWindowOnlyPlatform&) = delete;
  TWindowOnlyPlatform& operator=(const TWindowOnlyPlatform&) = delete;

 private:
  bool installed_ = false;
  QtMessageHandler previous_ = nullptr;
};

}  // namespace tola
