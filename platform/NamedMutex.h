/**
 * @brief A mutex shared by name between processes, with bounded waits.
 *
 * One 32-bit futex word in its own small shared object: 0 while free, else the owner's thread id
 * with the top bit set while others wait. Nothing in the object is a pointer or a kind that the
 * C library would follow, so whatever another process writes there can only make waits succeed
 * or time out. When the owner's thread is gone (its process died holding the mutex), a waiter
 * takes it over after a short grace time and the wait counts as acquired: callers validate
 * whatever the dead owner may have left half done. A live owner that the owner check disowns
 * (an id written there by mistake names some unrelated process) is treated the same once it has
 * held the mutex for half a second, far longer than any holder of ours holds it. A word that
 * names the waiting thread itself is stale (the mutex is not recursive, so its waiter cannot hold
 * it) and is taken over at once.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/SharedMemory.h"

namespace tola {

class NamedMutex {
 public:
  /// Creates or opens the mutex; throws SystemError on failure.
  explicit NamedMutex(const std::string& windowsName);

  /// Whether a live process may be holding the mutex; false disowns it (see above).
  using OwnerCheck = std::function<bool(uint32_t process)>;
  /// Set before the mutex is shared between threads; without one every live owner counts.
  void SetOwnerCheck(OwnerCheck check) { ownerCheck_ = std::move(check); }

  /// Waits at most `ms` milliseconds; true when this thread now owns the mutex. Never called by
  /// a thread that holds it already.
  bool Lock(uint32_t ms);
  /// Releases a mutex this thread owns; one it no longer owns is left alone.
  void Unlock();
  /// True once the object was truncated under us (SharedMemory::Lost).
  bool Lost() const { return memory_.Lost(); }
  /// SharedMemory::Truncated.
  bool Truncated() const { return memory_.Truncated(); }

 private:
  /// True when the live thread `owner` belongs to a process the owner check disowns.
  bool Disowned(uint32_t owner) const;

  SharedMemory memory_;
  OwnerCheck ownerCheck_;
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
