#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/NamedEvent.h"
#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/WaitUntil.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

using test::ChildProcess;
using test::Pipe;
using test::WaitUntilInFutexWait;

constexpr char kName[] = "Global\\Test_Event Client0";
// Longer than the test runner lets a test run: a waiter that is never woken fails the test.
constexpr uint32_t kUnboundedMs = 600'000;

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override { test::UseFreshObjectPrefix(); }
};

TEST_F(NamedEventTest, WakesAWaiterInAnotherProcess) {
  struct Case {
    const char* what;
    std::function<void(NamedEvent&)> signal;
  };
  const Case cases[] = {
      {"pulse", [](NamedEvent& event) { event.Pulse(); }},
      {"set", [](NamedEvent& event) { event.Set(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::UseFreshObjectPrefix();
    NamedEvent event(kName);
    Pipe toParent;
    ChildProcess waiter([&] {
      NamedEvent own(kName);
      const uint32_t ticket = own.Ticket();
      toParent.Send('w');
      return own.Wait(ticket, kUnboundedMs) ? 0 : 2;
    });
    ASSERT_EQ(toParent.Receive(), 'w');
    EXPECT_TRUE(WaitUntilInFutexWait(waiter.Pid()));
    c.signal(event);
    EXPECT_EQ(waiter.Wait(), 0);
  }
}

TEST_F(NamedEventTest, PulseBeforeTheWaitIsNotLost) {
  NamedEvent event(kName);
  const uint32_t ticket = event.Ticket();
  // Between scanning for work and starting to wait, another process pulses.
  ChildProcess pulser([] {
    NamedEvent own(kName);
    own.Pulse();
    return 0;
  });
  ASSERT_EQ(pulser.Wait(), 0);
  EXPECT_TRUE(event.Wait(ticket, 0));
  // The pulse is over: a waiter that scans afresh waits for the next one.
  EXPECT_FALSE(event.Wait(event.Ticket(), 0));
}

TEST_F(NamedEventTest, SetHoldsUntilResetAndPulseEndsUnsignalled) {
  struct Case {
    const char* operations;  // S = Set, R = Reset, P = Pulse, through another handle
    bool freshTicketWakes;   // a waiter that takes its ticket afterwards
    bool oldTicketWakes;     // a waiter that took its ticket before
  };
  const Case cases[] = {
      {"", false, false},   // created not signalled
      {"S", true, true},    //
      {"SS", true, true},   //
      {"SR", false, true},  // the set is over, but the old waiter had its chance
      {"SRS", true, true},  //
      {"R", false, false},  //
      {"P", false, true},   //
      {"SP", false, true},  // a pulse ends in not signalled, whatever it started from
      {"SPS", true, true},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("operations \"") + c.operations + "\"");
    test::UseFreshObjectPrefix();
    NamedEvent waiter(kName);
    NamedEvent signaller(kName);
    const uint32_t oldTicket = waiter.Ticket();
    for (const char* op = c.operations; *op != '\0'; ++op) {
      if (*op == 'S') signaller.Set();
      if (*op == 'R') signaller.Reset();
      if (*op == 'P') signaller.Pulse();
    }
    EXPECT_EQ(waiter.Wait(waiter.Ticket(), 0), c.freshTicketWakes);
    EXPECT_EQ(waiter.Wait(oldTicket, 0), c.oldTicketWakes);
  }
}

// A set event (or one that reads as set because something wrote over it) releases a waiter at
// once, but the same ticket only once: a waiter that comes back with nothing new sleeps until the
// next Set or Pulse instead of spinning.
TEST_F(NamedEventTest, SetEventReleasesEachTicketOnce) {
  NamedEvent waiter(kName);
  NamedEvent signaller(kName);
  signaller.Set();
  const uint32_t ticket = waiter.Ticket();
  EXPECT_TRUE(waiter.Wait(ticket, 0));
  EXPECT_FALSE(waiter.Wait(ticket, 0));
  signaller.Set();
  EXPECT_TRUE(waiter.Wait(ticket, 0));  // the sequence moved
  const uint32_t next = waiter.Ticket();
  EXPECT_TRUE(waiter.Wait(next, 0));
  EXPECT_FALSE(waiter.Wait(next, 20));
  EXPECT_TRUE(signaller.Wait(next, 0)) << "each handle has its own release";
}

// Another process of the user truncates the event while a thread sleeps on it, and the owner then
// pulses to stop that thread. The pulse lands on private zero pages, where the sequence restarts
// and here comes back to the sleeper's ticket: the sleeper must still end, not sleep until its
// limit.
TEST_F(NamedEventTest, SleeperOnATruncatedEventEnds) {
  NamedEvent event(kName);
  event.Pulse();
  const uint32_t ticket = event.Ticket();
  ASSERT_EQ(ticket, 1u);
  std::atomic<pid_t> sleeper{0};
  bool woken = false;
  std::thread waiter([&] {
    sleeper = gettid();
    woken = event.Wait(ticket, 30'000);  // bounded, so a sleeper that is never told fails
  });
  ASSERT_TRUE(test::WaitUntil([&] { return sleeper.load() != 0; }, std::chrono::minutes(1)));
  EXPECT_TRUE(WaitUntilInFutexWait(sleeper));
  ASSERT_EQ(truncate(SharedObjectPath(PosixObjectName(kName)).c_str(), 0), 0);
  event.Pulse();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(event.Lost());
}

TEST_F(NamedEventTest, WaitTimesOutWhenNothingHappens) {
  NamedEvent event(kName);
  EXPECT_FALSE(event.Wait(event.Ticket(), 20));
  EXPECT_FALSE(event.Wait(20));
}

}  // namespace
}  // namespace tola
