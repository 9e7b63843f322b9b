#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/AdaptivePoll.h"
#include "platform/Tick.h"

namespace tola {
namespace {

TEST(Tick, ElapsedTimeIsRightAcrossTheWrap) {
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t elapsed;
  };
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
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const timespec deadline = MonotonicDeadline(ms);
    EXPECT_GE(deadline.tv_nsec, 0) << ms;
    EXPECT_LT(deadline.tv_nsec, 1'000'000'000L) << ms;
    const int64_t ahead =
        (deadline.tv_sec - before.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - before.tv_nsec);
    EXPECT_GE(ahead, static_cast<int64_t>(ms) * 1'000'000LL) << ms;
  }
}

// --- Looking for work before sleeping ---------------------------------------------------------

TEST(AdaptivePollTest, WindowFollowsShortGapsAndCollapsesAfterLongOnes) {
  AdaptivePoll poll;
  const auto never = [] { return false; };
  const auto wokenAtOnce = [](uint32_t) { return true; };
  EXPECT_EQ(poll.WindowNs(), 0);

  // A sleep ended by work at once: the next wait looks first.
  EXPECT_TRUE(poll.Wait(UINT32_MAX, never, wokenAtOnce));
  EXPECT_GE(poll.WindowNs(), AdaptivePoll::kMinNs);
  EXPECT_LE(poll.WindowNs(), AdaptivePoll::kMaxNs);

  // Work found while looking: no sleep at all.
  bool slept = false;
  EXPECT_TRUE(poll.Wait(
      UINT32_MAX, [] { return true; }, [&](uint32_t) { return slept = true; }));
  EXPECT_FALSE(slept);

  // A gap longer than the longest look halves the window; time-outs take it to nothing.
  const int64_t before = poll.WindowNs();
  EXPECT_TRUE(poll.Wait(UINT32_MAX, never, [](uint32_t) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(AdaptivePoll::kMaxNs));
    return true;
  }));
  EXPECT_EQ(poll.WindowNs(), before / 2 < AdaptivePoll::kMinNs ? 0 : before / 2);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(poll.Wait(5, never, [](uint32_t) { return false; }));
  EXPECT_EQ(poll.WindowNs(), 0);
}

TEST(AdaptivePollTest, GivingWaySleepsAtOnceOnceAndKeepsTheWindow) {
  AdaptivePoll poll;
  poll.Wait(
      UINT32_MAX, [] { return false; }, [](uint32_t) { return true; });
  const int64_t window = poll.WindowNs();
  ASSERT_GT(window, 0);
  int looks = 0;
  const auto look = [&] {
    ++looks;
    return true;
  };
  poll.GiveWayOnce();
  bool slept = false;
  EXPECT_TRUE(poll.Wait(UINT32_MAX, look, [&](uint32_t) { return slept = true; }));
  EXPECT_TRUE(slept);
  EXPECT_EQ(looks, 0);
  EXPECT_GT(poll.WindowNs(), 0);
  // Only once: the next wait looks again and finds the work.
  slept = false;
  EXPECT_TRUE(poll.Wait(UINT32_MAX, look, [&](uint32_t) { return slept = true; }));
  EXPECT_FALSE(slept);
  EXPECT_EQ(looks, 1);
}

TEST(AdaptivePollTest, NoLookWhenTheTimeOutComesSooner) {
  AdaptivePoll poll;
  poll.Wait(
      UINT32_MAX, [] { return false; }, [](uint32_t) { return true; });
  ASSERT_GT(poll.WindowNs(), 0);
  int looks = 0;
  // A wait of 0 ms asks to come back at once: it sleeps (here: returns) without looking.
  poll.Wait(
      0, [&] { return ++looks, false; }, [](uint32_t) { return false; });
  EXPECT_EQ(looks, 0);
}

}  // namespace
}  // namespace tola
