/**
 * @brief The application queue of one connection: received messages waiting for
 * TOLA_GetMessage, oldest first.
 *
 * Bounded, so an application that never reads cannot make the library grow without limit: past the
 * capacity new messages are dropped and counted. Safe for one pushing and any number of popping
 * threads.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tola {

class TAppQueue {
 public:
  static constexpr size_t kDefaultCapacity = 65536;

  explicit TAppQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// Called after each message is queued, on the pushing thread; it must return quickly.
  using TNotify = void (*)(void* context);

  /// Appends a copy of the message, then calls the notify hook; drops it (and counts it) when the
  /// queue is full.
  void Push(const uint8_t* message, int length);
  /// Installs (null removes) the notify hook; returns once a call of the old one has ended.
  void SetNotify(TNotify notify, void* context);
  /**
   * Takes the oldest message.
   * @param[out] buffer receives the message
   * @param[in]  size   bytes available; a longer message is taken out and discarded
   * @returns the message's length, or 0 when the queue was empty or the message was discarded.
   */
  int Pop(uint8_t* buffer, int size);
  void Clear();

  size_t Size() const;
  /// Messages dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  const size_t capacity_;
  mutable std::mutex lock_;
  std::deque<std::vector<uint8_t>> items_;
  uint64_t dropped_ = 0;
  std::mutex notifyLock_;  // held across the hook's call, so removing it waits for that call
  TNotify notify_ = nullptr;
  void* notifyContext_ = nullptr;
};

}  // namespace tola
