/**
 * @brief What this library reads from its vendor file TL121032.INI.
 */
#pragma once

#include <optional>
#include <string>

namespace tola {

/// The vendor file's name, looked up as the private-profile functions look up a bare name.
inline constexpr char kVendorIniName[] = "TL121032.INI";

struct VendorSettings {
  std::string messageString;  ///< name of the window message posted on every received message
  std::string errorString;    ///< name of a second message, registered but never posted
  int canBitRate = 250;       ///< kbit/s for CAN clients: 250, 500 or 1000
};

/**
 * The folder of the library's own install tree that holds its vendor file: the configuration
 * directory as seen from the library directory, "/home/u/tola/lib" -> "/home/u/tola/etc" for a
 * tree installed with the prefix /home/u/tola, wherever that tree was moved since.
 * @returns nothing when the configuration directory lies outside the install tree (a /usr or /opt
 * install keeps it in /etc).
 */
std::optional<std::string> InstallTreeIniDirectory(const std::string& libraryDirectory);

/**
 * Reads [VendorInformation] MessageString and ErrorString (at most 127 characters each) and the
 * CAN bit rate: the ProtocolParams of the first [ProtocolInformationN], N taken in the order of
 * VendorInformation's comma-separated Protocols list exactly as written, whose ProtocolString is
 * exactly "CAN"; 500 and 1000 are kept, anything else (or no such section) gives 250. A number too
 * long for a Windows section name (more than 12 characters) is skipped. A bare name is looked for
 * in TOLA_INI_DIR, else in the library's install tree (InstallTreeIniDirectory) and then in the
 * configured directory; the debug output (TOLA_DEBUG) says which file was read, or where none was.
 * @param[in] fileName the INI file (default: the vendor file)
 */
VendorSettings ReadVendorSettings(const std::string& fileName = kVendorIniName);

}  // namespace tola
