/**
 * @brief Maps the system's Windows-style kernel object names to POSIX shared-object names.
 *
 *   "Global\TOLA_Driver"              -> "/<prefix>TOLA_Driver"
 *   "Global\TOLA_Driver_Event Server" -> "/<prefix>TOLA_Driver_Event_Server"
 *   "Local\TOLA_Driver"               -> "/<prefix>TOLA_Driver_<uid>"
 *   "ZelTxQueueMutex"                 -> "/<prefix>ZelTxQueueMutex"
 *
 * <prefix> is the environment variable TOLA_OBJECT_PREFIX, read at every call, so tests running
 * side by side never share objects.
 */
#pragma once

#include <string>
#include <string_view>

namespace tola {

std::string PosixObjectName(std::string_view windowsName);

}  // namespace tola
