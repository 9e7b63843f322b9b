/*
 * Finds and reads the vendor INI file. ReadVendorSettings resolves the path, preferring the
 * install tree's configuration directory when one is compiled in, and logs which file was used or
 * where it looked. It then takes the two message names and the CAN bit rate, getting empty names
 * and 250 when the file or a key is missing.
 */
#include "rp1210/VendorIni.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/IniFile.h"
#include "platform/LibraryPath.h"

namespace tola {
namespace {

constexpr char kVendorSection[] = "VendorInformation";
constexpr size_t kMaxName = 127;
constexpr size_t kMaxProtocolString = 31;
// The section name buffer holds "ProtocolInformation" and this many characters of the number.
constexpr size_t kMaxProtocolNumber = 12;
constexpr int kDefaultBitRate = 250;

int ReadCanBitRate(const IniFile& ini) {
  const std::string protocols = ini.ReadString(kVendorSection, "Protocols", "", kMaxName);
  size_t start = 0;
  // An empty Protocols value skips the loop; a trailing comma yields one empty number, looked up
  // as the section "ProtocolInformation".
  while (start <= protocols.size() && !protocols.empty()) {
    size_t comma = protocols.find(',', start);
    if (comma == std::string::npos) comma = protocols.size();
    const std::string number = protocols.substr(start, comma - start);
    start = comma + 1;
    if (number.size() > kMaxProtocolNumber) continue;
    const std::string section = "ProtocolInformation" + number;
    // The first CAN section ends the search even if its rate is not kept: with Protocols=1,3, both
    // sections CAN and ProtocolParams 125 in section 1, the result is 250 and section 3 is never
    // read.
    if (ini.ReadString(section, "ProtocolString", "", kMaxProtocolString) != "CAN") continue;
    const int rate = ini.ReadInteger(section, "ProtocolParams", kDefaultBitRate);
    return rate == 500 || rate == 1000 ? rate : kDefaultBitRate;
  }
  return kDefaultBitRate;
}

}  // namespace

std::optional<std::string> InstallTreeIniDirectory(const std::string& libraryDirectory) {
  constexpr std::string_view kRelative = TOLA_LIB_TO_SYSCONFDIR;
  if (kRelative.empty()) return std::nullopt;
  return (std::filesystem::path(libraryDirectory) / kRelative).lexically_normal().string();
}

VendorSettings ReadVendorSettings(const std::string& fileName) {
  std::vector<std::string> preferred;
  if (const std::optional<std::string> library =
          LoadedObjectDirectory(reinterpret_cast<const void*>(&InstallTreeIniDirectory))) {
    if (auto tree = InstallTreeIniDirectory(*library)) preferred.push_back(std::move(*tree));
  }
  const IniFile ini(ResolveIniPath(fileName, preferred));
  if (ini.Loaded()) {
    DebugOutput("TL121032: settings read from " + ini.Path());
  } else if (fileName.find('/') != std::string::npos) {
    DebugOutput("TL121032: no " + fileName + "; the defaults are used");
  } else {
    std::string looked;
    for (const std::string& directory : IniSearchDirectories(preferred)) {
      looked += (looked.empty() ? "" : ", ") + directory;
    }
    DebugOutput("TL121032: no " + fileName + " in " + looked + "; the defaults are used");
  }
  VendorSettings settings;
  settings.messageString = ini.ReadString(kVendorSection, "MessageString", "", kMaxName);
  settings.errorString = ini.ReadString(kVendorSection, "ErrorString", "", kMaxName);
  settings.canBitRate = ReadCanBitRate(ini);
  return settings;
}

}  // namespace tola
