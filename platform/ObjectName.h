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
 * ("$XDG_RUNTIME_DIR/<prefix>TOLA_Driver"). Otherwise it lives in a directory of the user's own
 * under /dev/shm ("/dev/shm/<prefix>TOLA_1000/<prefix>TOLA_Driver"): a real directory (never a
 * link) owned by the user and closed to everyone else. /dev/shm is everybody's, so another user
 * may hold that name first; every process of the user then walks the same short sequence
 * ("/dev/shm/<prefix>TOLA_1000.1", ".2", ...) and takes the first directory that is the user's,
 * or, when none is, the first name nobody holds. So no other user can share, read or deny the
 * objects.
 */
#pragma once

#include <string>
#include <string_view>

namespace tola {

std::string PosixObjectName(std::string_view windowsName);

/**
 * The folder that holds this user's objects now; never creates one.
 * @returns $XDG_RUNTIME_DIR when usable, else the user's directory under /dev/shm (the one
 * that would be created when none exists yet); empty when every name of the sequence is another
 * user's.
 */
std::string SharedObjectDirectory();

/**
 * The file of an object; never creates anything.
 * @param[in] posixName a name from PosixObjectName
 * @returns its path in SharedObjectDirectory(); empty when there is no directory to use.
 */
std::string SharedObjectPath(const std::string& posixName);

/**
 * The file of an object that is about to be created: SharedObjectPath, with the user's directory
 * under /dev/shm created (mode 0700) when it does not exist yet.
 * @returns the path; empty when no directory can be used or made, with errno EEXIST when every
 * name of the sequence belongs to another user, else the error that stopped the directory's
 * creation.
 */
std::string PrepareSharedObjectPath(const std::string& posixName);

/**
 * Removes the user's directory under /dev/shm that held the object `path` once it is empty, so
 * the last object to go leaves nothing behind. Leaves $XDG_RUNTIME_DIR and any directory that
 * still holds something alone.
 */
void RemoveEmptySharedObjectDirectory(const std::string& path);

}  // namespace tola
