/**
 * @brief A tick source that tests set and advance, so time-outs run without waiting for them.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Tick.h"

namespace tola::test {

class FakeTickSource : public TTickSource {
 public:
  explicit FakeTickSource(uint32_t start = 1000) : now_(start) {}
  uint32_t Now() const override { return now_.load(); }
  void Advance(uint32_t ms) { now_.fetch_add(ms); }
  void Set(uint32_t now) { now_.store(now); }

 private:
  std::atomic<uint32_t> now_;
};

}  // namespace tola::test
