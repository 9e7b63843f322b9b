/*
 * Serves the simulated adapter's three boot commands against an in-memory flash image. Handle
 * drops other message types, applies any Reply override set by SetReply, then dispatches. Entering
 * reprogram mode from another mode clears the erased mask and the address base. Erasing drops
 * image bytes in the listed sectors and clears the record log. A program command unwraps its
 * record and passes it to Program, which checks length, checksum and erased sectors before it
 * writes bytes or moves the base used by AddressOf.
 */
#include "sim/SimFlash.h"

#include <numeric>

#include "wire/MessageTable.h"

namespace tola::sim {
namespace {

constexpr uint8_t kModeReprogram = 1;
constexpr uint8_t kModeTest = 2;
constexpr uint8_t kSectorListEnd = 0xFF;

}  // namespace

std::optional<uint8_t> SimFlash::Handle(uint8_t type, const std::vector<uint8_t>& data) {
  // Other types get no answer, whatever reply was set for them.
  if (type != mtSetMode && type != mtEraseSectors && type != mtProgramRecord) return std::nullopt;
  const auto reply = replies_.find(type);
  if (reply != replies_.end() && reply->second == Reply::Silent) return std::nullopt;
  // Refuse answers status 0 and leaves all state untouched.
  if (reply != replies_.end() && reply->second == Reply::Refuse) return 0;

  switch (type) {
    case mtSetMode:
      if (data.empty() || data[0] > kModeTest) return 0;
      // Only a change into reprogram mode resets; sending {1} again while in it keeps the erased
      // sectors and the base.
      if (data[0] == kModeReprogram && mode_ != kModeReprogram) {
        erased_ = 0;
        base_ = 0;
        segmented_ = false;
      }
      mode_ = data[0];
      return 1;
    case mtEraseSectors: {
      if (mode_ != kModeReprogram) return 0;
      uint32_t mask = 0;
      for (const uint8_t sector : data) {
        // Bytes after the end marker are ignored; a list without one runs to the end of the data.
        if (sector == kSectorListEnd) break;
        // The mask is built first, so one bad sector refuses the command before any byte is
        // erased.
        if (sector >= kSectorCount) return 0;
        mask |= 1u << sector;
      }
      for (auto it = image_.begin(); it != image_.end();) {
        // The sector is the address divided by the sector size: 0x40010 / 0x10000 is sector 4.
        it = (mask >> (it->first / kSectorSize) & 1u) ? image_.erase(it) : std::next(it);
      }
      erased_ |= mask;
      records_.clear();
      return 1;
    }
    default:  // mtProgramRecord
      // data[0] must equal the number of record bytes after it; the 1u keeps the sum unsigned.
      if (mode_ != kModeReprogram || data.empty() || data[0] + 1u != data.size()) return 0;
      return Program(std::vector<uint8_t>(data.begin() + 1, data.end())) ? 1 : 0;
  }
}

// Under segment base 0x10000, offset 0xFFFF and index 2 give 0x10001; under a linear base of
// 0x10000 they give 0x20001.
uint32_t SimFlash::AddressOf(uint32_t offset, uint32_t index) const {
  // A segment's offset wraps within its 64 KiB; a linear address carries on past 0xFFFF.
  return segmented_ ? base_ + ((offset + index) & 0xFFFF) : base_ + offset + index;
}

bool SimFlash::Program(const std::vector<uint8_t>& record) {
  // count, address high, address low, type, data, checksum; all bytes sum to 0.
  if (record.size() < 5 || record[0] + 5u != record.size()) return false;
  // The sum is kept in uint8_t, so it wraps modulo 256 and a valid record totals 0.
  if (std::accumulate(record.begin(), record.end(), uint8_t{0}) != 0) return false;
  const uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
  const uint8_t kind = record[3];
  const auto data = record.begin() + 4;
  // Only read when the record has at least two data bytes, as the extended-address types carry.
  const uint32_t value = record[0] >= 2 ? (static_cast<uint32_t>(data[0]) << 8 | data[1]) : 0;
  switch (kind) {
    case 0x00:
      // Every byte is checked before any is written, so a refused record leaves the image
      // unchanged.
      for (uint32_t i = 0; i < record[0]; ++i) {
        const uint32_t sector = AddressOf(offset, i) / kSectorSize;
        if (sector >= kSectorCount || !(erased_ >> sector & 1u)) return false;
      }
      for (uint32_t i = 0; i < record[0]; ++i) image_[AddressOf(offset, i)] = data[i];
      break;
    case 0x02:
      base_ = value << 4;
      segmented_ = true;
      break;
    case 0x04:
      base_ = value << 16;
      segmented_ = false;
      break;
    default:  // end of file, start addresses: nothing to store
      break;
  }
  // Address and end records are logged as well as data records.
  records_.push_back(record);
  return true;
}

}  // namespace tola::sim
