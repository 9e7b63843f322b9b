/**
 * @brief Why a device node could not be opened, in words a user can act on, for the debug lines
 * of the links' searches.
 */
#pragma once

#include <string>

namespace tola {

/**
 * The group that owns `path` (links followed): its name, else its number; empty when the node
 * cannot be looked at.
 */
std::string NodeGroup(const std::string& path);

/**
 * What would let the user open `path`, whose open was refused:
 *   the group may read and write it -> "permission denied: NODE belongs to group GROUP" (join it);
 *   else -> "permission denied: NODE has mode 0600 (owner OWNER, group GROUP): its group may not
 *           open it" (its mode has to change);
 * NODE with links followed; "permission denied" alone when the node cannot be looked at.
 */
std::string PermissionDeniedText(const std::string& path);

/**
 * Why opening the device `path` failed with `error` (an errno value):
 *   ENOENT          -> "no such file"
 *   EACCES, EPERM   -> PermissionDeniedText(path)
 *   EBUSY           -> "held by another program"
 *   ENOTTY          -> "not a serial port"
 *   EISDIR          -> "not a serial port: a folder"
 *   anything else   -> the system's text ("no such device", ...)
 */
std::string OpenFailureText(const std::string& path, int error);

}  // namespace tola
