/*
 * Checks that TicksBetween gives the elapsed ticks modulo 2^32, so a wrap past zero still counts
 * forward, and that MonotonicDeadline returns a normalised CLOCK_MONOTONIC time at least the given
 * milliseconds ahead.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Tick.h"

namespace tola {
namespace {

TEST(Tick, ElapsedTimeIsRightAcrossTheWrap) {
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t elapsed;
  };
  // Each case is now minus start in unsigned arithmetic, e.g. 0xFFFFFFF0 to 0x10 is 0x10 + 0x10 =
  // 0x20.
  const Case cases[] = {
      {0xFFFFFFF0u, 0x00000010u, 0x20},  // 49.7 days after boot the tick wraps
      {0xFFFFFFFFu, 0x00000000u, 1},     //
      {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu},
      {1000, 1000, 0},  //
      {1000, 1500, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicksBetween(c.start, c.now), c.elapsed) << c.start << " to " << c.now;
  }
}

TEST(Tick, DeadlineIsNormalised) {
  for (const uint32_t ms : {0u, 1u, 999u, 1000u, 1001u, 0xFFFFFFFFu}) {
    // Reading the clock first means the deadline can only be later than before plus ms.
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const timespec deadline = MonotonicDeadline(ms);
    EXPECT_GE(deadline.tv_nsec, 0) << ms;
    EXPECT_LT(deadline.tv_nsec, 1'000'000'000L) << ms;
    // Nanoseconds in 64 bits: 0xFFFFFFFF ms is about 4.3e15 ns, beyond 32 bits.
    const int64_t ahead =
        (deadline.tv_sec - before.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - before.tv_nsec);
    EXPECT_GE(ahead, static_cast<int64_t>(ms) * 1'000'000LL) << ms;
  }
}

}  // namespace
}  // namespace tola
