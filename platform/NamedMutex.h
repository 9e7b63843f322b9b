/**
 * @brief A mutex shared by name between processes, with bounded waits.
 *
 * A robust process-shared mutex in its own small shared object. When its owner dies while holding
 * it, the next waiter takes it over and the wait counts as acquired: callers validate whatever the
 * dead owner may have left half done.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"

namespace tola {

class NamedMutex {
 public:
  /// Creates or opens the mutex; throws SystemError on failure.
  explicit NamedMutex(const std::string& windowsName);

  /// Waits at most `ms` milliseconds; true when this thread now owns the mutex.
  bool Lock(uint32_t ms);
  /// Releases a mutex this thread owns.
  void Unlock();

 private:
  SharedMemory memory_;
};

/// Holds a NamedMutex for a scope when the bounded wait succeeded.
class NamedMutexLock {
 public:
  NamedMutexLock(NamedMutex& mutex, uint32_t ms) : mutex_(mutex), owned_(mutex.Lock(ms)) {}
  ~NamedMutexLock() {
    if (owned_) mutex_.Unlock();
  }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;
  explicit operator bool() const { return owned_; }

 private:
  NamedMutex& mutex_;
  bool owned_;
};

}  // namespace tola
