// The real TOLAserver against one stray write, by a process of the same user, into what the
// channel keeps in shared memory: the mutex word, the slot mask, the process count, the link
// state and the owner table. The server keeps serving, and writes back what it owns on its status
// tick.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "platform/Process.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/e2e/ServerProcessFixture.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/TolaLibrary.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::ClientProcess;
using test::kArrival;
using test::kFindLimit;
using test::kSeenByServer;
using test::kStartLimit;
using test::PublishedServer;
using test::ReadHeader;
using test::ReadOwners;
using test::Scribble;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server ends 3 s after the last tick that counted a client; this is well past it.
constexpr auto kPastAutoExit = 6s;

constexpr char kArea[] = "Global\\TOLA_Driver";
constexpr off_t kProcessCountAt = offsetof(TSharedHeader, ProcessCount);
constexpr off_t kLinkStateAt = offsetof(TSharedHeader, LinkState);

class SharedHeaderTest : public test::ServerProcessTest {
 protected:
  void TearDown() override {
    ServerProcessTest::TearDown();
    sim.reset();
    unsetenv("TOLA_EXTRA_PORTS");
  }

  /// adapter-sim on a pseudo-terminal that the server finds through TOLA_EXTRA_PORTS.
  void PlugAdapter() {
    const std::string link = (folder / "adapter").string();
    setenv("TOLA_EXTRA_PORTS", link.c_str(), 1);
    sim = std::make_unique<test::SpawnedProcess>(
        std::vector<std::string>{BinDirectory() + "/adapter-sim", "--link", link});
    ASSERT_TRUE(WaitUntil([&] { return fs::is_symlink(link); }, kStartLimit));
  }

  /// Loads libTOLA.so into this process (which starts the server) and waits until the link is up
  /// with CAN 1 on, so frames are copied between connections.
  void LoadAndConnectLink() {
    ASSERT_TRUE(tola.Load(BinDirectory()));
    ASSERT_NE(RunningServer(), 0u);
    ASSERT_TRUE(WaitUntil(
        [] {
          const auto header = ReadHeader();
          return header && header->LinkState == lsConnected && (header->StatusBytes[0] & 1) != 0;
        },
        kFindLimit));
  }

  /// The adapter plugged and the link up, then a `reader` that passes all J1939 traffic and a
  /// `sender`, in slots 0 and 1, and the frames numbered 0 to `frames` (not included) sent from the
  /// one and received by the other.
  void ConnectReaderAndSender(TOLA_HANDLE& reader, TOLA_HANDLE& sender, uint16_t frames) {
    ASSERT_NO_FATAL_FAILURE(PlugAdapter());
    ASSERT_NO_FATAL_FAILURE(LoadAndConnectLink());
    reader = tola.Connect();
    sender = tola.Connect();
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(sender, nullptr);
    const TFilterRequest passAll{1, 2, {}};
    ASSERT_EQ(tola.ConfigFilter(reader, &passAll), TOLA_SUCCESS);
    ASSERT_EQ(ReadHeader()->SlotMask, 0b11);
    ASSERT_NO_FATAL_FAILURE(SendNumbered(sender, 0, frames));
    ASSERT_EQ(Receive(reader, 0, frames).size(), frames);
  }

  /// Puts J1939 frames `from` to `to` (not included), PGN 0xFEF1 on CAN 1 from 0x80 to all, data
  /// 0xC5 and the number; a refused put is tried again.
  void SendNumbered(TOLA_HANDLE sender, uint16_t from, uint16_t to) {
    for (uint16_t i = from; i < to; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return tola.SendNumbered(sender, 0xC5, i); }, kArrival))
          << "frame " << i;
    }
  }

  /// Reads `reader` until the numbers `from` to `to` (not included) have all arrived, or the
  /// bound has passed; the numbers that arrived.
  std::set<uint16_t> Receive(TOLA_HANDLE reader, uint16_t from, uint16_t to) {
    std::set<uint16_t> seen;
    uint8_t buffer[TOLA_MAX_MESSAGE];
    WaitUntil(
        [&] {
          while (const uint32_t length = tola.GetMessage(reader, buffer, sizeof buffer)) {
            const std::optional<uint16_t> n = test::TolaLibrary::Numbered(buffer, length, 0xC5);
            if (n && *n >= from && *n < to) seen.insert(*n);
          }
          return seen.size() == static_cast<size_t>(to - from);
        },
        kArrival);
    return seen;
  }

  std::unique_ptr<test::SpawnedProcess> sim;
  test::TolaLibrary tola;
};

// The word names the server's id, as the header publishes it: the server's main thread. That
// thread takes the mutex on every status tick; a word naming the waiter itself is stale, so it
// takes it over there and then, and connects go on. (Nobody took it over before: every connect
// failed after 16 s, for good.)
TEST_F(SharedHeaderTest, TheServersIdInTheMutexWordStopsNothing) {
  ClientProcess first;
  ASSERT_TRUE(first.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);

  ASSERT_NO_FATAL_FAILURE(Scribble("Global\\TOLA_Driver_Mutex", 0, server));
  const auto written = std::chrono::steady_clock::now();
  ClientProcess second;
  EXPECT_TRUE(second.Connected(kStartLimit));
  std::printf("connected %lld ms after the stray write\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - written)
                                         .count()));
  EXPECT_NE(first.Status(), 0u);
  EXPECT_EQ(second.Exit(), 0);
  EXPECT_EQ(first.Exit(), 0);
  EXPECT_EQ(PublishedServer(), server);
}

// One stray write clears the slot mask while a reader and a sender are connected. A process that
// connects and disconnects then takes a slot of its own (the reader's owner entry is not free)
// and gives back only that one: the reader still receives every frame, and the mask is whole
// again. (Before, the newcomer took the reader's slot and its leaving cleared the reader's
// filter: the reader received nothing more.)
TEST_F(SharedHeaderTest, AClearedSlotBitLetsNoNewcomerIntoALiveConnectionsSlot) {
  TOLA_HANDLE reader = nullptr, sender = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectReaderAndSender(reader, sender, 20));

  ASSERT_NO_FATAL_FAILURE(Scribble(kArea, offsetof(TSharedHeader, SlotMask), uint16_t{0}));
  {
    ClientProcess newcomer;
    ASSERT_TRUE(newcomer.Connected());
    EXPECT_EQ(newcomer.Exit(), 0);
  }

  ASSERT_NO_FATAL_FAILURE(SendNumbered(sender, 20, 40));
  EXPECT_EQ(Receive(reader, 20, 40).size(), 20u) << "the reader was cut off";
  EXPECT_TRUE(WaitUntil([] { return ReadHeader() && ReadHeader()->SlotMask == 0b11; }, kArrival))
      << (ReadHeader() ? ReadHeader()->SlotMask : -1);
}

// One stray write zeroes the process count and the slot mask while this process has the library
// loaded (counted, no connection). The server knows its clients from its owner table: it stays,
// well past its 3 s grace, and the count is written back. (Before, it ended after 3 s, and a
// client saw a new server every few seconds.)
TEST_F(SharedHeaderTest, AZeroedProcessCountDoesNotEndTheServer) {
  ASSERT_TRUE(tola.Load(BinDirectory()));
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  std::this_thread::sleep_for(kSeenByServer);
  ASSERT_EQ(ReadHeader()->ProcessCount, 1);

  ASSERT_NO_FATAL_FAILURE(Scribble(kArea, kProcessCountAt, uint32_t{0}));  // count and mask
  EXPECT_TRUE(WaitUntil([] { return ReadHeader() && ReadHeader()->ProcessCount == 1; }, kArrival));
  std::this_thread::sleep_for(kPastAutoExit);
  EXPECT_TRUE(ProcessExists(server));
  EXPECT_EQ(PublishedServer(), server);
  ASSERT_TRUE(ReadHeader());
  EXPECT_EQ(ReadHeader()->ProcessCount, 1);
}

// One stray write of 0 into the link state while the channel is idle: nothing wakes the server,
// yet it writes its state back on its status tick, and puts are taken again. Meanwhile the
// connection's status is one of its four documented values. (Before, every put was refused until
// something woke the server, and the status read 0x10000.)
TEST_F(SharedHeaderTest, AScribbledLinkStateIsWrittenBackWithoutAWake) {
  ASSERT_NO_FATAL_FAILURE(PlugAdapter());
  ASSERT_NO_FATAL_FAILURE(LoadAndConnectLink());
  TOLA_HANDLE handle = tola.Connect();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return tola.GetStatus(handle) == 0x10102u; }, kFindLimit));

  ASSERT_NO_FATAL_FAILURE(Scribble(kArea, kLinkStateAt, int16_t{0}));
  const auto written = std::chrono::steady_clock::now();
  std::set<uint32_t> statuses;
  const uint8_t message[] = {2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 0x01};
  EXPECT_TRUE(WaitUntil(
      [&] {
        statuses.insert(tola.GetStatus(handle));
        return tola.PutMessage(handle, message, sizeof message) == TOLA_SUCCESS;
      },
      kArrival))
      << "puts still refused";
  std::printf("puts taken again %lld ms after the stray write\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - written)
                                         .count()));
  for (const uint32_t status : statuses) {
    EXPECT_GE(status, 0x10100u) << std::hex << status;
    EXPECT_LE(status, 0x10103u) << std::hex << status;
  }
  EXPECT_EQ(tola.GetStatus(handle), 0x10102u);
}

// One stray write zeroes a live connection's entry in the owner table (which every participant may
// write). The slot's own record still names its holder: the server frees nothing and writes the
// entry back, a newcomer takes a slot of its own, and the connection still receives every frame.
// (Before, the reclaim freed the live connection's slot after its grace pass, the newcomer took it,
// and the connection received nothing more.)
TEST_F(SharedHeaderTest, AZeroedOwnerEntryFreesNoSlotInUse) {
  TOLA_HANDLE reader = nullptr, sender = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectReaderAndSender(reader, sender, 10));

  constexpr off_t kReaderEntry = 0;  // slot 0's owner
  ASSERT_NO_FATAL_FAILURE(Scribble("Global\\TOLA_Driver_Owners", kReaderEntry, uint32_t{0}));
  EXPECT_TRUE(WaitUntil(
      [] {
        const auto owners = ReadOwners();
        return owners && owners->SlotOwner[0] == CurrentProcessId();
      },
      kArrival))
      << "the entry was not written back";
  ClientProcess newcomer;
  ASSERT_TRUE(newcomer.Connected());
  EXPECT_EQ(ReadHeader()->SlotMask, 0b111);
  ASSERT_NO_FATAL_FAILURE(SendNumbered(sender, 10, 20));
  EXPECT_EQ(Receive(reader, 10, 20).size(), 10u) << "the reader was cut off";
  EXPECT_EQ(newcomer.Exit(), 0);
}

}  // namespace
}  // namespace tola
