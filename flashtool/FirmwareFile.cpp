#include "flashtool/FirmwareFile.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>

#include "platform/IniFile.h"
#include "server/MessageTable.h"

namespace tola::flash {
namespace {

// The longest value the header read takes, as a 2048-byte profile buffer holds.
constexpr size_t kMaxValueChars = 2047;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Intel HEX: count, two address bytes, type and checksum frame every record's data.
constexpr size_t kRecordFrameBytes = 5;
constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kExtendedSegmentAddress = 0x02;
constexpr uint8_t kExtendedLinearAddress = 0x04;
constexpr uint8_t kLastRecordType = 0x05;
using TRecordBytes = std::array<uint8_t, kMaxRecordBytes>;

// The data bytes of each record type but data: end of file none, the extended addresses two, the
// start addresses four.
size_t RecordTypeLength(uint8_t type) {
  switch (type) {
    case kExtendedSegmentAddress:
    case kExtendedLinearAddress:
      return 2;
    case 0x03:
    case 0x05:
      return 4;
    default:
      return 0;
  }
}

std::string HexByte(uint8_t value) {
  std::array<char, 3> text{};
  std::snprintf(text.data(), text.size(), "%02X", value);
  return text.data();
}

// Where the bytes of data records go. A segment base (type 02) is the value times 16 and the
// offset wraps within its 64 KiB segment; a linear base (type 04) is the upper 16 bits of the
// address and the offset carries on past 0xFFFF. Before either, the base is linear 0.
struct TAddressBase {
  uint32_t base = 0;
  bool segment = false;

  uint32_t At(uint32_t offset, uint32_t index) const {
    return segment ? base + ((offset + index) & 0xFFFF) : base + offset + index;
  }
};

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Why a line that is not a record has no place in the file, or nothing for blank lines and the
// lines of the INI header (sections, keys, comments).
std::optional<std::string> CheckOtherLine(std::string_view line) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == '[' || text.front() == ';') return std::nullopt;
  if (text.front() == ':') return std::string("is a record line that begins with a blank");
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  return std::string("is neither blank, a header line nor a record");
}

// Why a data record's bytes cannot be programmed, or nothing when each lies in an erased sector.
std::optional<std::string> CheckDataAddress(const uint8_t* record, const TAddressBase& base,
                                            uint32_t erased) {
  const uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
  for (uint32_t i = 0; i < record[0]; ++i) {
    const uint32_t address = base.At(offset, i);
    const uint32_t sector = address / kFlashSectorSize;
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%05X", address);
    if (sector >= static_cast<uint32_t>(kFlashSectorCount)) {
      return "cannot be sent: its data at " + std::string(text.data()) +
             " lies beyond the flash's last sector";
    }
    if (!(erased >> sector & 1u)) {
      return "cannot be sent: its data at " + std::string(text.data()) + " lies in sector " +
             std::to_string(sector) + ", which the \"Sectors\" value does not erase";
    }
  }
  return std::nullopt;
}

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

std::optional<int32_t> ParseSectorsValue(std::string_view text) {
  std::optional<uint32_t> hex;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = ParseHex(text.substr(2));
  } else if (!text.empty() && text.front() == '$') {
    hex = ParseHex(text.substr(1));
  } else {
    return ParseDecimal(text);
  }
  if (!hex) return std::nullopt;
  return static_cast<int32_t>(*hex);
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

namespace {

// Why the line cannot be sent, or nothing with its bytes in `record`.
std::optional<std::string> ReadRecordLine(std::string_view line, TRecordBytes& record) {
  if (line.empty() || line.front() != ':') return "it does not start with ':'";
  const std::string_view digits = line.substr(1);
  for (const char c : digits) {
    if (HexDigit(c) < 0) return "it holds a character that is not a hexadecimal digit";
  }
  if (digits.size() % 2 != 0) return "it has an odd number of hexadecimal digits";
  const size_t bytes = digits.size() / 2;
  if (bytes > kMaxRecordBytes) {
    return "it holds more than " + std::to_string(kMaxRecordBytes) + " bytes";
  }
  if (bytes < kRecordFrameBytes) return "it is too short for a record";
  ParseHexLine(line, record.data(), kMaxRecordBytes);
  const size_t count = bytes - kRecordFrameBytes;
  if (record[0] != count) {
    return "its count byte says " + std::to_string(record[0]) + " data bytes, but it holds " +
           std::to_string(count);
  }
  if (std::accumulate(record.begin(), record.begin() + bytes, uint8_t{0}) != 0) {
    return "its checksum does not match its bytes";
  }
  const uint8_t type = record[3];
  if (type > kLastRecordType) return "its record type " + HexByte(type) + " is not one of 00 to 05";
  const size_t expected = RecordTypeLength(type);
  if (type != kDataRecord && count != expected) {
    return "a record of type " + HexByte(type) + " holds " + std::to_string(expected) +
           " data bytes, this one " + std::to_string(count);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckRecordLine(std::string_view line) {
  TRecordBytes record{};
  return ReadRecordLine(line, record);
}

uint32_t ErasedSectorMask(int32_t sectors) {
  return static_cast<uint32_t>(sectors == 0 ? kDefaultSectorMask : sectors) &
         ((1u << kFlashSectorCount) - 1);
}

std::vector<uint8_t> EraseSectorsPayload(int32_t sectors) {
  const uint32_t erased = ErasedSectorMask(sectors);
  std::vector<uint8_t> payload{0x0B};
  for (uint8_t sector = 0; sector < kFlashSectorCount; ++sector) {
    if (erased >> sector & 1u) payload.push_back(sector);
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
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  if (text.starts_with(kBom)) text.erase(0, kBom.size());  // as the header's reader does

  TFirmwareFile file;
  file.lines_ = SplitLines(text);
  for (const std::string& line : file.lines_) {
    if (!line.empty() && line.front() == ':') file.records_.push_back(line);
  }
  const IniFile ini(UserPath(path));
  file.hasHeader_ = ini.HasSection(kHeaderSection);
  file.header_ = {ini.ReadString(kHeaderSection, "ReleaseDate", "", kMaxValueChars),
                  ini.ReadString(kHeaderSection, "FirmwareVersion", "", kMaxValueChars)};
  file.sectorsText_ = ini.ReadString(kHeaderSection, "Sectors", "", kMaxValueChars);
  file.sectorsLine_ = ini.KeyLineNumber(kHeaderSection, "Sectors");
  // An empty value is as good as none: the default sector.
  const auto sectors = ParseSectorsValue(file.sectorsText_);
  file.sectorsReadable_ = file.sectorsText_.empty() || sectors.has_value();
  file.sectorMask_ = sectors.value_or(0);
  return file;
}

std::optional<std::string> TFirmwareFile::Check() const {
  if (!hasHeader_) {
    return "The firmware file has no \"" + std::string(kHeaderSection) + "\" section.";
  }
  const auto lineProblem = [](size_t line, const std::string& why) {
    return "Line " + std::to_string(line) + " of the firmware file " + why + ".";
  };
  if (!sectorsReadable_) {
    return lineProblem(sectorsLine_, "gives \"Sectors\" the value \"" + sectorsText_ +
                                         "\", which is not a number");
  }
  const uint32_t erased = ErasedSectorMask(sectorMask_);
  TAddressBase base;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    if (line.empty() || line.front() != ':') {
      if (auto why = CheckOtherLine(line)) return lineProblem(i + 1, *why);
      continue;
    }
    TRecordBytes record{};
    if (auto why = ReadRecordLine(line, record)) {
      return lineProblem(i + 1, "cannot be sent: " + *why);
    }
    const uint32_t value = static_cast<uint32_t>(record[4]) << 8 | record[5];
    switch (record[3]) {
      case kDataRecord:
        if (auto why = CheckDataAddress(record.data(), base, erased)) {
          return lineProblem(i + 1, *why);
        }
        break;
      case kExtendedSegmentAddress:
        base = {value << 4, true};
        break;
      case kExtendedLinearAddress:
        base = {value << 16, false};
        break;
      default:
        break;
    }
  }
  if (records_.empty()) return std::string("The firmware file holds no records.");
  return std::nullopt;
}

}  // namespace tola::flash
