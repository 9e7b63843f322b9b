/*
 * Bounded FIFO of copied messages: Push appends or counts a drop when full, Pop takes the oldest,
 * and a notify hook runs after each queued message under its own lock, outside the queue lock.
 */
#include "client/AppQueue.h"

#include <cstring>

namespace tola {

void TAppQueue::Push(const uint8_t* message, int length) {
  // Copied before locking, so the lock covers only the append.
  std::vector<uint8_t> item(message, message + length);
  {
    std::lock_guard lock(lock_);
    if (items_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    items_.push_back(std::move(item));
  }
  // lock_ is already released here, so a hook that pops cannot deadlock.
  std::lock_guard lock(notifyLock_);
  if (notify_ != nullptr) notify_(notifyContext_);
}

void TAppQueue::SetNotify(TNotify notify, void* context) {
  std::lock_guard lock(notifyLock_);
  notify_ = notify;
  notifyContext_ = context;
}

int TAppQueue::Pop(uint8_t* buffer, int size) {
  std::vector<uint8_t> item;
  {
    std::lock_guard lock(lock_);
    if (items_.empty()) return 0;
    item = std::move(items_.front());
    items_.pop_front();
  }
  const int length = static_cast<int>(item.size());
  // The message is already removed: too small a buffer loses it, returning 0 as an empty queue
  // does.
  if (length > size) return 0;
  std::memcpy(buffer, item.data(), length);
  return length;
}

void TAppQueue::Clear() {
  std::lock_guard lock(lock_);
  items_.clear();
}

size_t TAppQueue::Size() const {
  std::lock_guard lock(lock_);
  return items_.size();
}

uint64_t TAppQueue::Dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

}  // namespace tola
