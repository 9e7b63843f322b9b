/**
 * @brief The firmware file: an INI header and Intel HEX record lines in one text file.
 *
 *   [Hex File Information]         ReleaseDate "2026-11-02", FirmwareVersion "2.06",
 *   ReleaseDate=2026-11-02         Sectors 0x0C: erase sectors 2 and 3
 *   FirmwareVersion=2.06
 *   Sectors=0x0C
 *   :020000040002F8                record lines: every line whose first character is ':',
 *   :0400000001020304F2            sent in file order as they stand (here 01 02 03 04 at
 *   :00000001FF                    0x20000, in sector 2)
 *
 * Lines may end in CR LF, LF or CR. The header section may stand anywhere in the file; its names
 * match without regard to case, as in every INI file of the system. Before an update the whole
 * file is checked (TFirmwareFile::Check): the tool sends the records without reading them, so a
 * fault found half way would leave the adapter erased.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tola::flash {

/// The header's section name.
inline constexpr std::string_view kHeaderSection = "Hex File Information";
/// What an empty or missing "Sectors" value stands for: sector 4 alone.
inline constexpr int32_t kDefaultSectorMask = 16;
/**
 * The extended linear address record of 0: data records after it land at their own offsets, from
 * address 0 on. The check (TFirmwareFile::Check) places a file's data from this base, so the
 * update sends it ahead of the file's first record, whatever base the device holds from before.
 */
inline constexpr std::string_view kAddressBaseRecord = ":020000040000FA";
/// The most bytes one record line may give: mtProgramRecord's count is one byte.
inline constexpr int kMaxRecordBytes = 255;
/**
 * The largest file the tool reads: 16 MiB. The flash's 720,896 bytes take at most 10,813,440
 * bytes of Intel HEX text, each byte in a record of its own (":01AAAA00DDCC" and CR LF, 15
 * characters), and the rest leaves room for the header, address records and comments. A larger
 * file cannot be a firmware file for the adapter (a disk image, a log), and is refused before it
 * is read.
 */
inline constexpr uintmax_t kMaxFirmwareFileBytes = 16 * 1024 * 1024;

/**
 * Reads a "Sectors" value: "0x"/"0X" followed by at least one digit is hexadecimal, "$..." is
 * hexadecimal, anything else must be a whole decimal number with an optional sign.
 *   "0x0C", "$0C", "12" -> 12     "-1" -> -1     "0xFFFFFFFF" -> -1 (eight digits wrap to 32 bits)
 *   "0x", "abc", "12a", "", "99999999999", "0x123456789", "0x01 ; comment" -> nothing
 */
std::optional<int32_t> ParseSectorsValue(std::string_view text);

/**
 * The bytes of one record line: ':' then pairs of hexadecimal digits, a last single character
 * ignored. ":0400000001020304F2" gives 04 00 00 00 01 02 03 04 F2; ":" and ":0" give nothing;
 * ":000" gives 00. A character that is not a hexadecimal digit reads as 0 (CheckRecordLine refuses
 * such lines before an update starts).
 * @param[out] buffer receives at most `capacity` bytes
 * @returns the bytes written, 0 when the line does not start with ':' or yields none.
 */
int ParseHexLine(std::string_view line, uint8_t* buffer, int capacity);

/**
 * Checks one record line as Intel HEX: ':', then an even number of hexadecimal digits giving the
 * count, two address bytes, the type, count data bytes and a checksum that makes all bytes sum to
 * 0; the type is 00 to 05, with the length that type has (01: no data, 02 and 04: two bytes, 03 and
 * 05: four); at most 255 bytes, the most mtProgramRecord's count byte carries.
 *   ":0400000001020304F2" -> nothing    ":0400000001020304F3" -> "... checksum ..."
 * @returns why the line cannot be sent, or nothing when it can.
 */
std::optional<std::string> CheckRecordLine(std::string_view line);

/**
 * The sectors an update erases for a "Sectors" value, one bit per sector: 0 (missing or empty)
 * stands for kDefaultSectorMask, and bits past the flash's last sector (10) are dropped.
 *   0 -> 0x010    0x0C -> 0x00C    -1 -> 0x7FF    0x800 -> 0 (no sector)
 * The file's check and the erase both read it, so the check never passes data in a sector the
 * update leaves alone.
 */
uint32_t ErasedSectorMask(int32_t sectors);

/// The mtEraseSectors payload for a "Sectors" value: 0x0B, each sector of ErasedSectorMask, 0xFF.
/// 16 and 0 give 0B 04 FF; 0x0C gives 0B 02 03 FF.
std::vector<uint8_t> EraseSectorsPayload(int32_t sectors);

/// The header values shown beside the file name.
struct TFirmwareHeader {
  std::string releaseDate;
  std::string firmwareVersion;
};

/**
 * The record lines of a firmware file, in file order, without their line endings. They stay in
 * the file's text, each kept as its place there, so a file of millions of short lines costs eight
 * bytes a line beside its text, never a string a line; copies share that text (the "Hex File" tab
 * and the update hold the lines the check passed, not copies of them).
 */
class TRecordLines {
 public:
  TRecordLines() = default;
  /// Lines given one by one, as tests and benchmarks make them.
  TRecordLines(std::initializer_list<std::string_view> lines);
  explicit TRecordLines(const std::vector<std::string>& lines);

  size_t size() const { return data_ ? data_->lines.size() : 0; }
  bool empty() const { return size() == 0; }
  /// The line at `index`, below size(); valid while a copy of these lines lives.
  std::string_view operator[](size_t index) const {
    const TLine line = data_->lines[index];
    return std::string_view(data_->text).substr(line.offset, line.length);
  }

 private:
  friend class TFirmwareFile;
  struct TLine {
    uint32_t offset;  // a file within kMaxFirmwareFileBytes fits 32 bits
    uint32_t length;
  };
  struct TData {
    std::string text;
    std::vector<TLine> lines;
  };
  explicit TRecordLines(std::shared_ptr<const TData> data) : data_(std::move(data)) {}
  template <typename Lines>
  void FromLines(const Lines& lines);

  std::shared_ptr<const TData> data_;
};

class TFirmwareFile {
 public:
  /**
   * Reads the whole file, unless it is larger than kMaxFirmwareFileBytes: such a file is not read
   * at all, and Check refuses it. The text is held once; the records are places in it.
   * @param[in] path the name as typed; relative names are taken from the working directory
   * @returns nothing when the file does not exist or cannot be read.
   * @throws std::bad_alloc when memory runs out.
   */
  static std::optional<TFirmwareFile> Load(const std::string& path);

  /**
   * The header values, empty where a key is missing, read as every change of the file name reads
   * them: the file is read up to the end of its first "Hex File Information" section, or up to
   * where both values are found, and no further (the records after the header are never read).
   * @returns nothing when the file does not exist or is larger than kMaxFirmwareFileBytes (it is
   * not read then).
   * @throws std::bad_alloc as Load.
   */
  static std::optional<TFirmwareHeader> ReadHeader(const std::string& path);

  bool HasHeader() const { return hasHeader_; }
  const TFirmwareHeader& Header() const { return header_; }
  /// "Sectors" as read (0 when missing or not a number); ErasedSectorMask gives what it erases.
  int32_t SectorMask() const { return sectorMask_; }
  /// The record lines, in file order; a copy shares them.
  const TRecordLines& Records() const { return records_; }

  /**
   * Checks the whole file before anything is erased, since an update that stops half way leaves
   * the adapter in reprogram mode with its sectors erased.
   * @returns the first reason the file must not be used, named with its line number where it has
   * one: larger than kMaxFirmwareFileBytes; no header; a "Sectors" value that is not a number; a
   * line that is neither blank, a header line (section, key=value, ';' comment) nor a record (a
   * record line that begins with a blank included); a record that CheckRecordLine refuses; a
   * record after the end-of-file record (type 01), where Intel HEX ends; data, with the extended
   * addresses of the records before it applied, outside the sectors the update erases; a flash
   * byte that an earlier record writes already (the flash cannot write a byte twice without an
   * erase; both lines are named); no records; no end-of-file record (the file ends early, as a
   * download or copy cut short does). Nothing when the file can be used.
   */
  std::optional<std::string> Check() const;

 private:
  /// The whole file, without a byte-order mark (the records' text).
  std::string_view Text() const {
    return records_.data_ ? std::string_view(records_.data_->text) : std::string_view();
  }

  TFirmwareHeader header_;
  bool hasHeader_ = false;
  int32_t sectorMask_ = 0;
  bool sectorsReadable_ = true;
  std::string sectorsText_;
  size_t sectorsLine_ = 0;  // 1-based, 0 when the key is missing
  uintmax_t tooLarge_ = 0;  // the file's size when it is past kMaxFirmwareFileBytes, else 0
  TRecordLines records_;
};

}  // namespace tola::flash
