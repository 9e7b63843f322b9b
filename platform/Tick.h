/**
 * @brief Millisecond tick count and sleeps.
 *
 * The tick is a u32 of milliseconds from the monotonic clock; it wraps after 49.7 days, so elapsed
 * times are always taken as differences modulo 2^32 (TicksSince).
 */
#pragma once

#include <cstdint>
#include <ctime>

namespace tola {

uint32_t GetTickCount();

/// Milliseconds from `start` to `now`, correct across the wrap.
constexpr uint32_t TicksBetween(uint32_t start, uint32_t now) {
  return now - start;
}
inline uint32_t TicksSince(uint32_t start) {
  return TicksBetween(start, GetTickCount());
}

void SleepMs(uint32_t ms);

/// The CLOCK_MONOTONIC time `ms` milliseconds from now, for absolute-deadline waits.
timespec MonotonicDeadline(uint32_t ms);

/// Where time-outs read the tick, so tests can run them on a clock of their own.
class TTickSource {
 public:
  virtual ~TTickSource() = default;
  virtual uint32_t Now() const = 0;
};

class TSystemTickSource : public TTickSource {
 public:
  uint32_t Now() const override { return GetTickCount(); }
};

}  // namespace tola
