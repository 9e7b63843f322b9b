#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "platform/NamedMutex.h"
#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

using test::ChildProcess;
using test::Pipe;
using test::PollUntil;
using test::SharedScratch;
using test::WaitUntilInFutexWait;

constexpr char kName[] = "Global\\Test_Mutex";
// A guard against a hang, not a timing check. Under load a holder that yields inside its hold
// loses the processor for whole time slices, and a waiter that keeps losing the race to the
// running ones can wait many seconds: the exclusion test alone has taken over 20 s.
constexpr uint32_t kWaitMs = 60'000;
// Longer than the test runner lets a test run: a waiter that is never woken fails the test.
constexpr uint32_t kUnboundedMs = 600'000;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { test::UseFreshObjectPrefix(); }
};

TEST_F(NamedMutexTest, ExcludesOtherProcesses) {
  constexpr int kProcesses = 4;
  constexpr int kTurns = 20'000;
  struct Shared {
    std::atomic<bool> go;
    uint32_t counter;
  };
  SharedScratch<Shared> shared;
  std::optional<ChildProcess> workers[kProcesses];
  for (auto& worker : workers) {
    worker.emplace([&] {
      NamedMutex mutex(kName);
      if (!PollUntil([&] { return shared->go.load(); })) return 2;
      volatile uint32_t& counter = shared->counter;
      for (int turn = 0; turn < kTurns; ++turn) {
        if (!mutex.Lock(kWaitMs)) return 3;
        // Read, let the others run, write back: without exclusion updates get lost.
        const uint32_t seen = counter;
        if (turn % 16 == 0) sched_yield();
        counter = seen + 1;
        mutex.Unlock();
      }
      return 0;
    });
  }
  shared->go = true;
  for (auto& worker : workers) EXPECT_EQ(worker->Wait(), 0);
  EXPECT_EQ(shared->counter, static_cast<uint32_t>(kProcesses * kTurns));
}

// A disowned owner that keeps releasing and relocking (each hold well below the takeover delay)
// is never taken over in the middle of a hold: the delay counts one unbroken hold, not the time
// since the waiter first saw that owner.
TEST_F(NamedMutexTest, DisownedOwnerIsTakenOverOnlyAfterOneUnbrokenHold) {
  using Clock = std::chrono::steady_clock;
  constexpr int kHolds = 8;
  constexpr auto kHold = std::chrono::milliseconds(200);  // less than half the takeover delay
  constexpr auto kTakeoverDelay = std::chrono::milliseconds(500);
  NamedMutex holderMutex(kName);
  std::atomic<bool> holding{false};
  std::atomic<bool> started{false};
  // Taken before each Lock, so it is never later than the hold's real start.
  std::atomic<Clock::time_point> holdAsked{Clock::time_point{}};
  std::thread holder([&] {
    for (int n = 0; n < kHolds; ++n) {
      holdAsked = Clock::now();
      if (!holderMutex.Lock(kWaitMs)) continue;
      holding = true;
      started = true;
      std::this_thread::sleep_for(kHold);
      holding = false;
      holderMutex.Unlock();
    }
  });
  NamedMutex waiterMutex(kName);
  // Every owner is disowned, this process's threads too, so only the delay keeps the holder's.
  waiterMutex.SetOwnerCheck([](uint32_t) { return false; });
  ASSERT_TRUE(PollUntil([&] { return started.load(); }));
  int takenMidHold = 0;
  for (int n = 0; n < kHolds; ++n) {
    if (!waiterMutex.Lock(kWaitMs)) continue;
    // A holder that a loaded machine kept from running stretches its hold past the delay, and is
    // then rightly taken over; only a hold younger than the delay must never be broken into.
    // The start first: a hold that ends and a next one asked for between the two reads then
    // reads older, never younger.
    const Clock::time_point asked = holdAsked;
    if (holding && Clock::now() - asked < kTakeoverDelay) ++takenMidHold;
    waiterMutex.Unlock();
    // A hold taken over leaves the holder believing it still holds: let that hold end, so its
    // flag is not read as a second one.
    EXPECT_TRUE(PollUntil([&] { return !holding.load(); }));
  }
  holder.join();
  EXPECT_EQ(takenMidHold, 0);
}

// The word names the waiting thread itself (a stray write): no hold of its own is behind it, so
// even a wait of no time at all takes it, and the release frees the mutex for the others.
TEST_F(NamedMutexTest, WordNamingTheWaiterItselfIsTakenOverAtOnce) {
  NamedMutex mutex(kName);
  auto word = SharedMemory::OpenExisting(PosixObjectName(kName), sizeof(uint32_t));
  ASSERT_TRUE(word);
  std::atomic_ref<uint32_t> value(*static_cast<uint32_t*>(word->Data()));
  const auto self = static_cast<uint32_t>(syscall(SYS_gettid));
  for (const uint32_t written : {self, self | 0x80000000u}) {
    value.store(written);
    EXPECT_TRUE(mutex.Lock(0)) << std::hex << written;
    EXPECT_EQ(value.load() & 0x3FFFFFFFu, self);
    mutex.Unlock();
    EXPECT_EQ(value.load(), 0u);
  }
}

TEST_F(NamedMutexTest, BoundedWaitTimesOutWhileAnotherProcessHoldsIt) {
  Pipe toParent, toChild;
  const pid_t parent = getpid();
  ChildProcess holder([&] {
    NamedMutex mutex(kName);
    if (!mutex.Lock(kWaitMs)) return 2;
    toParent.Send('h');
    if (toChild.Receive() != 'u') return 3;
    // Let go while the parent sleeps in its wait, so the release has to wake it.
    WaitUntilInFutexWait(parent);
    mutex.Unlock();
    return 0;
  });
  NamedMutex mutex(kName);
  ASSERT_EQ(toParent.Receive(), 'h');
  EXPECT_FALSE(mutex.Lock(20));
  toChild.Send('u');
  EXPECT_TRUE(mutex.Lock(kUnboundedMs));
  mutex.Unlock();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(NamedMutexTest, KilledOwnerIsRecoveredWithTheDataIntact) {
  struct Data {
    uint32_t before;   // written before the owner took the mutex
    uint32_t written;  // written by the owner under the mutex
  };
  for (const bool waiterAsleep : {true, false}) {
    SCOPED_TRACE(waiterAsleep ? "a waiter sleeps when the owner dies" : "a waiter comes later");
    test::UseFreshObjectPrefix();
    NamedMutex mutex(kName);
    SharedMemory memory =
        SharedMemory::OpenOrCreate(PosixObjectName("Global\\Test_Data"), sizeof(Data));
    Data& data = *static_cast<Data*>(memory.Data());
    data.before = 7;

    Pipe toParent;
    ChildProcess owner([&] {
      NamedMutex own(kName);
      if (!own.Lock(kWaitMs)) return 2;
      data.written = 42;
      toParent.Send('h');
      pause();
      return 0;
    });
    ASSERT_EQ(toParent.Receive(), 'h');

    std::optional<ChildProcess> waiter;
    if (waiterAsleep) {
      waiter.emplace([&] {
        NamedMutex own(kName);
        toParent.Send('w');
        if (!own.Lock(kUnboundedMs)) return 2;
        const bool intact = data.before == 7 && data.written == 42;
        own.Unlock();
        return intact ? 0 : 3;
      });
      ASSERT_EQ(toParent.Receive(), 'w');
      EXPECT_TRUE(WaitUntilInFutexWait(waiter->Pid()));
    }
    owner.Kill();
    if (waiter) {
      EXPECT_EQ(waiter->Wait(), 0);
    }

    ASSERT_TRUE(mutex.Lock(kWaitMs));
    EXPECT_EQ(data.before, 7u);
    EXPECT_EQ(data.written, 42u);
    mutex.Unlock();
    // Recovered for good, not left unusable for the next owner.
    EXPECT_TRUE(mutex.Lock(kWaitMs));
    mutex.Unlock();
  }
}

}  // namespace
}  // namespace tola
