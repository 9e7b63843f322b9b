// The serial port on a pseudo-terminal, without its event thread: opening, input and output,
// asynchronous operations, line settings as the kernel holds them, failures and the error table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "serial/Cport.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

// A port on the fixture's terminal, with no event thread (as the server's port thread uses it).
class ComPortTest : public ::testing::Test {
 protected:
  // Each port in this file has Events emptied before it opens, matching the fixture's port. The
  // default set is 0x3FF (see ComSettings), so this assignment is what leaves it empty. The port
  // starts on the pseudo-terminal's slave path, so a test only has to call Open.
  void SetUp() override {
    port.SetPort(pty.SlavePath());
    port.Events = TComEvents{};
  }
  // Reads the line straight from the slave descriptor through tcgetattr, so checks see what the
  // kernel holds rather than the port's own fields. If the call fails, the value-initialized
  // struct comes back all zero.
  termios Line() const {
    termios settings{};
    tcgetattr(pty.SlaveFd(), &settings);
    return settings;
  }
  // Waits until the port holds `count` received bytes.
  bool Arrived(int32_t count) {
    // Polls through test::Eventually because bytes sent from the master side reach the port's
    // input queue some time later. The result feeds ASSERT_TRUE, so bytes that never arrive fail
    // the test instead of being read as zero.
    return test::Eventually([&] { return port.InputCount() >= count; });
  }
  // Declared before port, so the terminal is built first and destroyed after the port that has it
  // open.
  test::Pty pty;
  TComPort port;
};

// Runs `call`, expecting an EComPort with `code` and `winCode`.
void ExpectComError(const std::function<void()>& call, int32_t code, int32_t winCode) {
  // Only EComPort is caught, so any other exception escapes and fails the test by itself. A call
  // that returns normally is reported through ADD_FAILURE, so the remaining checks still run.
  try {
    call();
    ADD_FAILURE() << "no EComPort, expected code " << code;
  } catch (const EComPort& error) {
    EXPECT_EQ(error.Code(), code) << error.what();
    EXPECT_EQ(error.WinCode(), winCode) << error.what();
  }
}

// The second Open and the second Close in each round must not fire their hooks again. After two
// rounds each counter is therefore 2, not 4.
TEST_F(ComPortTest, OpensAndClosesTwiceAndOpeningOrClosingAgainDoesNothing) {
  int opened = 0, closed = 0;
  port.OnAfterOpen = [&](TCustomComPort&) { ++opened; };
  port.OnAfterClose = [&](TCustomComPort&) { ++closed; };
  for (int round = 0; round < 2; ++round) {
    port.Open();
    port.Open();
    EXPECT_TRUE(port.Connected());
    port.Close();
    port.Close();
    EXPECT_FALSE(port.Connected());
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(closed, 2);
}

// While the first port holds the terminal, a second object on the same path fails with
// kComOpenFailed and errno EBUSY. That same object opens normally once the first has closed, so a
// failed Open leaves it usable.
TEST_F(ComPortTest, OpenIsExclusiveUntilClosed) {
  port.Open();
  TComPort second;
  second.SetPort(pty.SlavePath());
  second.Events = TComEvents{};
  ExpectComError([&] { second.Open(); }, kComOpenFailed, EBUSY);
  EXPECT_FALSE(second.Connected());
  port.Close();
  second.Open();
  EXPECT_TRUE(second.Connected());
}

// No fixture is needed. /dev/null and a regular temporary file exist but are not terminals, so
// they give ENOTTY. A missing path and the empty string cannot be opened at all, so they give
// ENOENT.
TEST(ComPortOpen, PathsThatAreNoSerialDeviceFailWithCodeOne) {
  char file[] = "/tmp/serial-not-a-tty-XXXXXX";
  // mkstemp replaces the six X characters in place, so file holds the real name afterwards. The
  // descriptor is closed at once because only the path is used.
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  const struct {
    std::string path;
    int32_t winCode;
  } cases[] = {
      {"/dev/null", ENOTTY}, {file, ENOTTY}, {"/dev/no-such-serial-device", ENOENT}, {"", ENOENT}};
  for (const auto& item : cases) {
    // The loop body is identical for every case, so the trace adds the path to tell failures
    // apart.
    SCOPED_TRACE(item.path);
    TComPort port;
    port.SetPort(item.path);
    port.Events = TComEvents{};
    ExpectComError([&] { port.Open(); }, kComOpenFailed, item.winCode);
    EXPECT_FALSE(port.Connected());
  }
  unlink(file);
}

TEST_F(ComPortTest, ReadsAndWritesBothWays) {
  port.Open();
  EXPECT_EQ(port.Write("hello", 5), 5);
  // The explicit length 3 keeps the leading NUL; built from the literal alone, the string would be
  // empty. The pty then receives all 8 bytes unchanged.
  EXPECT_EQ(port.WriteStr(std::string("\0\x7e\xff", 3)), 3);
  EXPECT_EQ(pty.Receive(8), std::string("hello\0\x7e\xff", 8));

  // With the default time-outs a read returns at once with what has arrived.
  char buffer[16];
  // Nothing has been sent yet, so the read returns 0 instead of blocking.
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  pty.Send(std::string("abc\0def", 7));
  // Waits for all 7 bytes before reading, so the counts below do not depend on timing.
  ASSERT_TRUE(Arrived(7));
  EXPECT_EQ(port.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // ReadStr replaces whatever the string held. Of the 7 bytes sent, 2 were already read, so
  // "stale" becomes the 5 remaining bytes: c, NUL, d, e, f.
  std::string text = "stale";
  EXPECT_EQ(port.ReadStr(text, 16), 5);
  EXPECT_EQ(text, std::string("c\0def", 5));

  // Empty requests are accepted. Writing an empty string returns 0, and a zero-length ReadStr
  // returns 0 and still clears its target.
  EXPECT_EQ(port.WriteStr(""), 0);
  EXPECT_EQ(port.ReadStr(text, 0), 0);
  EXPECT_EQ(text, "");
}

// A ReadInterval of 0 with a large total constant makes Read wait until all 5 bytes are there,
// even though they arrive as two sends of 2 and 3 bytes.
TEST_F(ComPortTest, ReadWithATotalTimeOutWaitsForAllItsBytes) {
  TComTimeouts timeouts;
  timeouts.SetReadInterval(0);
  timeouts.SetReadTotalConstant(600'000);  // a guard: the bytes end the read long before
  port.SetTimeouts(timeouts);
  port.Open();
  // The sending thread may run before or after Read starts waiting; either order must give 12345.
  // Joining before the test returns keeps the thread from outliving pty.
  std::thread device([&] {
    pty.Send("12");
    pty.Send("345");
  });
  char buffer[5];
  EXPECT_EQ(port.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "12345");
  device.join();
}

TEST_F(ComPortTest, AsynchronousReadCompletesWhenBytesCome) {
  TComTimeouts timeouts;
  timeouts.SetReadInterval(0);
  port.SetTimeouts(timeouts);  // no time-out at all: the read waits for its 3 bytes
  port.Open();
  PAsync record;
  InitAsync(record);
  EXPECT_EQ(port.WaitForAsync(record.get()), 0) << "a record never started is complete";
  char buffer[3];
  // ReadAsync returns 0 at once because nothing has arrived yet. The byte count, here 3, comes
  // later from WaitForAsync.
  EXPECT_EQ(port.ReadAsync(buffer, 3, record.get()), 0);
  EXPECT_FALSE(port.IsAsyncCompleted(record.get()));
  pty.Send("xyz");
  EXPECT_EQ(port.WaitForAsync(record.get()), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  EXPECT_TRUE(port.IsAsyncCompleted(record.get()));
  // After DoneAsync the handle is null. Null records are refused with kComInvalidAsync and WinCode
  // -1, the value an error built from a code alone carries (see the table test).
  DoneAsync(record);
  EXPECT_EQ(record, nullptr);

  ExpectComError([&] { port.ReadAsync(buffer, 1, nullptr); }, kComInvalidAsync, -1);
  ExpectComError([&] { port.WaitForAsync(nullptr); }, kComInvalidAsync, -1);
  ExpectComError([&] { port.IsAsyncCompleted(nullptr); }, kComInvalidAsync, -1);
}

// A read that waits without limit is ended by AbortAllAsync or Close from another thread.
TEST_F(ComPortTest, AbortAndCloseEndAWaitingRead) {
  TComTimeouts timeouts;
  timeouts.SetReadInterval(0);
  port.SetTimeouts(timeouts);
  // Both enders are tried in turn on a freshly opened port. Because Close is one of them, the
  // port.Close at the end of each round runs on a port that is already closed.
  const std::function<void()> enders[] = {[&] { port.AbortAllAsync(); }, [&] { port.Close(); }};
  for (const auto& end : enders) {
    port.Open();
    std::atomic<int32_t> code{0};
    std::atomic<bool> started{false};
    std::thread reader([&] {
      char buffer[4];
      try {
        // started only shows that the thread is running, not that Read is already blocked. That is
        // why end() is repeated below.
        started = true;
        port.Read(buffer, sizeof buffer);
      } catch (const EComPort& error) {
        code = error.Code();
      }
    });
    ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
    // The reader may not be waiting yet: keep ending until it has given up.
    ASSERT_TRUE(test::Eventually([&] {
      // end() may run several times before the reader gives up. The loop relies on AbortAllAsync
      // and Close not throwing when repeated.
      end();
      return code != 0;
    }));
    reader.join();
    // Either ender surfaces to the reader as kComReadFailed, the same code as any other read
    // failure.
    EXPECT_EQ(code, kComReadFailed);
    port.Close();
  }
}

// Without Open there is no valid descriptor, so every call fails with errno EBADF. The code, not
// the errno, tells which operation failed.
TEST_F(ComPortTest, ClosedPortRefusesInputAndOutput) {
  char buffer[1] = {0};
  ExpectComError([&] { port.Read(buffer, 1); }, kComReadFailed, EBADF);
  ExpectComError([&] { port.Write(buffer, 1); }, kComWriteFailed, EBADF);
  ExpectComError([&] { port.InputCount(); }, kComStatusFailed, EBADF);
  ExpectComError([&] { port.ClearBuffer(true, true); }, kComPurgeFailed, EBADF);
}

// After Unplug, reads and writes fail with EIO, yet Close still fires its hook exactly once and
// leaves the port disconnected.
TEST_F(ComPortTest, UnpluggedDeviceFailsItsReadsAndStillCloses) {
  int closes = 0;
  port.OnAfterClose = [&](TCustomComPort&) { ++closes; };
  port.Open();
  pty.Unplug();
  char buffer[4];
  ExpectComError([&] { port.Read(buffer, 4); }, kComReadFailed, EIO);
  ExpectComError([&] { port.Write("x", 1); }, kComWriteFailed, EIO);
  port.Close();
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(closes, 1);
}

// A pseudo-terminal has no modem lines. Signals is empty, and DTR, RTS and break changes raise no
// line errors. cts starts true, so the final check proves OnCTSChange was called with false.
TEST_F(ComPortTest, DeviceWithoutModemLinesShowsThemOff) {
  port.Open();
  bool cts = true;
  port.OnCTSChange = [&](TCustomComPort&, bool on) { cts = on; };
  EXPECT_TRUE(port.Signals().Empty());
  port.SetDTR(true);
  port.SetRTS(false);
  port.SetBreak(true);
  port.SetBreak(false);
  EXPECT_TRUE(port.LastErrors().Empty());
  port.Close();
  EXPECT_FALSE(cts);
}

// --- Line settings -----------------------------------------------------------------------------

struct LineCase {
  // name labels the case in SCOPED_TRACE. set changes port properties. holds checks the termios
  // read back and the pty's output rate; for rates without a termios constant, that rate is the
  // only evidence.
  const char* name;
  std::function<void(TCustomComPort&)> set;
  std::function<bool(const termios&, int32_t rate)> holds;
};

const LineCase kLineCases[] = {
    {"defaults: 9600 8N1, raw, no flow control", [](TCustomComPort&) {},
     [](const termios& t, int32_t rate) {
       // CLOCAL must be set, and canonical mode, echo and output processing cleared. Canonical
       // mode would hold bytes back until a line ends, and echo would send received bytes back to
       // the device.
       return rate == 9600 && cfgetospeed(&t) == B9600 &&
              (t.c_cflag & (PARODD | CMSPAR | CSTOPB | CRTSCTS)) == 0 &&
              (t.c_cflag & CLOCAL) != 0 && (t.c_iflag & (IXON | IXOFF | INPCK)) == 0 &&
              (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_oflag & OPOST) == 0;
     }},
    {"br115200", [](TCustomComPort& p) { p.SetBaudRate(br115200); },
     [](const termios& t, int32_t rate) { return rate == 115200 && cfgetospeed(&t) == B115200; }},
    {"br14400 has no termios constant", [](TCustomComPort& p) { p.SetBaudRate(br14400); },
     [](const termios&, int32_t rate) { return rate == 14400; }},
    {"brCustom takes CustomBaudRate",
     [](TCustomComPort& p) {
       // The custom value is stored first, so it is already in place when brCustom is selected.
       // The next case shows the same value has no effect under a named rate.
       p.SetCustomBaudRate(250000);
       p.SetBaudRate(brCustom);
     },
     [](const termios&, int32_t rate) { return rate == 250000; }},
    {"CustomBaudRate is ignored for a named rate",
     [](TCustomComPort& p) {
       p.SetCustomBaudRate(250000);
       p.SetBaudRate(br19200);
     },
     [](const termios&, int32_t rate) { return rate == 19200; }},
    {"dbFive with 1.5 stop bits",
     [](TCustomComPort& p) {
       // Termios has no flag for 1.5 stop bits, so with five data bits this case shows up as
       // CSTOPB, the same flag as two stop bits.
       p.SetDataBits(dbFive);
       p.SetStopBits(sbOne5StopBits);
     },
     [](const termios& t, int32_t) { return (t.c_cflag & CSTOPB) != 0; }},
    {"sbTwoStopBits", [](TCustomComPort& p) { p.SetStopBits(sbTwoStopBits); },
     [](const termios& t, int32_t) { return (t.c_cflag & CSTOPB) != 0; }},
    {"prOdd", [](TCustomComPort& p) { p.Parity().SetBits(prOdd); },
     [](const termios& t, int32_t) { return (t.c_cflag & (PARODD | CMSPAR)) == PARODD; }},
    {"prMark", [](TCustomComPort& p) { p.Parity().SetBits(prMark); },
     [](const termios& t, int32_t) {
       // Mark parity is CMSPAR together with PARODD, and space parity is CMSPAR alone. Only these
       // two bits are compared because the pty clears PARENB.
       return (t.c_cflag & (PARODD | CMSPAR)) == (PARODD | CMSPAR);
     }},
    {"prSpace", [](TCustomComPort& p) { p.Parity().SetBits(prSpace); },
     [](const termios& t, int32_t) { return (t.c_cflag & (PARODD | CMSPAR)) == CMSPAR; }},
    {"Parity.Check", [](TCustomComPort& p) { p.Parity().SetCheck(true); },
     [](const termios& t, int32_t) { return (t.c_iflag & INPCK) != 0; }},
    {"fcSoftware", [](TCustomComPort& p) { p.FlowControl().SetFlowControl(fcSoftware); },
     [](const termios& t, int32_t) {
       // 17 and 19 are the ASCII XON and XOFF control characters (DC1 and DC3). Software flow
       // control must also leave CRTSCTS off.
       return (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF) && (t.c_cflag & CRTSCTS) == 0 &&
              t.c_cc[VSTART] == 17 && t.c_cc[VSTOP] == 19;
     }},
    {"fcHardware", [](TCustomComPort& p) { p.FlowControl().SetFlowControl(fcHardware); },
     [](const termios& t, int32_t) {
       // Hardware and software flow control exclude each other here: CRTSCTS is on while IXON and
       // IXOFF are off.
       return (t.c_cflag & CRTSCTS) != 0 && (t.c_iflag & (IXON | IXOFF)) == 0;
     }},
    {"XON/XOFF characters",
     [](TCustomComPort& p) {
       p.FlowControl().SetXonChar('A');
       p.FlowControl().SetXoffChar('B');
     },
     [](const termios& t, int32_t) { return t.c_cc[VSTART] == 'A' && t.c_cc[VSTOP] == 'B'; }},
};

// Each setting reaches the terminal both when set before Open and when changed while open. A
// pseudo-terminal always keeps 8 data bits and clears PARENB, so those two are checked on the
// mapping itself (SerialTermiosTests) and the parity cases here by the bits it keeps.
TEST_F(ComPortTest, SettingsReachTheTerminal) {
  // Each case runs twice, once on a port configured before Open and once on a port changed while
  // open.
  for (const LineCase& item : kLineCases) {
    SCOPED_TRACE(item.name);
    {
      // This port's scope ends before 'during' opens. Its destruction has to release the terminal,
      // or the exclusive open would refuse the second port with EBUSY.
      TComPort before;
      before.SetPort(pty.SlavePath());
      before.Events = TComEvents{};
      item.set(before);
      before.Open();
      EXPECT_TRUE(item.holds(Line(), pty.OutputRate()));
    }
    TComPort during;
    during.SetPort(pty.SlavePath());
    during.Events = TComEvents{};
    during.SetStopBits(sbTwoStopBits);  // unlike most cases, so each case must change the line
    during.SetDataBits(dbSix);
    during.Open();
    // Returning to one stop bit and eight data bits while open means even the defaults case, whose
    // set does nothing, checks that changes reach an open device.
    during.SetStopBits(sbOneStopBit);
    during.SetDataBits(dbEight);
    item.set(during);
    EXPECT_TRUE(item.holds(Line(), pty.OutputRate()));
  }
}

// With a custom rate of zero, Open fails with kComSetStateFailed and EINVAL, and the port stays
// closed. Once the port is open, a negative rate throws but the port stays connected.
TEST_F(ComPortTest, NonPositiveRatesAreRefusedWithCodeSeven) {
  port.SetBaudRate(brCustom);
  port.SetCustomBaudRate(0);
  ExpectComError([&] { port.Open(); }, kComSetStateFailed, EINVAL);
  EXPECT_FALSE(port.Connected());

  // A valid rate lets the same object open normally after its failed Open.
  port.SetCustomBaudRate(57600);
  port.Open();
  ExpectComError([&] { port.SetCustomBaudRate(-9600); }, kComSetStateFailed, EINVAL);
  EXPECT_TRUE(port.Connected());
  EXPECT_EQ(port.CustomBaudRate(), -9600) << "the refused value stays stored";
  EXPECT_EQ(pty.OutputRate(), 57600) << "the device keeps its previous rate";
}

// Counts how often the settings reach the device.
class CountingPort : public TComPort {
 public:
  // Counts only the calls made while connected. The base call still runs, so the line really
  // changes and OutputRate can be checked.
  void ApplyDCB() override {
    if (Connected()) ++applied;
    TComPort::ApplyDCB();
  }
  int applied = 0;
};

// Two BeginUpdate calls nest into one batch, and only the outer EndUpdate applies it. applied is
// reset after Open so the count covers only this batch.
TEST_F(ComPortTest, UpdatesAreBatchedUntilTheLastEndUpdate) {
  CountingPort counted;
  counted.SetPort(pty.SlavePath());
  counted.Events = TComEvents{};
  counted.Open();
  counted.applied = 0;
  counted.BeginUpdate();
  counted.BeginUpdate();
  counted.SetBaudRate(br57600);
  counted.Parity().SetBits(prEven);
  counted.EndUpdate();
  EXPECT_EQ(pty.OutputRate(), 9600) << "nothing applied before the last EndUpdate";
  counted.EndUpdate();
  EXPECT_EQ(pty.OutputRate(), 57600);
  counted.EndUpdate();  // unbalanced: nothing
  // Each setter still enters ApplyDCB inside the batch, yet the rate stays 9600 until the last
  // EndUpdate, so the base ApplyDCB holds the batch back. That last EndUpdate adds the third call.
  // The extra EndUpdate and the equal-value setter add none.
  EXPECT_EQ(counted.applied, 3) << "two setters inside the batch, one application after it";
  counted.SetBaudRate(br57600);  // equal value: nothing
  EXPECT_EQ(counted.applied, 3);
}

// SetPort compares names. The same path leaves the open port alone. A different path reopens the
// port on it, so OnAfterOpen fires again and writes go to the new terminal.
TEST_F(ComPortTest, NewPortNameReopensAndTheSameNameDoesNot) {
  int opens = 0;
  port.OnAfterOpen = [&](TCustomComPort&) { ++opens; };
  port.Open();
  port.SetPort(pty.SlavePath());
  EXPECT_EQ(opens, 1);
  test::Pty other;
  port.SetPort(other.SlavePath());
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(port.Connected());
  port.WriteStr("moved");
  EXPECT_EQ(other.Receive(5), "moved");
}

// While the port is connected, SyncMethod and the event thread priority are refused with
// kComChangeWhileOpen (14). Setting SyncMethod to its current value is allowed, and after Close
// the change is accepted.
TEST_F(ComPortTest, PropertiesFixedWhileOpenAreRefusedWithCodeFourteen) {
  port.Open();
  EXPECT_NO_THROW(port.SetSyncMethod(smThreadSync));  // the current value
  try {
    port.SetSyncMethod(smNone);
    ADD_FAILURE() << "no EComPort";
  } catch (const EComPort& error) {
    // This text has no error-number suffix because the error carries WinCode -1; compare the
    // ENOENT case in the table test.
    EXPECT_STREQ(error.what(), "Cannot set property while connected");
    EXPECT_EQ(error.WinCode(), -1);
  }
  EXPECT_EQ(port.SyncMethod(), smThreadSync);
  ExpectComError([&] { port.SetEventThreadPriority(6); }, kComChangeWhileOpen, -1);
  port.Close();
  port.SetSyncMethod(smNone);
  EXPECT_EQ(port.SyncMethod(), smNone);
}

// The log records hook calls in order: connection on, CTS reported off, transmit on, the written
// bytes, CTS off again, and connection off.
TEST_F(ComPortTest, LinksRegisterOnceAndReceiveOpenCloseAndWrites) {
  TComLink link;
  std::string log;
  link.OnConn = [&](TCustomComPort&, bool on) { log += on ? "conn+ " : "conn- "; };
  link.OnTx = [&](TCustomComPort&, bool on) { log += on ? "tx+ " : "tx- "; };
  link.OnTxBuf = [&](TCustomComPort&, const uint8_t* bytes, int32_t count) {
    log += "sent:" + std::string(reinterpret_cast<const char*>(bytes), count) + " ";
  };
  link.OnCTSChange = [&](TCustomComPort&, bool on) { log += on ? "cts+ " : "cts- "; };
  port.RegisterLink(&link);
  // Registering the same link twice is refused with kComLinkRegistration. Unregistering a link
  // that is not registered fails the same way at the end.
  ExpectComError([&] { port.RegisterLink(&link); }, kComLinkRegistration, -1);
  port.Open();
  port.WriteStr("ab");
  port.Close();
  EXPECT_EQ(log, "conn+ cts- tx+ sent:ab cts- conn- ");

  // No registered link has OnRxBuf yet, so the change is accepted. Once the link is registered
  // again with OnRxBuf set, SetTriggersOnRxChar(true) is refused with kComHasRxBufLink and the
  // flag stays false.
  port.SetTriggersOnRxChar(false);  // allowed: no link reads yet
  link.OnRxBuf = [](TCustomComPort&, const uint8_t*, int32_t) {};
  port.UnRegisterLink(&link);
  port.RegisterLink(&link);
  ExpectComError([&] { port.SetTriggersOnRxChar(true); }, kComHasRxBufLink, -1);
  EXPECT_FALSE(port.TriggersOnRxChar());
  port.UnRegisterLink(&link);
  ExpectComError([&] { port.UnRegisterLink(&link); }, kComLinkRegistration, -1);
}

// --- Settings objects ------------------------------------------------------------------------

TEST(ComSettings, DefaultsAndDerivedFlowControl) {
  // A fresh port holds 9600 8N1 on COM1 with thread synchronisation and the low ten event bits set
  // (0x3FF). Its time-outs are ReadInterval -1, WriteTotalMultiplier 100 and WriteTotalConstant
  // 1000.
  TComPort port;
  EXPECT_EQ(port.BaudRate(), br9600);
  EXPECT_EQ(port.CustomBaudRate(), 9600);
  EXPECT_EQ(port.Port(), "COM1");
  EXPECT_EQ(port.DataBits(), dbEight);
  EXPECT_EQ(port.StopBits(), sbOneStopBit);
  EXPECT_EQ(port.SyncMethod(), smThreadSync);
  EXPECT_EQ(port.Events.Bits(), 0x3FF);
  EXPECT_EQ(port.Timeouts().ReadInterval(), -1);
  EXPECT_EQ(port.Timeouts().WriteTotalMultiplier(), 100);
  EXPECT_EQ(port.Timeouts().WriteTotalConstant(), 1000);
  EXPECT_EQ(port.FlowControl().FlowControl(), fcNone);

  TComBuffer& buffer = port.Buffer();
  // An input size of 1025 reads back as 1024, while an output size of 2048 is kept as given.
  buffer.SetInputSize(1025);
  buffer.SetOutputSize(2048);
  EXPECT_EQ(buffer.InputSize(), 1024);
  EXPECT_EQ(buffer.OutputSize(), 2048);

  TComFlowControl& flow = port.FlowControl();
  // FlowControl is derived from the individual fields. fcHardware and fcSoftware rewrite the
  // fields they cover but leave OutDSRFlow and ControlDTR as set here. An RTS setting that no
  // named mode uses makes it report fcCustom.
  flow.SetOutDSRFlow(true);
  flow.SetControlDTR(dtrHandshake);
  flow.SetFlowControl(fcHardware);
  EXPECT_EQ(flow.FlowControl(), fcHardware);
  flow.SetFlowControl(fcSoftware);
  EXPECT_EQ(flow.FlowControl(), fcSoftware);
  flow.SetFlowControl(fcNone);
  EXPECT_EQ(flow.FlowControl(), fcNone);
  EXPECT_TRUE(flow.OutDSRFlow()) << "the named modes leave DSR flow alone";
  EXPECT_EQ(flow.ControlDTR(), dtrHandshake);
  flow.SetControlRTS(rtsEnable);
  EXPECT_EQ(flow.FlowControl(), fcCustom);
  flow.SetFlowControl(fcCustom);
  EXPECT_EQ(flow.ControlRTS(), rtsEnable) << "fcCustom changes no field";

  // SetParity copies the bits and the replace character from source but not its owner, so the
  // port's parity still points back at this port.
  TComParity source;
  source.SetBits(prMark);
  source.SetReplaceChar('?');
  port.SetParity(source);
  EXPECT_EQ(port.Parity().Bits(), prMark);
  EXPECT_EQ(port.Parity().ReplaceChar(), '?');
  EXPECT_EQ(port.Parity().ComPort(), &port) << "a copy keeps its own port";
}

// This program links no windows of the component: asking for the setup dialog says so instead of
// showing nothing.
TEST(ComPortSetupDialog, WithoutTheWidgetsLibraryIsAClearError) {
  TComPort port;
  try {
    // The failure is a std::logic_error, not an EComPort. The check only looks for the library's
    // mention in the message.
    port.ShowSetupDialog();
    FAIL() << "returned";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("serial widgets library"), std::string::npos) << e.what();
  }
}

// Codes 1 to 23 index the table in order, so code n's text is kTexts[n-1]. An error built from a
// code alone has WinCode -1 and no suffix. One built with errno ENOENT, which is 2, appends "(win
// error code: 2)".
TEST(EComPortTable, TextsAndMessages) {
  const char* const kTexts[] = {"Unable to open com port",
                                "WriteFile function failed",
                                "ReadFile function failed",
                                "Invalid Async parameter",
                                "PurgeComm function failed",
                                "Unable to get async status",
                                "SetCommState function failed",
                                "SetCommTimeouts failed",
                                "SetupComm function failed",
                                "ClearCommError function failed",
                                "GetCommModemStatus function failed",
                                "EscapeCommFunction function failed",
                                "TransmitCommChar function failed",
                                "Cannot set property while connected",
                                "EnumPorts function failed",
                                "Failed to store settings",
                                "Failed to load settings",
                                "Link (un)registration failed",
                                "Cannot change led state if ComPort is selected",
                                "Cannot wait for event if event thread is created",
                                "WaitForEvent method failed",
                                "A component is linked to OnRxBuf event",
                                "Registry error"};
  for (int32_t code = 1; code <= 23; ++code) {
    EXPECT_STREQ(EComPort(code).what(), kTexts[code - 1]) << code;
    EXPECT_EQ(EComPort(code).WinCode(), -1);
  }
  const EComPort failed(kComOpenFailed, ENOENT);
  EXPECT_STREQ(failed.what(), "Unable to open com port (win error code: 2)");
  EXPECT_EQ(failed.WinCode(), ENOENT);
}

}  // namespace
}  // namespace tola
