/**
 * @brief The firmware file: an INI header and Intel HEX record lines in one text file.
 *
 *   [Hex File Information]         ReleaseDate "2026-11-02", FirmwareVersion "2.06",
 *   ReleaseDate=2026-11-02         Sectors 0x0C: erase sectors 2 and 3
 *   FirmwareVersion=2.06
 *   Sectors=0x0C
 *   :0400000001020304F2            record lines: every line whose first character is ':',
 *   :00000001FF                    sent in file order without being interpreted
 *
 * Lines may end in CR LF, LF or CR. The header section may stand anywhere in the file; its names
 * match without regard to case, as in every INI file of the system.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tola::flash {

/// The header's section name.
inline constexpr std::string_view kHeaderSection = "Hex File Information";
/// What an empty or missing "Sectors" value stands for: sector 4 alone.
inline constexpr int32_t kDefaultSectorMask = 16;
/// The most bytes one record line may give: mtProgramRecord's count is one byte.
inline constexpr int kMaxRecordBytes = 255;

/**
 * Reads a "Sectors" value: "0x"/"0X" followed by at least one digit is hexadecimal, "$..." is
 * hexadecimal, anything else must be a whole decimal number with an optional sign.
 *   "0x0C", "$0C", "12" -> 12     "-1" -> -1     "0xFFFFFFFF" -> -1 (eight digits wrap to 32 bits)
 *   "0x", "abc", "12a", "", "99999999999", "0x123456789" -> 0
 */
int32_t ParseSectorsValue(std::string_view text);

/**
 * The bytes of one record line: ':' then pairs of hexadecimal digits, a last single character
 * ignored. ":0400000001020304F2" gives 04 00 00 00 01 02 03 04 F2; ":" and ":0" give nothing;
 * ":000" gives 00. A character that is not a hexadecimal digit reads as 0 (CheckRecordLine refuses
 * such lines before an update starts).
 * @param[out] buffer receives at most `capacity` bytes
 * @returns the bytes written, 0 when the line does not start with ':' or yields none.
 */
int ParseHexLine(std::string_view line, uint8_t* buffer, int capacity);

/// @returns why the record line cannot be sent, or nothing when it can.
std::optional<std::string> CheckRecordLine(std::string_view line);

/// The mtEraseSectors payload for a mask: 0x0B, each sector 0..10 whose bit is set, 0xFF.
/// 16 gives 0B 04 FF; higher bits are ignored.
std::vector<uint8_t> EraseSectorsPayload(int32_t mask);

/// The header values shown beside the file name.
struct TFirmwareHeader {
  std::string releaseDate;
  std::string firmwareVersion;
};

class TFirmwareFile {
 public:
  /**
   * Reads the whole file.
   * @param[in] path the name as typed; relative names are taken from the working directory
   * @returns nothing when the file does not exist or cannot be read.
   */
  static std::optional<TFirmwareFile> Load(const std::string& path);

  /// The header values, empty where a key is missing; nothing when the file does not exist.
  static std::optional<TFirmwareHeader> ReadHeader(const std::string& path);

  bool HasHeader() const { return hasHeader_; }
  const TFirmwareHeader& Header() const { return header_; }
  /// "Sectors" as read (0 when missing); the update erases kDefaultSectorMask for 0.
  int32_t SectorMask() const { return sectorMask_; }
  /// The record lines, in file order, without their line endings.
  const std::vector<std::string>& Records() const { return records_; }

  /// @returns the first reason the file must not be used for an update (no header, no records,
  /// a record line that cannot be sent, named with its line number), or nothing.
  std::optional<std::string> Check() const;

 private:
  TFirmwareHeader header_;
  bool hasHeader_ = false;
  int32_t sectorMask_ = 0;
  std::vector<std::string> records_;
  std::vector<int> recordLineNumbers_;  // 1-based line of each record in the file
};

}  // namespace tola::flash
