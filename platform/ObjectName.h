/**
 * @brief Maps the system's Windows-style kernel object names to the user's own shared objects.
 *
 *   "Global\TOLA_Driver"              -> "/<prefix>TOLA_Driver"
 *   "Local\TOLA_Driver"               -> "/<prefix>TOLA_Driver"  (every object is the user's own)
 *   "Global\TOLA_Driver_Event Server" -> "/<prefix>TOLA_Driver_Event_Server"
 *
 * <prefix> is the environment variable TOLA_OBJECT_PREFIX, read at every call, so tests running
 * side by side never share objects.
 *
 * An object lives in $XDG_RUNTIME_DIR when that is a directory only this user can enter
 * ("$XDG_RUNTIME_DIR/<prefix>TOLA_Driver"), else under /dev/shm with the user id in its name
 * ("/dev/shm/<prefix>TOLA_Driver_1000"), so no two users ever share one.
 */
#pragma once

#include <string>
#include <string_view>

namespace tola {

std::string PosixObjectName(std::string_view windowsName);

/// The folder that holds this user's objects now: $XDG_RUNTIME_DIR when usable, else /dev/shm.
std::string SharedObjectDirectory();

/**
 * The file of an object.
 * @param[in] posixName a name from PosixObjectName
 * @returns its path in SharedObjectDirectory(), with the user id in the name under /dev/shm.
 */
std::string SharedObjectPath(const std::string& posixName);

}  // namespace tola
