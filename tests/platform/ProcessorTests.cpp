/*
 * Tests the processor helpers: moving a thread to another processor it may use, and a woken event
 * waiter telling whether its waker ran on the waiter's processor. Both tests need two allowed
 * processors from TwoProcessors and skip otherwise. PinTo narrows the calling thread's affinity to
 * one processor. The affinity changes are made in threads of their own, so the test's main thread
 * keeps its mask.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Processor.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

// The processors this process may use, or none when there are fewer than two.
std::vector<int> TwoProcessors() {
  cpu_set_t allowed;
  std::vector<int> found;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return found;
  // Scans processor indices in order and keeps the first two allowed: with {1, 3, 5} allowed it
  // returns {1, 3}.
  for (int cpu = 0; cpu < CPU_SETSIZE && found.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) found.push_back(cpu);
  }
  // A single allowed processor yields an empty list, which the callers read as a reason to skip.
  if (found.size() < 2) found.clear();
  return found;
}

void PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
}

TEST(ProcessorTest, MovingLeavesTheProcessorAndKeepsEveryOneAllowed) {
  const std::vector<int> cpus = TwoProcessors();
  if (cpus.empty()) GTEST_SKIP() << "one processor";
  std::thread([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu : cpus) CPU_SET(cpu, &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    for (int i = 0; i < 20; ++i) {
      const int before = CurrentProcessor();
      ASSERT_TRUE(MoveToAnotherProcessor());
      EXPECT_NE(CurrentProcessor(), before);
      cpu_set_t after;
      ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
      // A move must leave the mask as the two-processor set, not narrowed to the processor moved
      // to.
      EXPECT_TRUE(CPU_EQUAL(&after, &two));
    }
    // Held to one processor, it stays there.
    PinTo(cpus[0]);
    EXPECT_FALSE(MoveToAnotherProcessor());
    EXPECT_EQ(CurrentProcessor(), cpus[0]);
  }).join();
}

TEST(ProcessorTest, AWokenSleeperTellsWhetherItsWakerRanOnItsProcessor) {
  const std::vector<int> cpus = TwoProcessors();
  if (cpus.empty()) GTEST_SKIP() << "one processor";
  test::UseFreshObjectPrefix();
  NamedEvent event("Global\\Test_Event Processor");
  for (const bool together : {true, false}) {
    std::atomic<bool> woken{false}, beside{false};
    std::atomic<pid_t> sleeperId{0};
    std::thread sleeper([&] {
      PinTo(cpus[0]);
      const uint32_t ticket = event.Ticket();
      sleeperId = gettid();
      woken = event.Wait(ticket, 10'000);
      beside = event.WokenBesideWaker();
    });
    ASSERT_TRUE(test::PollUntil([&] { return sleeperId != 0; }));
    // The sleeper must already sleep in its futex wait, so the pulse wakes a sleeping thread
    // rather than one still on its way in.
    ASSERT_TRUE(test::WaitUntilInFutexWait(sleeperId));
    std::thread([&] {
      // The waker shares the sleeper's processor only when together, and the reported answer must
      // match.
      PinTo(together ? cpus[0] : cpus[1]);
      event.Pulse();
    }).join();
    sleeper.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(beside, together);
  }
}

}  // namespace
}  // namespace tola
