/**
 * @brief The adapter manager's receive ring: messages decoded on the link's receive thread wait
 * here for the manager's thread. One producer, one consumer, no lock, no allocation per message.
 *
 * Records take only the bytes they need (a 4-byte header, the data, padded to 4 bytes), so the
 * ring holds about 13,000 J1939 frames, over half a second of two busy buses, and rides out the
 * moments the manager's thread is not scheduled. A full ring drops the newest message.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "wire/Zelipc.h"

namespace tola {

class TReceiveRing {
 public:
  static constexpr size_t kDefaultBytes = 256 * 1024;

  explicit TReceiveRing(size_t bytes = kDefaultBytes)
      : size_(bytes & ~size_t{3}), bytes_(std::make_unique<uint8_t[]>(size_)) {}

  /// Producer: appends a message; false when the ring has no room (the message is dropped).
  bool Push(uint8_t type, const uint8_t* data, uint16_t length) {
    const size_t record = RecordSize(length);
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const size_t position = head % size_;
    const size_t untilEnd = size_ - position;
    // A record never wraps: when it does not fit before the end, a marker sends the reader back
    // to the start.
    const size_t needed = record + (untilEnd < record ? untilEnd : 0);
    if (size_ - (head - tail_.load(std::memory_order_acquire)) < needed) return false;
    size_t at = position;
    if (untilEnd < record) {
      WriteHeader(at, kWrapMarker, 0);
      at = 0;
    }
    WriteHeader(at, length, type);
    std::memcpy(&bytes_[at + kHeader], data, length);
    head_.store(head + needed, std::memory_order_release);
    return true;
  }

  /// Consumer: moves the oldest message into `out`; false when the ring is empty.
  bool Pop(TMessageRecord& out) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    size_t at = tail % size_;
    uint16_t length = ReadLength(at);
    if (length == kWrapMarker) {
      tail += size_ - at;
      at = 0;
      length = ReadLength(at);
    }
    out.Length = length;
    out.Type = bytes_[at + 2];
    std::memcpy(out.Data, &bytes_[at + kHeader], length);
    tail_.store(tail + RecordSize(length), std::memory_order_release);
    return true;
  }

  /// Consumer: forgets everything queued (the producer must be stopped).
  void Clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  static constexpr size_t kHeader = 4;
  static constexpr uint16_t kWrapMarker = 0xFFFF;

  static size_t RecordSize(uint16_t length) { return (kHeader + length + 3) & ~size_t{3}; }
  void WriteHeader(size_t at, uint16_t length, uint8_t type) {
    bytes_[at] = static_cast<uint8_t>(length);
    bytes_[at + 1] = static_cast<uint8_t>(length >> 8);
    bytes_[at + 2] = type;
  }
  uint16_t ReadLength(size_t at) const {
    return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }

  const size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
  std::atomic<uint64_t> head_{0};  // bytes ever written
  std::atomic<uint64_t> tail_{0};  // bytes ever read
};

}  // namespace tola
