/**
 * @brief The simulated adapter's boot side: operating mode, flash sectors and firmware records.
 *
 * The flash has eleven sectors of 64 KiB (sector j holds the addresses j * 0x10000 up to the
 * next sector). Records are Intel HEX records as the firmware tool sends them in mtProgramRecord
 * {n, count, address high, address low, type, data..., checksum}:
 *   mtSetMode {1}            -> reprogram mode, ack {0x10, 1}; {0} and {2} likewise; above 2 ->
 * status 0 mtEraseSectors {4, FF}   -> sector 4 erased (its bytes dropped from the image), ack
 * {0x0B, 1} mtProgramRecord {5, 00 00 00 01 FF}  -> end-of-file record, ack {0x11, 1}
 *   mtProgramRecord {9, 04 00 10 00 01 02 03 04 E2} -> 01 02 03 04 at 0x0010 once its sector
 *                                                      is erased, ack {0x11, 1}
 * Erase and program are refused (status 0) outside reprogram mode, and so is a record whose
 * checksum or count is wrong or whose data falls in a sector not erased since the mode was entered.
 * Types 02 and 04 (extended segment and linear address) move the base of later data records: under
 * a segment base an offset wraps within its 64 KiB segment, under a linear base it carries on (a
 * record of 16 bytes at 0xFFF8 under linear base 0x0004 fills 0x4FFF8..0x50007).
 *
 * Not thread-safe: SimAdapter calls it under its own lock.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "wire/MessageTable.h"

namespace tola::sim {

class SimFlash {
 public:
  /// How the adapter answers one of the three boot commands, for tests of time-outs and refusals.
  enum class Reply { Answer, Refuse, Silent };

  static constexpr int kSectorCount = kFlashSectorCount;
  static constexpr uint32_t kSectorSize = kFlashSectorSize;

  /**
   * Handles mtSetMode, mtEraseSectors or mtProgramRecord.
   * @returns the acknowledgement's status byte, or nothing when no acknowledgement goes out
   * (Reply::Silent, or not one of the three types).
   */
  std::optional<uint8_t> Handle(uint8_t type, const std::vector<uint8_t>& data);

  /// Sets the answer to every later message of `type` (mtSetMode, mtEraseSectors or
  /// mtProgramRecord).
  void SetReply(uint8_t type, Reply reply) { replies_[type] = reply; }

  uint8_t Mode() const { return mode_; }
  /// Sets the mode without a message (the adapter started in it).
  void SetMode(uint8_t mode) { mode_ = mode; }
  /// The programmed bytes by address.
  const std::map<uint32_t, uint8_t>& Image() const { return image_; }
  /// Every record accepted since the last erase, as sent (count byte excluded), in order.
  const std::vector<std::vector<uint8_t>>& Records() const { return records_; }
  /// Sectors erased since reprogram mode was last entered, as a mask.
  uint32_t ErasedSectors() const { return erased_; }

 private:
  bool Program(const std::vector<uint8_t>& record);
  /// The address of a data record's byte `index` under the current base.
  uint32_t AddressOf(uint32_t offset, uint32_t index) const;

  uint8_t mode_ = 0;
  uint32_t erased_ = 0;
  uint32_t base_ = 0;       // set by extended-address records
  bool segmented_ = false;  // the base came from type 02
  std::map<uint32_t, uint8_t> image_;
  std::vector<std::vector<uint8_t>> records_;
  std::map<uint8_t, Reply> replies_;
};

}  // namespace tola::sim
