/**
 * @brief A client's queue of variable-length messages in a fixed block of bytes.
 *
 * Each message is stored as its length (u16, low byte first) and its bytes, wrapping at the end of
 * the block. A message of n bytes is taken only while n + 2 < free bytes, so the ring never fills
 * completely: a ring of `size` bytes holds one message of up to size - 3 bytes.
 *
 * Every operation holds the ring's lock. Push wakes the threads waiting for a message; Wake wakes
 * them so they re-test their stop flag.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tola {

class ByteRing {
 public:
  /// `size` bytes of storage (at least 3).
  explicit ByteRing(uint32_t size);

  /// @returns n, or 0 when the message does not fit now (or n is outside 1..65535).
  int Push(const uint8_t* bytes, int n);
  /**
   * Takes the oldest message.
   * @returns its length; 0 when the ring is empty; -1 when it is longer than `size` (it stays).
   */
  int Pop(uint8_t* buffer, int size);
  /**
   * Pop without removing.
   * @param[out] position where the message starts, for Drop
   */
  int Peek(uint8_t* buffer, int size, uint32_t& position);
  /// Removes the oldest message if it is still the one Peek found at `position` (not cleared
  /// since).
  void Drop(uint32_t position);
  void Clear();
  bool Empty() const;

  /**
   * Waits at most `limitMs` until a message is queued or `stop` is set, then pops as Pop does.
   * @returns as Pop; 0 when woken by `stop` or when the time is up (nothing is taken).
   */
  int PopWait(uint8_t* buffer, int size, const std::atomic<bool>& stop, uint32_t limitMs);
  /// Waits until a message is queued or `stop` is set; true when a message is queued.
  bool WaitForMessage(const std::atomic<bool>& stop);
  /// The same, waiting at most `limitMs`.
  bool WaitForMessage(const std::atomic<bool>& stop, uint32_t limitMs);
  /// Wakes every waiter, to be called after setting its stop flag.
  void Wake();

  uint32_t Size() const { return static_cast<uint32_t>(data_.size()); }

 private:
  uint32_t FreeLocked() const;
  int NextLengthLocked() const;
  int TakeLocked(uint8_t* buffer, int size, bool remove);
  void CopyOut(uint32_t from, uint8_t* to, int n) const;

  mutable std::mutex lock_;
  std::condition_variable pushed_;
  std::vector<uint8_t> data_;
  uint32_t write_ = 0;
  uint32_t read_ = 0;
};

}  // namespace tola
