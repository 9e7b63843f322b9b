/**
 * @brief Looking for work for a while before sleeping, with a window that adapts as a processor's
 * halt polling does.
 *
 * A thread whose next piece of work usually comes soon after the last pays a wake-up for each one
 * when it sleeps in between: tens of microseconds when its processor went idle. Looking first
 * saves that, at the cost of the processor time spent looking. The window grows towards the gaps
 * seen while they are short, and shrinks to nothing once a sleep turns out long, so a thread that
 * is idle or used sparsely never looks at all.
 */
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/Tick.h"

namespace tola {

/// Tells the processor this is a spin, so a sibling hyperthread gets the core meanwhile.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Calls `ready` until it returns true or `ns` nanoseconds have passed. @returns its last result.
template <typename Ready>
bool PollFor(int64_t ns, Ready&& ready) {
  const int64_t end = MonotonicNs() + ns;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (MonotonicNs() >= end) return false;
  }
}

class AdaptivePoll {
 public:
  /// The longest look: a gap between pieces of work longer than this ends the looking.
  static constexpr int64_t kMaxNs = 1'000'000;
  /// A shorter look is not worth starting.
  static constexpr int64_t kMinNs = 10'000;

  /// How long to look before the next sleep.
  int64_t WindowNs() const { return windowNs_; }
  /// The next Wait sleeps at once, window kept: the processor is wanted by another thread.
  void GiveWayOnce() { giveWay_ = true; }

  /**
   * Waits as `sleep(ms)` does (true: woken for work; false: its time-out), looking with
   * `ready` first for the current window unless the time-out comes sooner, and adapts the window
   * to the gap seen.
   */
  template <typename Ready, typename Sleep>
  bool Wait(uint32_t ms, Ready&& ready, Sleep&& sleep) {
    const bool look = !giveWay_;
    giveWay_ = false;
    if (look && windowNs_ > 0 && static_cast<int64_t>(ms) * 1'000'000 > windowNs_ &&
        PollFor(windowNs_, ready)) {
      return true;
    }
    const int64_t start = MonotonicNs();
    const bool woken = sleep(ms);
    const int64_t gap = MonotonicNs() - start + windowNs_;
    const int64_t covering = gap + gap / 4;
    if (woken && covering <= kMaxNs) {
      // The gap would have fitted a longer look: the next one covers it, with a margin. A gap
      // whose margin would not fit is not looked for at all: a look that keeps running out just
      // before the work comes costs the processor time and then the wake-up as well, and the
      // scheduler, counting the look against the thread, lets it wait longer for a busy CPU.
      windowNs_ = std::max(kMinNs, covering);
    } else {
      windowNs_ /= 2;
      if (windowNs_ < kMinNs) windowNs_ = 0;
    }
    return woken;
  }

 private:
  int64_t windowNs_ = 0;
  bool giveWay_ = false;
};

}  // namespace tola
