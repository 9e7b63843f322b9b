/**
 * @brief Millisecond tick count and sleeps.
 *
 * The tick is a u32 of milliseconds from the monotonic clock; it wraps after 49.7 days, so elapsed
 * times are always taken as differences modulo 2^32 (TicksSince).
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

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

/// The CLOCK_MONOTONIC time now.
timespec MonotonicNow();
/// The CLOCK_MONOTONIC time `ms` milliseconds from now, for absolute-deadline waits.
timespec MonotonicDeadline(uint32_t ms);
/// Whether the CLOCK_MONOTONIC time `a` comes before `b`.
constexpr bool TimeBefore(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
/// The CLOCK_MONOTONIC time in nanoseconds, for spans shorter than a tick.
int64_t MonotonicNs();

/// Where time-outs read the tick, so tests can run them on a clock of their own.
class TTickSource {
 public:
  virtual ~TTickSource() = default;
  virtual uint32_t Now() const = 0;

  /// Registers `moved`, called when this clock jumps (a test clock set or advanced), so a thread
  /// sleeping until a deadline on it looks again. The real clock never jumps: nothing is called.
  /// @returns a token for Unwatch; once Unwatch returns, no call of `moved` is in flight.
  virtual int Watch(std::function<void()> /*moved*/) const { return 0; }
  virtual void Unwatch(int /*token*/) const {}
};

class TSystemTickSource : public TTickSource {
 public:
  uint32_t Now() const override { return GetTickCount(); }
};

}  // namespace tola
