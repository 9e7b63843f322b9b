/**
 * @brief The debugger output: a line on stderr, only while TOLA_DEBUG asks for it.
 */
#pragma once

#include <string_view>

namespace tola {

/// Whether TOLA_DEBUG asks for the debugger output: set to anything but "" or "0" (read at each
/// call, so a test may switch it).
bool DebugOutputOn();

/// One line on stderr when DebugOutputOn; nothing otherwise.
void DebugOutput(std::string_view line);

/**
 * For programs, before any thread starts: a diagnostic stream whose reader has gone (stderr piped
 * into `head`, say) makes writes to it fail instead of ending the process with SIGPIPE. Children
 * started later inherit the setting.
 */
void KeepRunningWhenOutputCloses();

}  // namespace tola
