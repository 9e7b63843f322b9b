// The serial port thread on a pseudo-terminal: reconfiguration, its trace, reading and writing,
// and how it keeps out of the way of opens and closes made by other threads.

#include "links/Serialport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/TempDirectory.h"
#include "tests/links/LinkTestSupport.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

using namespace std::chrono_literals;

using test::WaitFor;

// Collects what the port thread delivers.
struct Received {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  std::vector<int> counts;

  TRxDataEvent Closure() {
    return [this](const uint8_t* data, int count) {
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), data, data + count);
      counts.push_back(count);
    };
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
};

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.TraceFile = trace.File("TOLALog.txt");
    port.TraceOn = true;
  }
  std::string Trace() const { return trace.Read("TOLALog.txt"); }
  /// The trace's lines without their time stamps ("yyyy/mm/dd hh:nn:ss.zzz ").
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    const std::string text = Trace();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at + 24, end - at - 24));
    return lines;
  }
  void ClearTrace() const { trace.Write("TOLALog.txt", ""); }

  test::TempDirectory trace;
  test::Pty pty;
  TSerialPort port;
};

TEST(BaudIndex, RatesAndTexts) {
  const struct {
    uint8_t index;
    TBaudRate rate;
    const char* text;
  } cases[] = {{0, br9600, "9600"},   {1, br19200, "19200"},   {2, br38400, "38400"},
               {3, br57600, "57600"}, {4, br115200, "115200"}, {5, br9600, "?"},
               {7, br9600, "?"},      {255, br9600, "?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.index});
    EXPECT_EQ(BaudIndexToRate(c.index), c.rate);
    EXPECT_EQ(BaudIndexToText(c.index), c.text);
  }
}

TEST_F(SerialPortTest, NewIndexReopensAnOpenPortAtItsRate) {
  const struct {
    uint8_t index;
    int32_t rate;
    const char* text;
    bool reopened;
  } cases[] = {{0, 9600, "9600", false},
               {3, 57600, "57600", true},
               {4, 115200, "115200", true},
               {7, 9600, "?", true}};  // stored as given, opened at the default rate
  port.SetPortName(pty.SlavePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.index});
    port.SetBaudIndex(0);
    port.SetOpen(true);
    ASSERT_TRUE(port.IsOpen());
    ClearTrace();

    port.SetBaudIndex(c.index);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.BaudIndex(), c.index);
    EXPECT_EQ(pty.OutputRate(), c.rate);
    EXPECT_EQ(port.PortInfo(), pty.SlavePath() + " : " + c.text);
    const std::vector<std::string> expected =
        c.reopened
            ? std::vector<std::string>{std::string("Changing baud rate from 9600 to ") + c.text,
                                       "Disconnecting from " + pty.SlavePath(),
                                       "Re-initializing the Com Port",
                                       "Connecting to " + pty.SlavePath()}
            : std::vector<std::string>{};
    EXPECT_EQ(TraceLines(), expected);
  }
}

TEST_F(SerialPortTest, ClosedPortTakesNewSettingsWithoutOpening) {
  port.SetPortName(pty.SlavePath());
  port.SetBaudIndex(2);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(Trace().find("Connecting"), std::string::npos);
  port.SetOpen(true);
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(pty.OutputRate(), 38400);

  // The same name again changes nothing (the comparison is exact).
  ClearTrace();
  port.SetPortName(pty.SlavePath());
  EXPECT_EQ(Trace(), "");
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortTest, FailuresCountAsNothingAndAreTraced) {
  const std::string missing = trace.File("no-such-port");
  port.SetPortName(missing);
  port.SetOpen(true);
  EXPECT_FALSE(port.IsOpen());
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(port.WritePort(bytes, 3), 0);
  EXPECT_EQ(port.ReadPort(64), 0);
  const std::string log = Trace();
  EXPECT_NE(log.find("Connecting to " + missing + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Exception occurred in ComPort->Open()\n"), std::string::npos) << log;
  EXPECT_NE(log.find("An exception occurred while writing to the serial port.\n"),
            std::string::npos)
      << log;
}

TEST_F(SerialPortTest, TraceOffWritesNothing) {
  port.TraceOn = false;
  port.SetPortName(trace.File("no-such-port"));
  port.SetOpen(true);
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  port.SetBaudIndex(4);
  ASSERT_TRUE(port.IsOpen());
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(port.WritePort(bytes, 3), 3);
  port.SetOpen(false);
  EXPECT_FALSE(std::filesystem::exists(trace.File("TOLALog.txt")));
}

TEST_F(SerialPortTest, ReadsAndWritesWithTheCountsActuallyMoved) {
  Received received;
  port.SetOnReceive(received.Closure());
  port.TraceOn = false;
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  port.Start();

  std::string sent;
  for (int i = 0; i < 1000; ++i) sent += static_cast<char>(i * 7);
  pty.Send(sent);
  ASSERT_TRUE(WaitFor([&] { return received.Size() >= sent.size(); }));
  {
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.end()), sent);
    for (int count : received.counts) {
      EXPECT_GE(count, 1);
      EXPECT_LE(count, TSerialPort::kReceiveBufferSize);
    }
  }

  const std::vector<uint8_t> out(300, 0x5A);
  EXPECT_EQ(port.WritePort(out.data(), static_cast<int>(out.size())), 300);
  EXPECT_EQ(pty.Receive(300), std::string(300, 0x5A));
}

// Opens, closes and rate changes from another thread while bytes stream in: reads never touch a
// port being replaced (the sanitizers watch), and what arrives after the last reopen is delivered.
TEST_F(SerialPortTest, ReconfigurationWhileReadingKeepsDelivering) {
  Received received;
  port.SetOnReceive(received.Closure());
  port.TraceOn = false;
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  port.Start();

  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) {
      pty.Send(std::string(32, 'x'));
      std::this_thread::sleep_for(200us);
    }
  });
  for (int round = 0; round < 200; ++round) {
    port.SetBaudIndex(static_cast<uint8_t>(round % 5));
    if (round % 7 == 0) {
      port.SetOpen(false);
      port.SetOpen(true);
    }
  }
  stop = true;
  device.join();
  ASSERT_TRUE(port.IsOpen());

  const size_t before = received.Size();
  pty.Send("end-marker");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(received.mutex);
    const std::string tail(received.bytes.end() - std::min<size_t>(received.bytes.size(), 10),
                           received.bytes.end());
    return tail == "end-marker";
  }));
  EXPECT_GT(received.Size(), before);
}

// An adapter that stopped reading: writes fill the terminal and then make no progress. Closing the
// port ends the stuck write at once; a write stuck for the stall limit closes the port itself.
TEST_F(SerialPortTest, StuckWriteEndsAtCloseAndAStallClosesThePort) {
  port.TraceOn = false;
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  port.Start();
  const std::vector<uint8_t> run(512, 0x33);
  std::atomic<int> writes{0};
  std::atomic<bool> writing{true};
  auto fill = [&] {
    while (port.WritePort(run.data(), static_cast<int>(run.size())) > 0) ++writes;
    writing = false;
  };

  std::thread writer(fill);
  // Stuck once no write has finished for a while.
  int seen = -1;
  while (seen != writes.load()) {
    seen = writes.load();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(writing);
  const auto closing = std::chrono::steady_clock::now();
  port.SetOpen(false);
  writer.join();
  // Not the rest of the 5 s stall limit; a loaded machine may be slow to run the writer again.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
  EXPECT_FALSE(port.IsOpen());

  // The terminal is still full: the next write moves nothing and the port closes by itself.
  port.SetOpen(true);
  ASSERT_TRUE(port.IsOpen());
  writing = true;
  writer = std::thread(fill);
  writer.join();
  EXPECT_FALSE(port.IsOpen());
}

// A device that hangs up (the adapter pulled) closes the port at once: the link sees it closed.
TEST_F(SerialPortTest, HangUpClosesThePort) {
  port.TraceOn = false;
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  std::atomic<int> faults{0};
  port.OnFaultClosed = [&] { ++faults; };  // the link tells its user at once through this
  port.Start();
  ASSERT_TRUE(port.IsOpen());
  pty.Unplug();
  EXPECT_TRUE(WaitFor([&] { return !port.IsOpen(); }));
  EXPECT_TRUE(WaitFor([&] { return faults.load() == 1; }));
}

// Once SetOnReceive(null) returns, the old closure is not running and never runs again.
TEST_F(SerialPortTest, ClearedClosureIsNeverCalledAgain) {
  std::atomic<bool> inCall{false};
  std::atomic<bool> cleared{false};
  std::atomic<bool> calledAfterClear{false};
  std::atomic<int> calls{0};
  port.SetOnReceive([&](const uint8_t*, int) {
    inCall = true;
    if (cleared) calledAfterClear = true;
    ++calls;
    std::this_thread::sleep_for(1ms);  // widens the window a racing clear would hit
    inCall = false;
  });
  port.TraceOn = false;
  port.SetPortName(pty.SlavePath());
  port.SetOpen(true);
  port.Start();
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) {
      pty.Send("abc");
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return calls > 5; }));
  port.SetOnReceive(nullptr);
  cleared = true;
  EXPECT_FALSE(inCall);
  std::this_thread::sleep_for(20ms);
  stop = true;
  device.join();
  EXPECT_FALSE(calledAfterClear);
}

}  // namespace
}  // namespace tola
