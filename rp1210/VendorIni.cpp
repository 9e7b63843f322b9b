#include "rp1210/VendorIni.h"

#include <string_view>

#include "platform/IniFile.h"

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
  while (start <= protocols.size() && !protocols.empty()) {
    size_t comma = protocols.find(',', start);
    if (comma == std::string::npos) comma = protocols.size();
    const std::string number = protocols.substr(start, comma - start);
    start = comma + 1;
    if (number.size() > kMaxProtocolNumber) continue;
    const std::string section = "ProtocolInformation" + number;
    if (ini.ReadString(section, "ProtocolString", "", kMaxProtocolString) != "CAN") continue;
    const int rate = ini.ReadInteger(section, "ProtocolParams", kDefaultBitRate);
    return rate == 500 || rate == 1000 ? rate : kDefaultBitRate;
  }
  return kDefaultBitRate;
}

}  // namespace

VendorSettings ReadVendorSettings(const std::string& fileName) {
  const IniFile ini(fileName);
  VendorSettings settings;
  settings.messageString = ini.ReadString(kVendorSection, "MessageString", "", kMaxName);
  settings.errorString = ini.ReadString(kVendorSection, "ErrorString", "", kMaxName);
  settings.canBitRate = ReadCanBitRate(ini);
  return settings;
}

}  // namespace tola
