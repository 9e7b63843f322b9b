// The client library as applications use it: libTOLA.so loaded with dlopen starts tola-host (the
// server core with the simulated adapter) through TOLA_SERVER, and connections of this process and
// of a child process exchange traffic through it. Skipped when tola-host has not been built.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "platform/ProcessStart.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/helpers/ServerKill.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/TolaLibrary.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::WaitUntil;

using test::Bytes;
using namespace std::chrono_literals;

int ThreadCount() {
  return test::ThreadsOf(static_cast<uint32_t>(getpid()));
}

// The exports, with the helpers these tests share.
struct Tola : test::TolaLibrary {
  bool Load() { return TolaLibrary::Load(BinDirectory()); }

  uint32_t Put(TOLA_HANDLE handle, const Bytes& message) {
    return PutMessage(handle, message.data(), static_cast<int16_t>(message.size()));
  }
  uint32_t Filter(TOLA_HANDLE handle, uint8_t operation, uint8_t protocol, Bytes entry = {}) {
    TFilterRequest request{operation, protocol, {}};
    std::copy(entry.begin(), entry.end(), request.Entry);
    return ConfigFilter(handle, &request);
  }
  /// Messages of `kinds` (raw replies such as filter acknowledgements left out) until `count`
  /// have arrived or `limit` has passed.
  std::vector<Bytes> Collect(TOLA_HANDLE handle, size_t count, std::chrono::milliseconds limit) {
    std::vector<Bytes> messages;
    uint8_t buffer[TOLA_MAX_MESSAGE];
    WaitUntil(
        [&] {
          while (uint32_t length = GetMessage(handle, buffer, sizeof buffer)) {
            if (buffer[0] != 0x20) messages.emplace_back(buffer, buffer + length);
          }
          return messages.size() >= count;
        },
        limit);
    return messages;
  }
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = BinDirectory() + "/tola-host";
    if (!IsExecutableFile(host)) GTEST_SKIP() << "tola-host is not built";
    test::UseFreshObjectPrefix();
    unsetenv("TOLA_NO_AUTOSTART");
    unsetenv("TOLA_HOST_LOOPBACK");
    setenv("TOLA_SERVER", host.c_str(), 1);
  }
  void TearDown() override {
    uint32_t server = 0;
    const bool running = ServerRunning(server);
    tola.Unload();
    if (running) kill(static_cast<pid_t>(server), SIGTERM);
    unsetenv("TOLA_SERVER");
    unsetenv("TOLA_HOST_LOOPBACK");
    unsetenv("TOLA_HOST_PEER_ECHO");
    unsetenv("TOLA_HOST_PEER_CONTEST");
    unsetenv("TOLA_HOST_PEER_STRICT");
    unsetenv("TOLA_HOST_PEER_DROP");
  }
  // Loads the library (which starts the host) and waits for the adapter link.
  void LoadAndConnect(int connections) {
    ASSERT_TRUE(tola.Load());
    for (int i = 0; i < connections; ++i) {
      handles.push_back(tola.Connect());
      ASSERT_NE(handles.back(), nullptr);
    }
    ASSERT_TRUE(WaitUntil([&] { return tola.GetStatus(handles[0]) == 0x10102u; }, 10s))
        << std::hex << tola.GetStatus(handles[0]);
    // Frames are copied between connections only once the adapter has reported its channels up.
    ASSERT_TRUE(WaitUntil(
        [&] {
          uint8_t status[6] = {};
          tola.GetAdapterStatus(handles[0], status);
          return (status[2] & 1) && (status[3] & 1);
        },
        10s));
  }

  std::string host;
  Tola tola;
  std::vector<TOLA_HANDLE> handles;
};

std::atomic<int> lostCalls{0};
std::atomic<uint32_t> lostAddress{0};

const Bytes kJ1939Fef1 = test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8});
const Bytes kJ1939Fef2 = test::J1939Message(2, 0x00FEF2, 6, 0x80, 0xFF, {9});
const Bytes kCan = {0x01, 0x00, 0xF1, 0xFE, 0x18, 0xAA, 0xBB};
const Bytes kJ1708Mid80 = {0x03, 0x08, 0x80, 0x11, 0x22};
const Bytes kJ1708Mid81 = {0x03, 0x08, 0x81, 0x33};

TEST_F(EndToEndTest, TwoProcessesExchangeFramesUnderTheirFilters) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The second application: waits until the first has started the server.
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(10);
    Tola peer;
    if (!peer.Load()) _exit(11);
    TOLA_HANDLE b1 = peer.Connect(), b2 = peer.Connect();
    if (b1 == nullptr || b2 == nullptr) _exit(12);
    if (peer.Filter(b1, 1, 2) != TOLA_SUCCESS || peer.Filter(b2, 1, 3) != TOLA_SUCCESS) _exit(13);
    if (peer.Put(b1, kJ1708Mid80) != TOLA_SUCCESS || peer.Put(b1, kJ1708Mid81) != TOLA_SUCCESS) {
      _exit(14);
    }
    const char ready = 'r';
    if (write(toParent[1], &ready, 1) != 1) _exit(15);
    const auto j1939 = peer.Collect(b1, 2, 10s);
    const auto j1708 = peer.Collect(b2, 2, 10s);
    int failures = 0;
    failures |= (j1939.size() != 2 || j1939[0] != kJ1939Fef1 || j1939[1] != kJ1939Fef2) << 0;
    Bytes mid80{0x03, 0xFF, 0x80, 0x11, 0x22}, mid81{0x03, 0xFF, 0x81, 0x33};
    failures |= (j1708.size() != 2 || j1708[0] != mid80 || j1708[1] != mid81) << 1;
    failures |= (peer.Collect(b1, 1, 300ms).size() + peer.Collect(b2, 1, 0ms).size() != 0) << 2;
    peer.Disconnect(b1);
    peer.Disconnect(b2);
    peer.Unload();
    _exit(failures);
  }

  LoadAndConnect(2);
  TOLA_HANDLE a1 = handles[0], a2 = handles[1];
  // a1: J1939 PGN 0xFEF1 only. a2: all CAN 1, J1708 MID 0x80 only.
  EXPECT_EQ(tola.Filter(a1, 3, 2, {0x01, 0xF1, 0xFE, 0x00}), TOLA_SUCCESS);
  EXPECT_EQ(tola.Filter(a2, 1, 1), TOLA_SUCCESS);
  EXPECT_EQ(tola.Filter(a2, 3, 3, {0x80}), TOLA_SUCCESS);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);

  EXPECT_EQ(tola.Put(a2, kJ1939Fef1), TOLA_SUCCESS);
  EXPECT_EQ(tola.Put(a2, kJ1939Fef2), TOLA_SUCCESS);
  EXPECT_EQ(tola.Put(a1, kCan), TOLA_SUCCESS);

  // 0xFEF2 went after 0xFEF1: had it passed a1's filter, it would come with it or after it.
  EXPECT_EQ(tola.Collect(a1, 1, 10s), std::vector<Bytes>{kJ1939Fef1});
  EXPECT_TRUE(tola.Collect(a1, 1, 300ms).empty());
  const auto a2Messages = tola.Collect(a2, 2, 10s);
  EXPECT_EQ(a2Messages.size(), 2u);
  EXPECT_NE(std::find(a2Messages.begin(), a2Messages.end(), kCan), a2Messages.end());
  EXPECT_NE(std::find(a2Messages.begin(), a2Messages.end(), Bytes{0x03, 0xFF, 0x80, 0x11, 0x22}),
            a2Messages.end());

  uint8_t status[6];
  EXPECT_EQ(tola.GetAdapterStatus(a1, status), TOLA_SUCCESS);
  EXPECT_EQ(status[0], 2);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  EXPECT_TRUE(WIFEXITED(childStatus));
  EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "bit 0 J1939, bit 1 J1708, bit 2 extra messages";
}

TEST_F(EndToEndTest, LargestMessagesTravelByRtsCtsBothWays) {
  LoadAndConnect(2);
  TOLA_HANDLE a = handles[0], b = handles[1];
  const uint8_t nameA[8] = {1, 0, 0, 0, 0, 0, 0, 0x10}, nameB[8] = {2, 0, 0, 0, 0, 0, 0, 0x10};
  ASSERT_EQ(tola.ClaimAddress(a, 2, 0x80, nameA), TOLA_SUCCESS);
  ASSERT_EQ(tola.ClaimAddress(b, 2, 0x21, nameB), TOLA_SUCCESS);
  // Transport frames reach only connections whose J1939 filter passes them.
  ASSERT_EQ(tola.Filter(a, 1, 2), TOLA_SUCCESS);
  ASSERT_EQ(tola.Filter(b, 1, 2), TOLA_SUCCESS);

  const Bytes aToB = test::J1939Message(2, 0x00EF00, 6, 0x80, 0x21, test::Payload(1785, 1));
  const Bytes bToA = test::J1939Message(2, 0x00EF00, 6, 0x21, 0x80, test::Payload(1785, 2));
  EXPECT_EQ(tola.Put(a, aToB), TOLA_SUCCESS);
  EXPECT_EQ(tola.Put(b, bToA), TOLA_SUCCESS);
  EXPECT_EQ(tola.Collect(b, 1, 10s), std::vector<Bytes>{aToB});
  EXPECT_EQ(tola.Collect(a, 1, 10s), std::vector<Bytes>{bToA});
}

TEST_F(EndToEndTest, LargestBroadcastReachesTheOtherConnectionAndComesBackFromThePeer) {
  // With loop-back the simulated node repeats every frame as its own (source 0xF9).
  setenv("TOLA_HOST_LOOPBACK", "1", 1);
  LoadAndConnect(2);
  TOLA_HANDLE a = handles[0], b = handles[1];
  ASSERT_EQ(tola.Filter(a, 1, 2), TOLA_SUCCESS);
  ASSERT_EQ(tola.Filter(b, 1, 2), TOLA_SUCCESS);
  const Bytes data = test::Payload(1785, 5);
  const Bytes bam = test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, data);
  Bytes fromPeer = bam;
  fromPeer[5] = 0xF9;
  EXPECT_EQ(tola.Put(a, bam), TOLA_SUCCESS);
  // 255 packets at least 55 ms apart (the server's gap on the link), some 14 s in all.
  const auto atB = tola.Collect(b, 2, 45s);
  const auto atA = tola.Collect(a, 1, 2s);
  EXPECT_NE(std::find(atB.begin(), atB.end(), bam), atB.end());
  EXPECT_NE(std::find(atB.begin(), atB.end(), fromPeer), atB.end());
  EXPECT_EQ(atA, std::vector<Bytes>{fromPeer});
}

TEST_F(EndToEndTest, LargestMessagesGoToTheSimulatedPeerAndComeBack) {
  // The bus peer (address 0xF9) sends every complete multi-packet message back the way it came.
  setenv("TOLA_HOST_PEER_ECHO", "1", 1);
  LoadAndConnect(1);
  unsetenv("TOLA_HOST_PEER_ECHO");
  TOLA_HANDLE a = handles[0];
  const uint8_t name[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};
  ASSERT_EQ(tola.ClaimAddress(a, 2, 0x80, name), TOLA_SUCCESS);
  ASSERT_EQ(tola.Filter(a, 1, 2), TOLA_SUCCESS);
  for (uint8_t destination : {uint8_t{0xF9}, uint8_t{0xFF}}) {
    SCOPED_TRACE(destination == 0xFF ? "BAM" : "RTS/CTS");
    const Bytes sent = test::J1939Message(2, destination == 0xFF ? 0x00FEF1 : 0x00EF00, 6, 0x80,
                                          destination, test::Payload(1785, destination));
    Bytes echoed = sent;
    echoed[5] = 0xF9;
    echoed[6] = destination == 0xFF ? 0xFF : 0x80;
    echoed[4] = 7;  // the peer sends at the transport protocol's own priority
    EXPECT_EQ(tola.Put(a, sent), TOLA_SUCCESS);
    // A broadcast takes 255 packets 50 ms apart each way.
    const auto received = tola.Collect(a, 1, 40s);
    EXPECT_EQ(received, std::vector<Bytes>{echoed});
  }
}

TEST_F(EndToEndTest, StrictSenderLosingAPacketCompletesItsTransfer) {
  // The peer echoes by RTS/CTS as a strict J1939-21 sender: its windows take time on the bus, a
  // CTS that arrives meanwhile makes it abort, and packet 5 of its transfer is lost once.
  setenv("TOLA_HOST_PEER_ECHO", "1", 1);
  setenv("TOLA_HOST_PEER_STRICT", "1", 1);
  setenv("TOLA_HOST_PEER_DROP", "5", 1);
  LoadAndConnect(1);
  unsetenv("TOLA_HOST_PEER_STRICT");
  unsetenv("TOLA_HOST_PEER_DROP");
  TOLA_HANDLE a = handles[0];
  const uint8_t name[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};
  ASSERT_EQ(tola.ClaimAddress(a, 2, 0x80, name), TOLA_SUCCESS);
  ASSERT_EQ(tola.Filter(a, 1, 2), TOLA_SUCCESS);
  const Bytes sent = test::J1939Message(2, 0x00EF00, 6, 0x80, 0xF9, test::Payload(300));
  Bytes echoed = sent;
  echoed[4] = 7;
  echoed[5] = 0xF9;
  echoed[6] = 0x80;
  EXPECT_EQ(tola.Put(a, sent), TOLA_SUCCESS);
  EXPECT_EQ(tola.Collect(a, 1, 10s), std::vector<Bytes>{echoed});
}

TEST_F(EndToEndTest, ClaimOfAnotherConnectionsAddressGoesToTheLowerName) {
  LoadAndConnect(3);
  TOLA_HANDLE a = handles[0], higher = handles[1], lower = handles[2];
  const uint8_t nameA[8] = {0, 0, 0, 0, 0, 0, 0, 0x50};
  const uint8_t nameHigher[8] = {0, 0, 0, 0, 0, 0, 0, 0x60};
  const uint8_t nameLower[8] = {0, 0, 0, 0, 0, 0, 0, 0x40};
  auto onLost = [](uint32_t address) {
    ++lostCalls;
    lostAddress = address;
  };
  ASSERT_EQ(tola.ClaimAddress(a, 2, 0x80, nameA), TOLA_SUCCESS);

  lostCalls = 0;
  tola.RegAddressLostCallback(higher, onLost);
  EXPECT_EQ(tola.ClaimAddress(higher, 2, 0x80, nameHigher), TOLA_CLAIM_FAILED);
  // The claim has ended before the callback runs, so the callback may still be on its way.
  EXPECT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }));
  EXPECT_EQ(lostAddress.load(), 0x80u);

  // A later claim with the lower NAME wins, as on the bus: the holder gives the address up after
  // one notice with the winner's NAME, and the winner hears of no conflict at all.
  lostCalls = 0;
  tola.RegAddressLostCallback(a, onLost);
  tola.Collect(a, 100, 100ms);
  EXPECT_EQ(tola.ClaimAddress(lower, 2, 0x80, nameLower), TOLA_SUCCESS);
  EXPECT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }));
  EXPECT_EQ(lostAddress.load(), 0x80u);
  EXPECT_EQ(tola.Collect(a, 2, 500ms),
            std::vector<Bytes>{
                test::J1939Message(2, 0x00EE00, 6, 0x80, 0xFF, Bytes(nameLower, nameLower + 8))});
  EXPECT_TRUE(tola.Collect(lower, 1, 300ms).empty());
  const Bytes directed = test::J1939Message(2, 0x00EF00, 6, 0x80, 0x30, test::Payload(9));
  EXPECT_EQ(tola.Put(a, directed), TOLA_NOT_CLAIMED);
  EXPECT_EQ(tola.Put(lower, directed), TOLA_SUCCESS);
  EXPECT_EQ(lostCalls.load(), 1);
  EXPECT_EQ(tola.ClaimAddress(a, 2, 254, nameA), TOLA_CLAIM_BAD_ADDRESS);
}

TEST_F(EndToEndTest, ClaimContestedByTheSimulatedPeerIsDefendedOrGivenUp) {
  // The bus peer claims every address a client claims, with NAME 0x50...0 (little-endian number).
  setenv("TOLA_HOST_PEER_CONTEST", "5000000000000000", 1);
  LoadAndConnect(2);
  unsetenv("TOLA_HOST_PEER_CONTEST");
  TOLA_HANDLE lower = handles[0], higher = handles[1];
  const uint8_t nameLower[8] = {0, 0, 0, 0, 0, 0, 0, 0x40};
  const uint8_t nameHigher[8] = {0, 0, 0, 0, 0, 0, 0, 0x60};
  lostCalls = 0;
  tola.RegAddressLostCallback(higher, [](uint32_t address) {
    ++lostCalls;
    lostAddress = address;
  });
  EXPECT_EQ(tola.ClaimAddress(lower, 2, 0x81, nameLower), TOLA_SUCCESS);
  EXPECT_EQ(tola.ClaimAddress(higher, 2, 0x82, nameHigher), TOLA_CLAIM_FAILED);
  // The claim has ended before the callback runs, so the callback may still be on its way.
  EXPECT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }));
  EXPECT_EQ(lostAddress.load(), 0x82u);
  // The winner still holds its address: a directed transfer from it is allowed.
  EXPECT_EQ(tola.Put(lower, test::J1939Message(2, 0x00EF00, 6, 0x81, 0x30, test::Payload(9))),
            TOLA_SUCCESS);
}

TEST_F(EndToEndTest, UnloadingEndsEveryThreadWhileTransfersRun) {
  const int threadsBefore = ThreadCount();
  LoadAndConnect(2);
  TOLA_HANDLE a = handles[0], b = handles[1];
  const uint8_t name[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};
  ASSERT_EQ(tola.ClaimAddress(a, 2, 0x80, name), TOLA_SUCCESS);
  ASSERT_EQ(tola.Filter(b, 1, 2), TOLA_SUCCESS);
  // A broadcast that needs 13 s and a directed transfer to a node that never answers.
  EXPECT_EQ(tola.Put(a, test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, test::Payload(1785))),
            TOLA_SUCCESS);
  EXPECT_EQ(tola.Put(a, test::J1939Message(2, 0x00EF00, 6, 0x80, 0x55, test::Payload(100))),
            TOLA_SUCCESS);
  std::this_thread::sleep_for(200ms);
  uint32_t server = 0;
  ASSERT_TRUE(ServerRunning(server));
  tola.Unload();
  EXPECT_EQ(ThreadCount(), threadsBefore);
  kill(static_cast<pid_t>(server), SIGTERM);
}

// From a cold start: every frame sent once the link is reported connected is copied to the other
// connection, the first ones included (the channels' status is known by then).
TEST_F(EndToEndTest, FramesSentRightAfterStartReachTheOtherConnection) {
  ASSERT_TRUE(tola.Load());
  TOLA_HANDLE a = tola.Connect(), b = tola.Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(tola.Filter(b, 1, 2), TOLA_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return tola.GetStatus(a) == 0x10102u; }, 10s));
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(tola.Put(a, test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, {uint8_t(i)})),
              TOLA_SUCCESS);
  }
  const std::vector<Bytes> received = tola.Collect(b, kFrames, 10s);
  ASSERT_EQ(received.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(received[i].back(), uint8_t(i)) << i;
}

// After its server is killed outright, an application that only sends (it never reads its status)
// gets a server back by its puts alone, and no put reports a frame sent while no server ran to
// carry it.
TEST_F(EndToEndTest, AnApplicationThatOnlySendsIsServedAgainAfterItsServerIsKilled) {
  LoadAndConnect(2);
  TOLA_HANDLE a = handles[0], b = handles[1];
  ASSERT_EQ(tola.Filter(b, 1, 2), TOLA_SUCCESS);
  ASSERT_EQ(tola.Put(a, kJ1939Fef1), TOLA_SUCCESS);
  ASSERT_EQ(tola.Collect(b, 1, 10s).size(), 1u);

  test::ExpectServedAgain(test::KillServerUnderTraffic(tola, a, b, 10s), test::kServedAgainLimit);
  // The server that a put started is killed too, at once: it is started again as quickly.
  test::ExpectServedAgain(test::KillServerUnderTraffic(tola, a, b, 10s), test::kServedAgainLimit);
}

}  // namespace
}  // namespace tola
