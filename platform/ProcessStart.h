/**
 * @brief Starting a program detached from the caller, and finding it first.
 *
 * The started program runs in a session of its own and is reparented away from the caller at once
 * (it never becomes the caller's child, so never its zombie); it inherits the caller's environment
 * and current directory but no descriptor: standard input, output and error are /dev/null.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tola {

/// The Linux name of the server program ("TOLAServer.exe" on the system's original platform).
inline constexpr char kServerProgramName[] = "TOLAserver";

/**
 * Starts `path` detached, with no arguments.
 * @param[in] path absolute or relative path of an executable file
 * @returns false when the program could not be started (fork failed, or exec failed: missing or not
 * executable); true once the new program image runs. Never waits for the program itself.
 */
bool StartDetachedProcess(const std::string& path);

/// True when `path` names a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

/**
 * Looks `name` up in each directory of `directories` in order, then in the absolute folders of
 * PATH (empty and relative entries are skipped).
 * @returns the first executable found, or nothing.
 */
std::optional<std::string> FindProgram(const std::string& name,
                                       const std::vector<std::string>& directories);

/// The value of environment variable `name`, or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace tola
