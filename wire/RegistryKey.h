/**
 * @brief The registry key under which the server and its links keep their values.
 *
 * The settings dialog writes "DevicePort", "AutoPortScan" and "MaxBaudRate" there; the links'
 * search reads them and keeps "PreviousPort" beside them.
 */
#pragma once

namespace tola {

inline constexpr char kServerRegistryKey[] = "\\SOFTWARE\\Kestro\\TOLA";

}  // namespace tola
