/**
 * @brief What the server holds for one client while that client's reply ring is full: records in
 * arrival order, in a bounded byte queue of the server's own memory.
 *
 * A reply ring holds 8 KiB, a few milliseconds of two loaded buses; a client whose receive thread
 * waits that long for a CPU would lose frames. The backlog takes over until the client has drained
 * its ring, so a busy machine delays frames instead of losing them. A client that never reads costs
 * at most kCapacity bytes here; past that, new records are dropped (and counted).
 *
 * Not locked: the server's reply lock guards it.
 *
 * Stored form of a record: length (2 bytes, little-endian), type, data:
 *   TMessageRecord{Length 3, Type 0x30, Data 01 02 03}  ->  03 00 30 01 02 03
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/Zelipc.h"

namespace tola {

class TReplyBacklog {
 public:
  /// About 13,000 J1939 frames: 75 ms of 170,000 frames per second.
  static constexpr size_t kCapacity = 256 * 1024;
  static constexpr size_t kRecordHeader = 3;

  bool Empty() const { return used_ == 0; }
  size_t Bytes() const { return used_; }
  uint64_t Dropped() const { return dropped_; }

  /// Queues a copy of `record`. @returns false (and counts it) when it does not fit.
  bool Push(const TMessageRecord& record) {
    const size_t size = kRecordHeader + record.Length;
    if (used_ + size > kCapacity) {
      ++dropped_;
      return false;
    }
    if (buffer_.empty()) buffer_.resize(kCapacity);  // taken only by a client that falls behind
    const uint8_t header[kRecordHeader] = {static_cast<uint8_t>(record.Length & 0xFF),
                                           static_cast<uint8_t>(record.Length >> 8), record.Type};
    CopyIn(header, kRecordHeader);
    CopyIn(record.Data, record.Length);
    return true;
  }

  /// Copies the oldest record into `out` without removing it. @returns false when empty.
  bool Peek(TMessageRecord& out) const {
    if (used_ == 0) return false;
    uint8_t header[kRecordHeader];
    CopyOut(read_, header, kRecordHeader);
    out.Length = static_cast<uint16_t>(header[0] | header[1] << 8);
    out.Type = header[2];
    CopyOut((read_ + kRecordHeader) % kCapacity, out.Data, out.Length);
    return true;
  }

  /// Removes the oldest record (the one Peek gave).
  void Pop() {
    if (used_ == 0) return;
    uint8_t header[2];
    CopyOut(read_, header, 2);
    const size_t size = kRecordHeader + static_cast<size_t>(header[0] | header[1] << 8);
    read_ = used_ == size ? 0 : (read_ + size) % kCapacity;
    used_ -= size;
  }

  /// Forgets every record and gives the memory back (a client that fell behind once keeps it).
  void Clear() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    read_ = used_ = 0;
  }

 private:
  void CopyIn(const uint8_t* bytes, size_t count) {
    size_t write = (read_ + used_) % kCapacity;
    const size_t first = std::min(count, kCapacity - write);
    std::memcpy(buffer_.data() + write, bytes, first);
    std::memcpy(buffer_.data(), bytes + first, count - first);
    used_ += count;
  }
  void CopyOut(size_t from, uint8_t* bytes, size_t count) const {
    const size_t first = std::min(count, kCapacity - from);
    std::memcpy(bytes, buffer_.data() + from, first);
    std::memcpy(bytes + first, buffer_.data(), count - first);
  }

  std::vector<uint8_t> buffer_;
  size_t read_ = 0;
  size_t used_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tola
