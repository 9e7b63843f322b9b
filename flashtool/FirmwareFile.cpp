#include "flashtool/FirmwareFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>

#include "platform/IniFile.h"
#include "wire/MessageTable.h"

namespace tola::flash {
namespace {

// The longest value the header read takes, as a 2048-byte profile buffer holds.
constexpr size_t kMaxValueChars = 2047;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr uint32_t kFlashBytes = kFlashSectorCount * kFlashSectorSize;
// Each flash byte in a record of its own, ":01AAAA00DDCC" and CR LF, still fits the bound with
// room to spare for the header and the address records.
static_assert(uintmax_t{kFlashBytes} * 15 + 4 * 1024 * 1024 < kMaxFirmwareFileBytes);

// Intel HEX: count, two address bytes, type and checksum frame every record's data.
constexpr size_t kRecordFrameBytes = 5;
constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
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

std::string HexAddress(uint32_t address) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%05X", address);
  return text.data();
}

// Why the data record on line `line` cannot be programmed, or nothing when each of its bytes
// lies in an erased sector and no earlier record writes it. `writer` holds, for each flash byte,
// the line that writes it (0: none yet); the record's bytes are entered there.
std::optional<std::string> CheckDataAddress(const uint8_t* record, const TAddressBase& base,
                                            uint32_t erased, size_t line,
                                            std::vector<uint32_t>& writer) {
  const uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
  for (uint32_t i = 0; i < record[0]; ++i) {
    const uint32_t address = base.At(offset, i);
    const uint32_t sector = address / kFlashSectorSize;
    if (sector >= static_cast<uint32_t>(kFlashSectorCount)) {
      return "cannot be sent: its data at " + HexAddress(address) +
             " lies beyond the flash's last sector";
    }
    if (!(erased >> sector & 1u)) {
      return "cannot be sent: its data at " + HexAddress(address) + " lies in sector " +
             std::to_string(sector) + ", which the \"Sectors\" value does not erase";
    }
    if (writer[address] != 0) {
      return "writes the byte at " + HexAddress(address) + ", which line " +
             std::to_string(writer[address]) +
             " writes already: the flash cannot write a byte twice without an erase";
    }
    writer[address] = static_cast<uint32_t>(line);
  }
  return std::nullopt;
}

// 209715200 -> "209,715,200"
std::string Grouped(uintmax_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The file's text, or only its size when it is past the bound: then nothing is read.
struct TFileText {
  std::string text;
  uintmax_t tooLarge = 0;
};

std::optional<TFileText> ReadFileText(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  TFileText file;
  if (size > kMaxFirmwareFileBytes) {
    file.tooLarge = size;
    return file;
  }
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  file.text.reserve(static_cast<size_t>(size));
  std::vector<char> chunk(64 * 1024);
  // Up to the end, or past the bound for a file that has grown since its size was taken.
  while (stream && file.text.size() <= kMaxFirmwareFileBytes) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    file.text.append(chunk.data(), static_cast<size_t>(stream.gcount()));
  }
  if (stream.bad()) return std::nullopt;
  if (file.text.size() > kMaxFirmwareFileBytes) return TFileText{{}, file.text.size()};
  if (file.text.starts_with(kBom)) file.text.erase(0, kBom.size());  // as the INI reader does
  return file;
}

// A file's lines, read a block at a time, so reading the first lines of a large file reads only
// its first block.
class TLineReader {
 public:
  explicit TLineReader(std::istream& stream) : stream_(stream) {}

  // The next line without its ending (CR LF, LF or CR), valid until the next call; nothing at the
  // end of the file, after a read error, or once more than kMaxFirmwareFileBytes were read (the
  // file has grown since its size was taken): Failed() tells those apart.
  std::optional<std::string_view> Next() {
    for (;;) {
      if (position_ < buffer_.size()) {
        size_t end = scanFrom_;
        while (end < buffer_.size() && buffer_[end] != '\n' && buffer_[end] != '\r') ++end;
        // A CR at the end of what was read may be the first half of a CR LF: the next block tells.
        if (end < buffer_.size() && (buffer_[end] == '\n' || end + 1 < buffer_.size() || end_)) {
          const std::string_view line =
              std::string_view(buffer_).substr(position_, end - position_);
          const bool crlf =
              buffer_[end] == '\r' && end + 1 < buffer_.size() && buffer_[end + 1] == '\n';
          position_ = scanFrom_ = end + (crlf ? 2 : 1);
          return line;
        }
        if (end_) {  // the last line, without an ending
          const std::string_view line = std::string_view(buffer_).substr(position_);
          position_ = scanFrom_ = buffer_.size();
          return line;
        }
        scanFrom_ = end;  // the end of what was read, or a CR still undecided
      } else if (end_) {
        return std::nullopt;
      }
      Fill();
    }
  }

  bool Failed() const { return failed_; }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;

  void Fill() {
    buffer_.erase(0, position_);
    scanFrom_ -= position_;
    position_ = 0;
    const size_t kept = buffer_.size();
    buffer_.resize(kept + kBlockBytes);
    stream_.read(buffer_.data() + kept, static_cast<std::streamsize>(kBlockBytes));
    const auto got = static_cast<size_t>(stream_.gcount());
    buffer_.resize(kept + got);
    const bool first = read_ == 0;
    read_ += got;
    if (stream_.bad() || read_ > kMaxFirmwareFileBytes) {
      failed_ = end_ = true;
      buffer_.clear();
      position_ = scanFrom_ = 0;
      return;
    }
    if (first && buffer_.starts_with(kBom)) buffer_.erase(0, kBom.size());  // as the INI reader
    end_ = got < kBlockBytes;
  }

  std::istream& stream_;
  std::string buffer_;
  size_t position_ = 0;  // where the next line starts
  size_t scanFrom_ = 0;  // where the search for its ending goes on
  uintmax_t read_ = 0;
  bool end_ = false;
  bool failed_ = false;
};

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

template <typename Lines>
void TRecordLines::FromLines(const Lines& lines) {
  auto data = std::make_shared<TData>();
  for (const std::string_view line : lines) {
    data->lines.push_back(
        {static_cast<uint32_t>(data->text.size()), static_cast<uint32_t>(line.size())});
    data->text.append(line).push_back('\n');
  }
  data_ = std::move(data);
}

TRecordLines::TRecordLines(std::initializer_list<std::string_view> lines) {
  FromLines(lines);
}

TRecordLines::TRecordLines(const std::vector<std::string>& lines) {
  FromLines(lines);
}

std::optional<TFirmwareHeader> TFirmwareFile::ReadHeader(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxFirmwareFileBytes) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  IniSectionReader header(kHeaderSection, {"ReleaseDate", "FirmwareVersion"}, kMaxValueChars);
  TLineReader lines(stream);
  while (const auto line = lines.Next()) {
    // A record line is neither a section nor one of the header's keys.
    if (!line->empty() && line->front() == ':') continue;
    if (!header.Feed(*line)) break;
  }
  if (lines.Failed()) return std::nullopt;
  return TFirmwareHeader{header.Value(0).value_or(""), header.Value(1).value_or("")};
}

std::optional<TFirmwareFile> TFirmwareFile::Load(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return std::nullopt;
  TFirmwareFile file;
  file.tooLarge_ = text->tooLarge;
  auto data = std::make_shared<TRecordLines::TData>();
  data->text = std::move(text->text);
  const std::string_view all = data->text;
  // Counted first (a ':' that starts a line), so the list is made once at its size.
  size_t records = 0;
  for (size_t at = all.find(':'); at != std::string_view::npos; at = all.find(':', at + 1)) {
    records += at == 0 || all[at - 1] == '\n' || all[at - 1] == '\r';
  }
  data->lines.reserve(records);
  IniSectionReader header(kHeaderSection, {"ReleaseDate", "FirmwareVersion", "Sectors"},
                          kMaxValueChars);
  bool readingHeader = true;
  for (size_t position = 0; position < all.size();) {
    const size_t start = position;
    const std::string_view line = NextLine(all, position);
    const bool record = !line.empty() && line.front() == ':';
    if (record) {
      data->lines.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(line.size())});
    }
    // A record line is neither a section nor one of the header's keys: it counts as a blank line.
    if (readingHeader) readingHeader = header.Feed(record ? std::string_view() : line);
  }
  file.records_ = TRecordLines(std::move(data));
  file.hasHeader_ = header.HasSection();
  file.header_ = {header.Value(0).value_or(""), header.Value(1).value_or("")};
  file.sectorsText_ = header.Value(2).value_or("");
  file.sectorsLine_ = header.KeyLine(2);
  // An empty value is as good as none: the default sector.
  const auto sectors = ParseSectorsValue(file.sectorsText_);
  file.sectorsReadable_ = file.sectorsText_.empty() || sectors.has_value();
  file.sectorMask_ = sectors.value_or(0);
  return file;
}

std::optional<std::string> TFirmwareFile::Check() const {
  if (tooLarge_ != 0) {
    return "The file is " + Grouped(tooLarge_) + " bytes long: a firmware file for the adapter's " +
           std::to_string(kFlashBytes / 1024) + " KiB of flash is at most " +
           std::to_string(kMaxFirmwareFileBytes / (1024 * 1024)) + " MiB (" +
           Grouped(kMaxFirmwareFileBytes) + " bytes) of Intel HEX text, so this is not one.";
  }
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
  std::vector<uint32_t> writer(kFlashBytes, 0);
  TAddressBase base;
  size_t line = 0;
  size_t endLine = 0;  // the end-of-file record's line
  const std::string_view all = Text();
  for (size_t position = 0; position < all.size();) {
    const std::string_view text = NextLine(all, position);
    ++line;
    if (text.empty() || text.front() != ':') {
      if (auto why = CheckOtherLine(text)) return lineProblem(line, *why);
      continue;
    }
    if (endLine != 0) {
      return lineProblem(line, "is a record after the end-of-file record on line " +
                                   std::to_string(endLine) + ", where Intel HEX ends");
    }
    TRecordBytes record{};
    if (auto why = ReadRecordLine(text, record)) {
      return lineProblem(line, "cannot be sent: " + *why);
    }
    const uint32_t value = static_cast<uint32_t>(record[4]) << 8 | record[5];
    switch (record[3]) {
      case kDataRecord:
        if (auto why = CheckDataAddress(record.data(), base, erased, line, writer)) {
          return lineProblem(line, *why);
        }
        break;
      case kEndOfFile:
        endLine = line;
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
  if (endLine == 0) {
    return "The firmware file ends early: after line " + std::to_string(line) +
           " comes no end-of-file record (:00000001FF), so the file may be incomplete.";
  }
  return std::nullopt;
}

}  // namespace tola::flash
