// Connections of several applications share one adapter's buses: the real TOLAserver, started by
// libTOLA.so as an application starts it, finds adapter-sim on a pseudo-terminal with its
// loop-back on, so every frame the server sends comes back from the bus as another node's traffic.
// A connection whose filter passes a frame gets it twice: the server's copy of the sender's frame
// and the bus's. What one connection blocks never hides the bus from another; raw J1708 copies
// arrive; messages no bus can carry are refused by both libraries and reach no one. The adapter's
// filters and channels follow what the connections need now: a burst of filter commands, a channel
// switched on after the server was idle, or a killed application's filters cut no one off and
// leave nothing behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/TOLA.h"
#include "rp1210/RP1210.h"
#include "tests/e2e/AdapterPortFixture.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::kArrival;
using test::kFindLimit;
using test::WaitUntil;
using Bytes = std::vector<uint8_t>;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TFilterRequest operations and protocols.
constexpr uint8_t kPassAll = 1, kPassEntry = 3, kStopPassing = 4;
constexpr uint8_t kCan1 = 1, kJ1939Ch1 = 2, kJ1708 = 3, kCan2 = 4, kJ1939Ch2 = 5;
constexpr uint8_t kRawReply = 0x20;

// A J1939 message on CAN 1 to all from 0x80, PGN 0xFEF0, that closes a test's traffic: its bus
// copy comes from the loop-back's address, after the bus copies of everything sent before it.
const Bytes kMarker = {2, 0xF0, 0xFE, 0, 6, 0x80, 0xFF, 0x5A};
constexpr uint8_t kBusSource = 0xF9;

bool IsMarker(const Bytes& message) {
  return message.size() == kMarker.size() && message[0] == 2 && message[1] == 0xF0 &&
         message[2] == 0xFE;
}
bool IsBusMarker(const Bytes& message) {
  return IsMarker(message) && message[5] == kBusSource;
}

// The bus's copy of J1939 message `m` (the loop-back answers from its own address).
Bytes FromTheBus(Bytes m) {
  m[5] = kBusSource;
  return m;
}

std::multiset<Bytes> Messages(std::initializer_list<Bytes> messages) {
  return std::multiset<Bytes>(messages);
}

class SharedBusProcessTest : public test::AdapterPortProcessTest {
 protected:
  void SetUp() override {
    AdapterPortProcessTest::SetUp();
    fs::copy_file(TOLA_SHIPPED_INI_DIR "/TL121032.INI", folder / "TL121032.INI");
    std::vector<std::string> arguments = {BinDirectory() + "/adapter-sim", "--link", link};
    for (const std::string& option : SimOptions()) arguments.push_back(option);
    sim = std::make_unique<test::SpawnedProcess>(arguments);
    ASSERT_TRUE(WaitUntil([&] { return fs::is_symlink(link); }, kArrival));

    ASSERT_TRUE(tola.Load(BinDirectory()));
    server = test::PublishedServer();
    ASSERT_NE(server, 0u);
    // Frames are copied between connections only once the adapter has told both CAN channels up.
    ASSERT_TRUE(WaitUntil(
        [] {
          const auto header = test::ReadHeader();
          return header && header->LinkState == lsConnected && (header->StatusBytes[0] & 1) &&
                 (header->StatusBytes[1] & 3) == 3;
        },
        kFindLimit));
  }

  /// The adapter's bus: by default it sends back every frame it is sent.
  virtual std::vector<std::string> SimOptions() const { return {"--loopback"}; }

  void TearDown() override {
    AdapterPortProcessTest::TearDown();
    if (server != 0) test::StopServer(server);  // should it run on unpublished
    sim.reset();
  }

  TOLA_HANDLE Connect(std::initializer_list<uint8_t> passAll) {
    TOLA_HANDLE handle = tola.Connect();
    EXPECT_NE(handle, nullptr);
    for (uint8_t protocol : passAll) Filter(handle, kPassAll, protocol);
    return handle;
  }
  void Filter(TOLA_HANDLE handle, uint8_t operation, uint8_t protocol, const Bytes& entry = {}) {
    TFilterRequest request{operation, protocol, {}};
    std::copy(entry.begin(), entry.end(), request.Entry);
    EXPECT_EQ(tola.ConfigFilter(handle, &request), TOLA_SUCCESS)
        << int(operation) << " " << int(protocol);
  }
  uint32_t Put(TOLA_HANDLE handle, const Bytes& message) {
    return tola.PutMessage(handle, message.data(), static_cast<int16_t>(message.size()));
  }

  /// The bus messages that reach `handle` until `done` holds for them (or the bound has passed);
  /// the server's answers to filter commands are left out.
  std::vector<Bytes> ReadUntil(TOLA_HANDLE handle,
                               const std::function<bool(const std::vector<Bytes>&)>& done) {
    std::vector<Bytes> messages;
    uint8_t buffer[TOLA_MAX_MESSAGE];
    WaitUntil(
        [&] {
          while (uint32_t length = tola.GetMessage(handle, buffer, sizeof buffer)) {
            if (buffer[0] != kRawReply) messages.emplace_back(buffer, buffer + length);
          }
          return done(messages);
        },
        kArrival);
    return messages;
  }
  /// What reaches `handle` up to the bus's copy of the marker, without the marker's copies.
  std::multiset<Bytes> ReadThroughMarker(TOLA_HANDLE handle) {
    const std::vector<Bytes> messages = ReadUntil(handle, [](const std::vector<Bytes>& seen) {
      return std::any_of(seen.begin(), seen.end(), IsBusMarker);
    });
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), IsBusMarker));
    std::multiset<Bytes> traffic;
    for (const Bytes& m : messages) {
      if (!IsMarker(m)) traffic.insert(m);
    }
    return traffic;
  }

  std::unique_ptr<test::SpawnedProcess> sim;
  uint32_t server = 0;
};

// Three connections pass everything on CAN 1, CAN 2's J1939 and J1708; the third blocks one
// 29-bit identifier, one PGN and one MID. The adapter filters for all of them at once, so it must
// still carry what the third blocks: the second, which blocks nothing, gets the bus's copy beside
// the server's, and the first its frames back from the bus, as from a real node sending them.
TEST_F(SharedBusProcessTest, OneConnectionsBlockEntriesNeverHideTheBusFromTheOthers) {
  const std::initializer_list<uint8_t> all = {kCan1, kJ1939Ch1, kJ1939Ch2, kJ1708};
  TOLA_HANDLE sender = Connect(all), open = Connect(all), blocking = Connect(all);
  Filter(blocking, kStopPassing, kCan1, {0xFF, 0xFF, 0xFF, 0x1F, 0xAA, 0xF1, 0xFE, 0x18});
  Filter(blocking, kStopPassing, kJ1939Ch2, {0x01, 0xF1, 0xFE, 0x00});  // PGN 0xFEF1
  Filter(blocking, kStopPassing, kJ1708, {0x81});

  const Bytes can = {0x01, 0xAA, 0xF1, 0xFE, 0x18, 1, 2};  // 29-bit 0x18FEF1AA
  const Bytes j1939 = {5, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 0x11};
  const Bytes j1708 = {3, 8, 0x81, 0x55};
  for (const Bytes& message : {can, j1939, j1708, kMarker}) {
    ASSERT_EQ(Put(sender, message), TOLA_SUCCESS) << testing::PrintToString(message);
  }
  const Bytes j1708Received = {3, 0xFF, 0x81, 0x55};

  EXPECT_EQ(ReadThroughMarker(open),
            Messages({can, can, j1939, FromTheBus(j1939), j1708Received, j1708Received}));
  EXPECT_EQ(ReadThroughMarker(sender), Messages({can, FromTheBus(j1939), j1708Received}));
  EXPECT_EQ(ReadThroughMarker(blocking), Messages({}));
}

// In the raw J1708 mode an application brings its own checksum, and every copy keeps it: the
// observer gets the RP1210A client's message from the server and from the bus, checksum and all.
TEST_F(SharedBusProcessTest, RawJ1708CopiesReachTheOtherConnections) {
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("J1708");
  ASSERT_GE(client, 0);
  ASSERT_EQ(rp.Command(RP1210_CMD_SET_J1708_MODE, client, {0}), 0);  // alone, so it may
  TOLA_HANDLE observer = Connect({kJ1708});

  ASSERT_EQ(rp.Send(client, {0x04, 0x80, 0x01, 0x02, 0x03, 0x7A}), 0);
  const Bytes copy = {3, 0xFF, 0x80, 0x01, 0x02, 0x03, 0x7A};
  const std::vector<Bytes> got = ReadUntil(observer, [&](const std::vector<Bytes>& seen) {
    return std::count(seen.begin(), seen.end(), copy) >= 2;
  });
  EXPECT_EQ(got, (std::vector<Bytes>{copy, copy}));
}

// An identifier beyond its length (or an RP1210A type byte that names no length) is refused by
// both libraries, and nothing of it reaches the observer, which passes all CAN traffic: an 11-bit
// frame with bit 31 set would pass 29-bit entries there.
TEST_F(SharedBusProcessTest, CanIdsBeyondTheirLengthAreRefusedAndReachNoOne) {
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("CAN");
  ASSERT_GE(client, 0);
  TOLA_HANDLE sender = Connect({}), observer = Connect({kCan1, kCan2, kJ1939Ch1});

  const struct {
    uint8_t kind;
    uint32_t id;
  } tooLong[] = {{0x81, 0x800},      {0x84, 0xFFFF},     {0x81, 0x1FFFFFFF},
                 {0x01, 0x20000000}, {0x04, 0xFFFFFFFF}, {0x84, 0x80000123}};
  for (const auto& c : tooLong) {
    const Bytes message = {
        c.kind, uint8_t(c.id), uint8_t(c.id >> 8), uint8_t(c.id >> 16), uint8_t(c.id >> 24), 0xEE};
    EXPECT_EQ(Put(sender, message), TOLA_BAD_LENGTH) << testing::PrintToString(message);
  }
  const Bytes refused[] = {{0, 0x08, 0x00, 0xEE},
                           {0, 0xFF, 0xFF, 0xEE},
                           {1, 0x20, 0x00, 0x00, 0x00, 0xEE},
                           {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE},
                           {2, 0x18, 0xFE, 0xF1, 0x00, 0xEE}};
  for (const Bytes& message : refused) {
    EXPECT_EQ(rp.Send(client, message), RP1210_ERR_INVALID_COMMAND)
        << testing::PrintToString(message);
  }
  // The largest identifiers of each length go out, and close each sender's traffic.
  ASSERT_EQ(rp.Send(client, {0, 0x07, 0xFF, 0x01}), 0);
  ASSERT_EQ(Put(sender, {0x01, 0xFF, 0xFF, 0xFF, 0x1F, 0x02}), TOLA_SUCCESS);
  ASSERT_EQ(Put(sender, kMarker), TOLA_SUCCESS);

  const Bytes fromRp = {0x81, 0xFF, 0x07, 0, 0, 0x01};
  const Bytes fromTola = {0x01, 0xFF, 0xFF, 0xFF, 0x1F, 0x02};
  std::multiset<Bytes> traffic = ReadThroughMarker(observer);
  // The RP1210A client's frame travels on its own thread: read on until both its copies are in.
  const std::vector<Bytes> later = ReadUntil(observer, [&](const std::vector<Bytes>& seen) {
    return traffic.count(fromRp) + std::count(seen.begin(), seen.end(), fromRp) >= 2;
  });
  traffic.insert(later.begin(), later.end());
  EXPECT_EQ(traffic, Messages({fromRp, fromRp, fromTola, fromTola}));
}

// A MID alone is no J1708 message a receiver takes: both libraries refuse it as too short, and
// the observer, which passes every MID, gets only what has a data byte.
TEST_F(SharedBusProcessTest, J1708MessagesWithoutDataAreRefused) {
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("J1708");
  ASSERT_GE(client, 0);
  TOLA_HANDLE sender = Connect({}), observer = Connect({kJ1708, kJ1939Ch1});

  EXPECT_EQ(Put(sender, {3, 3, 0x80}), TOLA_BAD_LENGTH);
  EXPECT_EQ(rp.Send(client, {4, 0x80}), RP1210_ERR_INVALID_COMMAND);
  ASSERT_EQ(rp.Send(client, {4, 0x82, 0x22}), 0);
  ASSERT_EQ(Put(sender, {3, 3, 0x81, 0x11}), TOLA_SUCCESS);
  ASSERT_EQ(Put(sender, kMarker), TOLA_SUCCESS);

  const Bytes fromTola = {3, 0xFF, 0x81, 0x11};
  const Bytes fromRp = {3, 0xFF, 0x82, 0x22};
  std::multiset<Bytes> traffic = ReadThroughMarker(observer);
  const std::vector<Bytes> later = ReadUntil(observer, [&](const std::vector<Bytes>& seen) {
    return traffic.count(fromRp) + std::count(seen.begin(), seen.end(), fromRp) >= 2;
  });
  traffic.insert(later.begin(), later.end());
  EXPECT_EQ(traffic, Messages({fromTola, fromTola, fromRp, fromRp}));
}

// Raw requests get the checks of their typed kinds: a CAN or J1939 frame of more than 8 data bytes
// and a J1708 message of a MID alone are refused as too long or short, and nothing of them reaches
// the observer; the same requests within their kinds' limits go out and arrive.
TEST_F(SharedBusProcessTest, RawFramesNoBusCarriesAreRefusedAndReachNoOne) {
  TOLA_HANDLE sender = Connect({}), observer = Connect({kCan1, kJ1939Ch1, kJ1708});
  auto raw = [](Bytes request, size_t dataBytes) {
    for (size_t i = 0; i < dataBytes; ++i) request.push_back(uint8_t(0x10 + i));
    return request;
  };
  const Bytes can = {kRawReply, 0x20, 0x11, 0xAA, 0xF1, 0xFE, 0x18};    // CAN 1, 29-bit 0x18FEF1AA
  const Bytes j1939 = {kRawReply, 0x30, 0x01, 0x80, 0xFF, 0xFE, 0x18};  // PGN 0xFEFF from 0x80
  const Bytes j1708 = {kRawReply, 0x40, 0x00, 0x08, 0x01, 0x81};        // MID 0x81 alone
  for (const Bytes& refused : {raw(can, 20), raw(can, 9), raw(j1939, 9), j1708}) {
    EXPECT_EQ(Put(sender, refused), TOLA_BAD_LENGTH) << testing::PrintToString(refused);
  }
  ASSERT_EQ(Put(sender, raw(can, 8)), TOLA_SUCCESS);
  Bytes j1708WithData = j1708;
  j1708WithData[4] = 2;
  j1708WithData.push_back(0x33);
  ASSERT_EQ(Put(sender, j1708WithData), TOLA_SUCCESS);
  ASSERT_EQ(Put(sender, kMarker), TOLA_SUCCESS);

  Bytes canReceived = raw({0x01, 0xAA, 0xF1, 0xFE, 0x18}, 8);
  const Bytes j1708Received = {3, 0xFF, 0x81, 0x33};
  std::multiset<Bytes> traffic = ReadThroughMarker(observer);
  EXPECT_EQ(traffic, Messages({canReceived, canReceived, j1708Received, j1708Received}));
}

// While no connection uses the adapter the status timer switches its channels off, and the
// adapter's status says so. A monitor that then passes all of CAN 2 gets every frame a sender puts
// there from that moment, the server's copy and the bus's, though the adapter's next status tells
// that the channel is on only up to half a second later.
TEST_F(SharedBusProcessTest, AChannelSwitchedOnAfterIdleCarriesTheCopiesOfItsFirstFrames) {
  ASSERT_TRUE(WaitUntil(
      [] {
        const auto header = test::ReadHeader();
        return header && (header->StatusBytes[1] & 2) == 0;  // CAN 2 off
      },
      kFindLimit));
  TOLA_HANDLE sender = Connect({}), monitor = Connect({kCan2});
  std::vector<Bytes> frames;
  for (uint8_t i = 0; i < 20; ++i) {
    frames.push_back({0x04, i, 0x01, 0x00, 0x00, i});  // 29-bit 0x1nn on CAN 2
    ASSERT_EQ(Put(sender, frames.back()), TOLA_SUCCESS);
  }
  const std::vector<Bytes> got = ReadUntil(monitor, [&](const std::vector<Bytes>& seen) {
    return std::count(seen.begin(), seen.end(), frames.back()) >= 2;
  });
  for (const Bytes& frame : frames) {
    EXPECT_EQ(std::count(got.begin(), got.end(), frame), 2) << "frame " << int(frame[1]);
  }
}

// An application killed while it passes all of CAN 1 leaves nothing to the next connection in its
// slot: that one, which set no filter, receives nothing of what the others see.
TEST_F(SharedBusProcessTest, AKilledApplicationsCanFilterPassesToNoOne) {
  TOLA_HANDLE sender = Connect({});
  test::SpawnedProcess killed({BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_EQ(killed.FirstLine(kArrival), "connected");
  ASSERT_TRUE(killed.WriteInput("filter 1 1\n"));  // pass all on CAN 1
  ASSERT_TRUE(WaitUntil([&] { return killed.OutputHas("filter 10000\n"); }, kArrival));
  const auto slotBit = [] {
    const auto header = test::ReadHeader();
    return header ? header->SlotMask & 2 : 2;
  };
  ASSERT_NE(slotBit(), 0);  // the second slot, behind the sender's
  killed.Signal(SIGKILL);
  killed.Wait();
  ASSERT_TRUE(WaitUntil([&] { return slotBit() == 0; }, kFindLimit));  // reclaimed

  TOLA_HANDLE next = tola.Connect();  // takes the freed slot
  ASSERT_NE(next, nullptr);
  TOLA_HANDLE observer = Connect({kCan1, kJ1939Ch1});
  const Bytes can = {0x01, 0x23, 0x01, 0x00, 0x00, 0x77};
  ASSERT_EQ(Put(sender, can), TOLA_SUCCESS);
  ASSERT_EQ(Put(sender, kMarker), TOLA_SUCCESS);
  EXPECT_EQ(ReadThroughMarker(observer), Messages({can, can}));
  uint8_t buffer[TOLA_MAX_MESSAGE];
  std::vector<Bytes> inherited;
  while (uint32_t length = tola.GetMessage(next, buffer, sizeof buffer)) {
    inherited.emplace_back(buffer, buffer + length);
  }
  EXPECT_EQ(inherited, std::vector<Bytes>{});
}

// The bus carries 400 frames a second of PGN 0xFF00 from another node, and the adapter's serial
// line moves bytes no faster than its rate allows, as a real line does.
class GeneratedTrafficProcessTest : public SharedBusProcessTest {
 protected:
  std::vector<std::string> SimOptions() const override { return {"--rate", "400", "--line-rate"}; }
};

// Connection A passes PGN 0xFF00 and receives the bus's traffic while an RP1210A client re-applies
// its 13 filters ten times, each command answered at once. The adapter's filters follow the
// connections' state: A's traffic goes on, and the adapter ends holding both connections' entries.
TEST_F(GeneratedTrafficProcessTest, AFilterBurstThroughRp1210NeverCutsAnotherConnectionOff) {
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("J1939");  // the first slot: its entries go first in a push
  ASSERT_GE(client, 0);
  TOLA_HANDLE a = tola.Connect();
  ASSERT_NE(a, nullptr);
  Filter(a, kPassEntry, kJ1939Ch1, {0x01, 0x00, 0xFF, 0x00});  // PGN 0xFF00
  const auto receive = [&](size_t count) {
    return ReadUntil(a, [&](const std::vector<Bytes>& seen) { return seen.size() >= count; })
        .size();
  };
  ASSERT_GE(receive(20), 20u);

  Bytes entries;  // PGNs 0xFE00 to 0xFE0C
  for (uint8_t i = 0; i < 13; ++i) {
    for (uint8_t byte :
         {uint8_t{0x01}, i, uint8_t{0xFE}, uint8_t{0x00}, uint8_t{0}, uint8_t{0}, uint8_t{0}}) {
      entries.push_back(byte);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_DISCARD, client, {}), 0);
    ASSERT_EQ(rp.Command(RP1210_CMD_SET_J1939_FILTERS, client, entries), 0);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("140 filter commands in %.1f ms (%.0f per second)\n", seconds * 1000, 140 / seconds);

  ReadUntil(a, [](const std::vector<Bytes>&) { return true; });  // what came up to now
  EXPECT_GE(receive(40), 40u);  // and what comes after: the adapter still passes A's PGN
}

}  // namespace
}  // namespace tola
