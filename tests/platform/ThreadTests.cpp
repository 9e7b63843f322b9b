#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/Thread.h"
#include "platform/ThreadName.h"
#include "platform/Tick.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

// Longer than the test runner lets a test run: a sleep that Terminate does not end fails the test.
constexpr uint32_t kUnboundedMs = 600'000;

TEST(Thread, TerminateEndsASleepAtOnce) {
  std::atomic<pid_t> worker{0};
  std::atomic<int> shortSleep{-1}, longSleep{-1};
  Thread thread("test", [&](Thread& self) {
    shortSleep = self.SleepFor(1);  // runs its time out
    worker = gettid();
    longSleep = self.SleepFor(kUnboundedMs);
  });
  thread.Start();
  ASSERT_TRUE(test::PollUntil([&] { return worker != 0; }));
  // Terminate while the sleep is under way, not before it began.
  EXPECT_TRUE(test::WaitUntilInFutexWait(worker));
  thread.Terminate();
  thread.WaitFor();
  EXPECT_EQ(shortSleep, 1);
  EXPECT_EQ(longSleep, 0);
  // A terminated thread's sleeps end before they start.
  EXPECT_FALSE(thread.SleepFor(kUnboundedMs));
}

TEST(Thread, DestructorTerminatesAndJoins) {
  std::atomic<int> turns{0};
  std::atomic<bool> finished{false};
  {
    Thread thread("test", [&](Thread& self) {
      while (self.SleepFor(kUnboundedMs)) ++turns;
      SleepMs(20);  // still running well after Terminate returned
      finished = true;
    });
    thread.Start();
  }
  EXPECT_TRUE(finished) << "the destructor returned before the body ended";
  EXPECT_EQ(turns, 0);
}

TEST(Thread, NeverStartedThreadIsDoneAtOnce) {
  std::atomic<bool> ran{false};
  {
    Thread thread("test", [&](Thread&) { ran = true; });
    thread.WaitFor();
    thread.Terminate();
    thread.WaitFor();
  }
  EXPECT_FALSE(ran);
}

TEST(Thread, TerminateBeforeStartIsSeenByTheBody) {
  std::atomic<bool> sawTerminated{false};
  Thread thread("test", [&](Thread& self) { sawTerminated = self.Terminated(); });
  thread.Terminate();
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(sawTerminated);
}

TEST(Thread, CarriesItsNameCutToFifteenCharacters) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"tola-pump", "tola-pump"}, {"tola-a-very-long-name", "tola-a-very-lon"}};
  for (const auto& c : cases) {
    std::string seen;
    Thread thread(c.given, [&](Thread&) { seen = CurrentThreadName(); });
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(seen, c.shown);
  }
}

}  // namespace
}  // namespace tola
