#include "flashtool/FirmwareFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/IniFile.h"

namespace tola::flash {
namespace {

// The longest value the header read takes, as a 2048-byte profile buffer holds.
constexpr size_t kMaxValueChars = 2047;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

std::optional<int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The INI reader takes bare names from the system's INI folder; a firmware file is the user's.
std::string UserPath(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

int32_t ParseSectorsValue(std::string_view text) {
  std::optional<uint32_t> hex;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = ParseHex(text.substr(2));
  } else if (!text.empty() && text.front() == '$') {
    hex = ParseHex(text.substr(1));
  } else {
    return ParseDecimal(text).value_or(0);
  }
  return hex ? static_cast<int32_t>(*hex) : 0;
}

int ParseHexLine(std::string_view line, uint8_t* buffer, int capacity) {
  if (line.empty() || line.front() != ':' || buffer == nullptr) return 0;
  const size_t pairs = (line.size() - 1) / 2;
  const int count = static_cast<int>(std::min<size_t>(pairs, capacity > 0 ? capacity : 0));
  for (int i = 0; i < count; ++i) {
    const int high = HexDigit(line[2 * i + 1]);
    const int low = HexDigit(line[2 * i + 2]);
    buffer[i] = static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
  }
  return count;
}

std::optional<std::string> CheckRecordLine(std::string_view line) {
  if (line.empty() || line.front() != ':') return "it does not start with ':'";
  for (const char c : line.substr(1)) {
    if (HexDigit(c) < 0) return "it holds a character that is not a hexadecimal digit";
  }
  if ((line.size() - 1) / 2 > kMaxRecordBytes) {
    return "it holds more than " + std::to_string(kMaxRecordBytes) + " bytes";
  }
  return std::nullopt;
}

std::vector<uint8_t> EraseSectorsPayload(int32_t mask) {
  std::vector<uint8_t> payload{0x0B};
  for (uint8_t sector = 0; sector <= 10; ++sector) {
    if (static_cast<uint32_t>(mask) & (1u << sector)) payload.push_back(sector);
  }
  payload.push_back(0xFF);
  return payload;
}

std::optional<TFirmwareHeader> TFirmwareFile::ReadHeader(const std::string& path) {
  if (!IsRegularFile(path)) return std::nullopt;
  const IniFile ini(UserPath(path));
  return TFirmwareHeader{ini.ReadString(kHeaderSection, "ReleaseDate", "", kMaxValueChars),
                         ini.ReadString(kHeaderSection, "FirmwareVersion", "", kMaxValueChars)};
}

std::optional<TFirmwareFile> TFirmwareFile::Load(const std::string& path) {
  if (!IsRegularFile(path)) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;

  TFirmwareFile file;
  const std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i].front() == ':') {
      file.records_.push_back(lines[i]);
      file.recordLineNumbers_.push_back(static_cast<int>(i + 1));
    }
  }
  const IniFile ini(UserPath(path));
  file.hasHeader_ = ini.HasSection(kHeaderSection);
  file.header_ = {ini.ReadString(kHeaderSection, "ReleaseDate", "", kMaxValueChars),
                  ini.ReadString(kHeaderSection, "FirmwareVersion", "", kMaxValueChars)};
  file.sectorMask_ =
      ParseSectorsValue(ini.ReadString(kHeaderSection, "Sectors", "", kMaxValueChars));
  return file;
}

std::optional<std::string> TFirmwareFile::Check() const {
  if (!hasHeader_) {
    return "The firmware file has no \"" + std::string(kHeaderSection) + "\" section.";
  }
  if (records_.empty()) return std::string("The firmware file holds no records.");
  for (size_t i = 0; i < records_.size(); ++i) {
    if (auto why = CheckRecordLine(records_[i])) {
      return "Line " + std::to_string(recordLineNumbers_[i]) +
             " of the firmware file cannot be sent: " + *why + ".";
    }
  }
  return std::nullopt;
}

}  // namespace tola::flash
