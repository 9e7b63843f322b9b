/*
 * Stores length-prefixed messages in a circular block of bytes guarded by one mutex. Push writes
 * at write_, while Pop and Peek read at read_. A condition variable lets the waiting calls sleep
 * until a Push or a Wake. Peek hands back the read index, and Drop then removes the message only
 * if read_ has not moved since. This lets a reader pass a message on before it commits the
 * removal.
 */
#include "rp1210/ByteRing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tola {

ByteRing::ByteRing(uint32_t size) : data_(std::max<uint32_t>(size, 3)) {}

uint32_t ByteRing::FreeLocked() const {
  // When write_ is at or past read_, the used span is write_ - read_ and the rest of the block is
  // free; e.g. size 10, read 2, write 7 leaves 5 free. When write_ has wrapped behind read_, only
  // the gap between them is free.
  return write_ >= read_ ? Size() - (write_ - read_) : read_ - write_;
}

int ByteRing::NextLengthLocked() const {
  if (read_ == write_) return 0;
  // The two prefix bytes may straddle the end of the block, so the high byte's index wraps on its
  // own.
  return data_[read_] | data_[(read_ + 1) % Size()] << 8;
}

void ByteRing::CopyOut(uint32_t from, uint8_t* to, int n) const {
  // Copies up to the end of the block first, then the remainder from its start; e.g. size 10, from
  // 8, n 5 copies 2 bytes and then 3.
  const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(n), Size() - from);
  std::memcpy(to, data_.data() + from, first);
  std::memcpy(to + first, data_.data(), n - first);
}

int ByteRing::Push(const uint8_t* bytes, int n) {
  if (bytes == nullptr || n <= 0 || n > 0xFFFF) return 0;
  {
    std::lock_guard lock(lock_);
    // The >= keeps at least one byte free after the message, so write_ never lands on read_, which
    // would read as empty; e.g. with 10 bytes free, n = 7 fits and n = 8 does not.
    if (static_cast<uint32_t>(n) + 2 >= FreeLocked()) return 0;
    data_[write_] = static_cast<uint8_t>(n);
    data_[(write_ + 1) % Size()] = static_cast<uint8_t>(n >> 8);
    const uint32_t at = (write_ + 2) % Size();
    const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(n), Size() - at);
    std::memcpy(data_.data() + at, bytes, first);
    std::memcpy(data_.data(), bytes + first, n - first);
    write_ = (at + n) % Size();
  }
  pushed_.notify_all();
  return n;
}

int ByteRing::TakeLocked(uint8_t* buffer, int size, bool remove) {
  const int n = NextLengthLocked();
  if (n == 0) return 0;
  // A buffer that is too small leaves the message in place, so the caller can retry with more
  // room.
  if (n > size || buffer == nullptr) return -1;
  const uint32_t at = (read_ + 2) % Size();
  CopyOut(at, buffer, n);
  if (remove) read_ = (at + n) % Size();
  return n;
}

int ByteRing::Pop(uint8_t* buffer, int size) {
  std::lock_guard lock(lock_);
  return TakeLocked(buffer, size, true);
}

int ByteRing::Peek(uint8_t* buffer, int size, uint32_t& position) {
  std::lock_guard lock(lock_);
  // This is read_ before the take, where this message's length prefix starts; Drop compares
  // against it.
  position = read_;
  return TakeLocked(buffer, size, false);
}

void ByteRing::Drop(uint32_t position) {
  std::lock_guard lock(lock_);
  // After a Clear the read index sits at the old write index, which a peeked message never
  // started at (the ring is never full), so a cleared ring loses nothing here.
  if (read_ != position) return;
  if (const int n = NextLengthLocked(); n > 0) read_ = (read_ + 2 + n) % Size();
}

void ByteRing::Clear() {
  std::lock_guard lock(lock_);
  read_ = write_;
}

bool ByteRing::Empty() const {
  std::lock_guard lock(lock_);
  return read_ == write_;
}

int ByteRing::PopWait(uint8_t* buffer, int size, const std::atomic<bool>& stop, uint32_t limitMs) {
  std::unique_lock lock(lock_);
  pushed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                   [&] { return stop.load() || read_ != write_; });
  // Stop takes precedence even when a message is waiting; that message stays queued.
  if (stop.load()) return 0;
  return TakeLocked(buffer, size, true);
}

bool ByteRing::WaitForMessage(const std::atomic<bool>& stop) {
  std::unique_lock lock(lock_);
  pushed_.wait(lock, [&] { return stop.load() || read_ != write_; });
  // Reports a queued message even when stop is set; false comes back only when the ring is empty.
  return read_ != write_;
}

bool ByteRing::WaitForMessage(const std::atomic<bool>& stop, uint32_t limitMs) {
  std::unique_lock lock(lock_);
  pushed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                   [&] { return stop.load() || read_ != write_; });
  return read_ != write_;
}

void ByteRing::Wake() {
  // Taking the lock orders the caller's stop flag before any waiter's next test of it.
  { std::lock_guard lock(lock_); }
  pushed_.notify_all();
}

}  // namespace tola
