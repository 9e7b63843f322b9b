/**
 * @brief A tick source that tests set and advance, so time-outs run without waiting for them.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/Tick.h"

namespace tola::test {

class FakeTickSource : public TTickSource {
 public:
  explicit FakeTickSource(uint32_t start = 1000) : now_(start) {}
  uint32_t Now() const override { return now_.load(); }
  void Advance(uint32_t ms) {
    now_.fetch_add(ms);
    Moved();
  }
  void Set(uint32_t now) {
    now_.store(now);
    Moved();
  }

  int Watch(std::function<void()> moved) const override {
    std::lock_guard lock(mutex_);
    watchers_.emplace(++lastToken_, std::move(moved));
    return lastToken_;
  }
  void Unwatch(int token) const override {
    std::lock_guard lock(mutex_);
    watchers_.erase(token);
  }

 private:
  // Threads sleeping until a deadline on this clock look at it again.
  void Moved() {
    std::lock_guard lock(mutex_);
    for (auto& [token, moved] : watchers_) moved();
  }

  std::atomic<uint32_t> now_;
  mutable std::mutex mutex_;
  mutable std::map<int, std::function<void()>> watchers_;
  mutable int lastToken_ = 0;
};

}  // namespace tola::test
