// The port's event thread on a pseudo-terminal: which events reach which handlers, on which thread,
// and that closing never waits for a main thread that is busy or gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThreadDispatcher.h"
#include "platform/WakeEvent.h"
#include "serial/Cport.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

// Stands in for a GUI event loop: tasks wait until the test thread runs them.
class FakeDispatcher : public TMainThreadDispatcher {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  // Runs posted tasks on the calling thread until `done` holds; false when no task came for a
  // minute (a guard, not a timing check).
  bool RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, std::chrono::minutes(1), [&] { return !tasks_.empty(); }))
          return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }
  // Waits until a task is queued, without running it.
  bool AwaitTask() {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, std::chrono::minutes(1), [&] { return !tasks_.empty(); });
  }
  size_t Queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  void RunAll() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

class ComThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { port.SetPort(pty.SlavePath()); }
  void TearDown() override { InstallMainThreadDispatcher(nullptr); }

  // What the handlers saw, shared with the thread they run on.
  struct Seen {
    std::mutex mutex;
    std::string bytes;
    std::string order;
    std::thread::id thread;
    int32_t lastCount = 0;
    std::string Bytes() {
      std::lock_guard lock(mutex);
      return bytes;
    }
    std::string Order() {
      std::lock_guard lock(mutex);
      return order;
    }
  } seen;

  test::Pty pty;
  TComPort port;
};

// The port reads what arrived and hands it to its own handler and a receiving link, with the count
// it actually read.
TEST_F(ComThreadTest, ReceivedBytesReachOnRxBufAndLinksOnTheEventThread) {
  port.SetSyncMethod(smNone);
  port.SetTriggersOnRxChar(false);
  std::string linked;
  port.OnRxBuf = [&](TCustomComPort& sender, const uint8_t* bytes, int32_t count) {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(&sender, &port);
    seen.bytes.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    seen.thread = std::this_thread::get_id();
  };
  TComLink link;
  link.OnRxBuf = [&](TCustomComPort&, const uint8_t* bytes, int32_t count) {
    std::lock_guard lock(seen.mutex);
    linked.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  };
  port.RegisterLink(&link);
  port.Open();
  pty.Send("first");
  ASSERT_TRUE(test::Eventually([&] { return seen.Bytes() == "first"; }));
  pty.Send(std::string("\0second", 7));
  ASSERT_TRUE(test::Eventually([&] { return seen.Bytes().size() == 12; }));
  port.Close();
  EXPECT_EQ(seen.bytes, std::string("first\0second", 12));
  EXPECT_EQ(linked, seen.bytes);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_NE(seen.thread, std::thread::id());
  port.UnRegisterLink(&link);
}

// With TriggersOnRxChar the handler is told the count and reads for itself.
TEST_F(ComThreadTest, OnRxCharAnnouncesTheCountWaiting) {
  port.SetSyncMethod(smNone);
  port.OnRxChar = [&](TCustomComPort& sender, int32_t count) {
    std::string chunk;
    const int32_t got = sender.ReadStr(chunk, count);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(got, count);
    seen.bytes += chunk;
  };
  port.Open();
  pty.Send("0123456789");
  ASSERT_TRUE(test::Eventually([&] { return seen.Bytes() == "0123456789"; }));
}

TEST_F(ComThreadTest, WriteEndsWithTxEmpty) {
  port.SetSyncMethod(smNone);
  port.Events = TComEvents{evTxEmpty};
  TComLink link;
  link.OnTx = [&](TCustomComPort&, bool on) {
    std::lock_guard lock(seen.mutex);
    seen.order += on ? "tx+ " : "tx- ";
  };
  port.OnTxEmpty = [&](TCustomComPort&) {
    std::lock_guard lock(seen.mutex);
    seen.order += "empty ";
  };
  port.RegisterLink(&link);
  port.Open();
  port.WriteStr("ping");
  EXPECT_EQ(pty.Receive(4), "ping");
  ASSERT_TRUE(test::Eventually([&] { return seen.Order() == "tx+ tx- empty "; })) << seen.Order();
  port.Close();
  port.UnRegisterLink(&link);
}

// Both synchronised modes run handlers on the main thread.
TEST_F(ComThreadTest, SynchronisedModesRunHandlersOnTheMainThread) {
  FakeDispatcher dispatcher;
  InstallMainThreadDispatcher(&dispatcher);
  for (const TSyncMethod method : {smThreadSync, smWindowSync}) {
    SCOPED_TRACE(method);
    port.SetSyncMethod(method);
    std::string got;
    std::thread::id ranOn;
    port.OnRxChar = [&](TCustomComPort& sender, int32_t count) {
      std::string chunk;
      sender.ReadStr(chunk, count);
      got += chunk;
      ranOn = std::this_thread::get_id();
    };
    port.Open();
    pty.Send("sync");
    ASSERT_TRUE(dispatcher.RunUntil([&] { return got == "sync"; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    port.Close();
  }
}

// smWindowSync hands each event over and goes on at once: events queue up while the main thread is
// busy, and a handler's exception goes to the application's handler without ending the thread.
TEST_F(ComThreadTest, WindowSyncPostsAndCarriesOn) {
  FakeDispatcher dispatcher;
  InstallMainThreadDispatcher(&dispatcher);
  std::vector<std::string> errors;
  SetApplicationExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  });
  port.SetSyncMethod(smWindowSync);
  port.Events = TComEvents{evRxChar};
  std::string got;
  int calls = 0;
  port.OnRxChar = [&](TCustomComPort& sender, int32_t count) {
    ++calls;
    std::string chunk;
    sender.ReadStr(chunk, count);
    got += chunk;
    if (calls == 1) throw std::runtime_error("handler failed");
  };
  port.Open();
  pty.Send("a");
  ASSERT_TRUE(dispatcher.AwaitTask());
  pty.Send("b");  // the first call has not run, yet the thread already waits for more
  ASSERT_TRUE(test::Eventually([&] { return dispatcher.Queued() >= 2; }));
  ASSERT_TRUE(dispatcher.RunUntil([&] { return got == "ab"; }));
  EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});
  pty.Send("c");  // the thread survived the exception
  ASSERT_TRUE(dispatcher.RunUntil([&] { return got == "abc"; }));
  port.Close();
  dispatcher.RunAll();
  SetApplicationExceptionHandler(nullptr);
}

// A close on the main thread never waits for the main thread to run a queued hand-over, and the
// hand-over does nothing when it finally runs.
TEST_F(ComThreadTest, CloseDoesNotWaitForAQueuedMainThreadCall) {
  FakeDispatcher dispatcher;
  InstallMainThreadDispatcher(&dispatcher);
  int calls = 0;
  port.OnRxChar = [&](TCustomComPort&, int32_t) { ++calls; };
  port.Open();
  pty.Send("x");
  ASSERT_TRUE(dispatcher.AwaitTask());
  port.Close();
  dispatcher.RunAll();
  EXPECT_EQ(calls, 0);
}

// Closing from a handler on the event thread itself: the thread lets go of the device and ends.
TEST_F(ComThreadTest, HandlerMayCloseThePort) {
  port.SetSyncMethod(smNone);
  std::atomic<bool> closed{false};
  port.OnRxChar = [&](TCustomComPort& sender, int32_t) {
    sender.Close();
    closed = true;
  };
  port.Open();
  pty.Send("bye");
  ASSERT_TRUE(test::Eventually([&] { return closed.load(); }));
  EXPECT_FALSE(port.Connected());
  port.Open();  // joins the thread that closed it
  EXPECT_TRUE(port.Connected());
}

TEST_F(ComThreadTest, UnpluggedDeviceEndsTheThreadAndStillCloses) {
  port.SetSyncMethod(smNone);
  port.Open();
  pty.Unplug();
  port.Close();
  EXPECT_FALSE(port.Connected());
}

TEST_F(ComThreadTest, WaitForEventWithoutTheEventThread) {
  port.Events = TComEvents{evRxChar};
  port.Open();
  TComEvents events{evRxChar};
  ASSERT_THROW(port.WaitForEvent(events, nullptr, -1), EComPort);  // the thread runs
  port.Close();

  port.Events = TComEvents{};
  port.Open();
  WakeEvent stop;
  stop.Set();
  events = TComEvents{evRxChar};
  port.WaitForEvent(events, &stop, -1);
  EXPECT_TRUE(events.Empty()) << "the stop event ended the wait";

  // Only what arrives after the wait began is an event, so the device sends until it is seen.
  std::atomic<bool> seenByte{false};
  std::thread device([&] {
    while (!seenByte) {
      pty.Send("!");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  events = TComEvents{evRxChar, evCTS};
  port.WaitForEvent(events, nullptr, -1);
  seenByte = true;
  device.join();
  EXPECT_EQ(events, TComEvents{evRxChar});
  port.ClearBuffer(true, false);

  events = TComEvents{evRxChar};
  port.WaitForEvent(events, nullptr, 0);
  EXPECT_TRUE(events.Empty()) << "the same byte is no new event";
}

}  // namespace
}  // namespace tola
