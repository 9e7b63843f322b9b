// Packet splitting by start and stop strings, size and handlers; the packet's link on a port; the
// port as a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/ComDataPacket.h"
#include "serial/ComStream.h"
#include "serial/Cport.h"

namespace tola {
namespace {

struct Recorder {
  std::vector<std::string> packets;
  std::vector<std::string> discarded;
  void Attach(TComDataPacket& packet) {
    packet.OnPacket = [this](TComDataPacket&, const std::string& s) { packets.push_back(s); };
    packet.OnDiscard = [this](TComDataPacket&, const std::string& s) { discarded.push_back(s); };
  }
};

struct SplitCase {
  const char* name;
  std::string start, stop;
  int32_t size;
  bool include, caseInsensitive;
  std::vector<std::string> chunks;
  std::vector<std::string> packets, discarded;
  std::string pending;
};

TEST(ComDataPacketTest, SplitsAsConfigured) {
  const SplitCase cases[] = {
      {"no stop: every chunk whole",
       "<",
       "",
       0,
       false,
       false,
       {"ab<c", "d"},
       {"ab<c", "d"},
       {},
       ""},
      {"size 4", "", "", 4, false, false, {"0123456789"}, {"0123", "4567"}, {}, "89"},
      {"start and stop", "<", ">", 0, false, false, {"xx<ab>y<c"}, {"ab"}, {"xx", "y"}, "<c"},
      {"start and stop kept", "<", ">", 0, true, false, {"xx<ab>"}, {"<ab>"}, {"xx"}, ""},
      {"split across chunks", "<", ">", 0, false, false, {"<a", "b", ">"}, {"ab"}, {}, ""},
      {"case-insensitive start",
       "STX",
       "ETX",
       0,
       false,
       true,
       {"--stxDataetx"},
       {"Data"},
       {"--"},
       ""},
      {"case-sensitive misses",
       "STX",
       "ETX",
       0,
       false,
       false,
       {"stxDataetx"},
       {},
       {},
       "stxDataetx"},
      {"stop only", "", ";", 0, false, false, {"a;bb;c"}, {"a", "bb"}, {}, "c"},
      {"stop not searched inside start", "ab", "b", 0, true, false, {"abxb"}, {"abxb"}, {}, ""},
      {"several in one chunk", "[", "]", 0, false, false, {"[1][2]x[3"}, {"1", "2"}, {"x"}, "[3"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TComDataPacket packet;
    Recorder seen;
    seen.Attach(packet);
    packet.SetStartString(c.start);
    packet.SetStopString(c.stop);
    packet.SetSize(c.size);
    packet.IncludeStrings = c.include;
    packet.SetCaseInsensitive(c.caseInsensitive);
    for (const std::string& chunk : c.chunks) packet.AddData(chunk);
    EXPECT_EQ(seen.packets, c.packets);
    EXPECT_EQ(seen.discarded, c.discarded);
    EXPECT_EQ(packet.Pending(), c.pending);
  }
}

// A megabyte in one chunk with one-byte packets: a loop, not a call per packet on the stack, and
// no byte moved per packet (this would take minutes otherwise).
TEST(ComDataPacketTest, OneMegabyteOfOneBytePackets) {
  TComDataPacket packet;
  packet.SetSize(1);
  size_t count = 0;
  size_t bytes = 0;
  packet.OnPacket = [&](TComDataPacket&, const std::string& s) {
    ++count;
    bytes += s.size();
  };
  packet.AddData(std::string(1 << 20, 'x'));
  EXPECT_EQ(count, size_t{1} << 20);
  EXPECT_EQ(bytes, size_t{1} << 20);
  EXPECT_TRUE(packet.Pending().empty());
}

TEST(ComDataPacketTest, PendingTextAtTheLimitIsDiscardedWhole) {
  TComDataPacket packet;
  Recorder seen;
  seen.Attach(packet);
  packet.SetStopString(">");
  packet.MaxBufferSize = 8;
  packet.AddData("1234567");
  EXPECT_TRUE(seen.discarded.empty());
  packet.AddData("8");
  ASSERT_EQ(seen.discarded, std::vector<std::string>{"12345678"});
  packet.AddData("ab>");
  EXPECT_EQ(seen.packets, std::vector<std::string>{"ab"});
}

// The limit holds even when the packet handler raises: the text still goes to OnDiscard, and the
// handler's exception reaches the caller, also when OnDiscard raises too.
TEST(ComDataPacketTest, LimitHoldsWhenAHandlerRaises) {
  TComDataPacket packet;
  std::vector<std::string> discarded;
  packet.SetStopString(">");
  packet.MaxBufferSize = 4;
  packet.OnPacket = [](TComDataPacket&, const std::string&) { throw std::runtime_error("no"); };
  packet.OnDiscard = [&](TComDataPacket&, const std::string& s) { discarded.push_back(s); };
  EXPECT_THROW(packet.AddData("a>bcdefg"), std::runtime_error);
  EXPECT_TRUE(packet.Pending().empty());
  EXPECT_EQ(discarded, std::vector<std::string>{"bcdefg"});

  packet.OnDiscard = [](TComDataPacket&, const std::string&) { throw std::logic_error("also"); };
  EXPECT_THROW(packet.AddData("a>bcdefg"), std::runtime_error);
  EXPECT_TRUE(packet.Pending().empty());
}

// Handlers find start and end themselves; positions past the text count as its end.
TEST(ComDataPacketTest, CustomHandlersAndClampedPositions) {
  TComDataPacket packet;
  Recorder seen;
  seen.Attach(packet);
  packet.OnCustomStart = [](TComDataPacket&, std::string_view s, int32_t& pos) {
    const size_t at = s.find('#');
    if (at != std::string_view::npos) pos = static_cast<int32_t>(at) + 1;
  };
  packet.OnCustomStop = [](TComDataPacket&, std::string_view s, int32_t& pos) {
    if (s.size() >= 3) pos = 3;
  };
  packet.AddData("zz#ab#cd");
  EXPECT_EQ(seen.discarded, std::vector<std::string>{"zz"});
  EXPECT_EQ(seen.packets, (std::vector<std::string>{"#ab", "#cd"}));

  TComDataPacket wild;
  Recorder wildSeen;
  wildSeen.Attach(wild);
  wild.OnCustomStart = [](TComDataPacket&, std::string_view, int32_t& pos) { pos = 1000; };
  wild.OnCustomStop = [](TComDataPacket&, std::string_view, int32_t& pos) { pos = 1000; };
  wild.AddData("abc");
  EXPECT_EQ(wildSeen.discarded, std::vector<std::string>{"abc"});
  EXPECT_TRUE(wildSeen.packets.empty());
}

TEST(ComDataPacketTest, ChangingTheStringsDiscardsThePendingText) {
  TComDataPacket packet;
  Recorder seen;
  seen.Attach(packet);
  packet.SetStopString(">");
  packet.AddData("abc");
  packet.SetStopString(">");  // the same: nothing happens
  EXPECT_TRUE(seen.discarded.empty());
  packet.SetStartString("<");
  EXPECT_EQ(seen.discarded, std::vector<std::string>{"abc"});
}

// The packet's link carries OnRxBuf, so the port reads itself and refuses TriggersOnRxChar.
TEST(ComDataPacketTest, LinkOnAPort) {
  TComPort port;
  {
    TComDataPacket packet;
    packet.SetComPort(&port);
    EXPECT_TRUE(port.HasLink());
    try {
      port.SetTriggersOnRxChar(false);
      FAIL() << "accepted";
    } catch (const EComPort& e) {
      EXPECT_EQ(e.Code(), 22);
    }
    packet.SetComPort(&port);  // the same port: no second registration
  }
  EXPECT_FALSE(port.HasLink());
  port.SetTriggersOnRxChar(false);
}

// A packet that outlives its port is let go by the port's destruction, so its own destruction never
// reaches back into the freed port.
TEST(ComDataPacketTest, OutlivesItsPort) {
  TComDataPacket packet;
  auto port = std::make_unique<TComPort>();
  packet.SetComPort(port.get());
  port.reset();
  EXPECT_EQ(packet.ComPort(), nullptr);

  auto next = std::make_unique<TComPort>();
  packet.SetComPort(next.get());  // a later port is followed as the first was
  EXPECT_TRUE(next->HasLink());
  packet.SetComPort(nullptr);
  EXPECT_FALSE(next->HasLink());
  next.reset();  // no notice left behind for a packet that let go
}

// A link's owner frees it right after unregistering: a call under way on another thread must have
// left it by then.
TEST(ComLinkTest, UnregisterWaitsForACallOnAnotherThread) {
  struct RingingPort : TComPort {
    using TCustomComPort::NotifyLink;
  } port;
  TComLink link;
  std::atomic<bool> inside{false}, release{false}, finished{false}, finishedAtReturn{false};
  link.OnRing = [&](TCustomComPort&) {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  };
  port.RegisterLink(&link);
  std::thread ringer([&] { port.NotifyLink(leRing); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread owner([&] {
    port.UnRegisterLink(&link);
    finishedAtReturn = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a chance to wait, not a bound
  release = true;
  owner.join();
  ringer.join();
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_FALSE(port.HasLink());
}

TEST(ComStreamTest, HasNoPositionAndFailsOnAClosedPort) {
  TComPort port;
  TComStream stream(port);
  EXPECT_EQ(stream.Seek(100, soBeginning), 0);
  EXPECT_EQ(stream.Seek(-5, soEnd), 0);
  char byte = 0;
  try {
    stream.Read(&byte, 1);
    FAIL() << "read a closed port";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Code(), 3);
  }
  try {
    stream.Write(&byte, 1);
    FAIL() << "wrote a closed port";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Code(), 2);
  }
}

}  // namespace
}  // namespace tola
