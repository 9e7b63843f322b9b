// libTL121032.so as an RP1210A application uses it: loaded with dlopen and bound by name, it loads
// the real libTOLA.so, which starts tola-host (the server core with the simulated adapter) through
// TOLA_SERVER; clients of this process exchange traffic through it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/TOLA.h"
#include "platform/Tick.h"
#include "rp1210/RP1210.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/Rp1210Library.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::ExportedSymbols;
using test::WaitUntil;

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The bound on waits for what arrives within milliseconds on a quiet machine; it only ends a wait
// that would otherwise hang, so a machine loaded far past its cores still meets it.
constexpr std::chrono::milliseconds kArrival = 10s;

// The scheduler state of a thread of this process ('R' running, 'S' asleep, ...).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// Voluntary context switches (wake-ups from sleep) of each thread of this process, by thread id.
std::map<pid_t, long> Wakeups() {
  std::map<pid_t, long> wakeups;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        wakeups[std::stoi(task.path().filename())] = std::stol(line.substr(24));
      }
    }
  }
  return wakeups;
}

TEST(Rp1210LibraryExportsTest, ExactlyTheEightFunctionsAndTheSinkAreExported) {
  const std::set<std::string> expected = {
      "RP1210_ClientConnect", "RP1210_ClientDisconnect",  "RP1210_SendMessage",
      "RP1210_ReadMessage",   "RP1210_SendCommand",       "RP1210_ReadVersion",
      "RP1210_GetErrorMsg",   "RP1210_GetHardwareStatus", "TL121032_SetMessageSink"};
  EXPECT_EQ(ExportedSymbols(BinDirectory() + "/libTL121032.so"), expected);
}

// RP1210A's short lengths and sizes are 16 bits here too: a caller that sets only those leaves no
// upper bits for the library to read. Its long buffer sizes are 32 bits.
static_assert(std::is_same_v<decltype(&RP1210_SendMessage),
                             int16_t (*)(int16_t, const char*, int16_t, int16_t, int16_t)>);
static_assert(
    std::is_same_v<decltype(&RP1210_ReadMessage), int16_t (*)(int16_t, char*, int16_t, int16_t)>);
static_assert(std::is_same_v<decltype(&RP1210_SendCommand),
                             int16_t (*)(int16_t, int16_t, const char*, int16_t)>);
static_assert(std::is_same_v<decltype(&RP1210_GetHardwareStatus),
                             int16_t (*)(int16_t, char*, int16_t, int16_t)>);
static_assert(
    std::is_same_v<decltype(&RP1210_ClientConnect),
                   int16_t (*)(RP1210_HWND, int16_t, const char*, int32_t, int32_t, int16_t)>);

using Rp1210 = test::Rp1210Library;

bool IsClientId(int16_t result) {
  return result >= 0 && result < 128;
}

uint32_t StampOf(const Bytes& record) {
  return static_cast<uint32_t>(record[0]) << 24 | record[1] << 16 | record[2] << 8 | record[3];
}

class Rp1210EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = BinDirectory() + "/tola-host";
    if (access(host.c_str(), X_OK) != 0) GTEST_SKIP() << "tola-host is not built";
    test::UseFreshObjectPrefix();
    unsetenv("TOLA_NO_AUTOSTART");
    setenv("TOLA_SERVER", host.c_str(), 1);
    std::filesystem::copy_file(TOLA_SHIPPED_INI_DIR "/TL121032.INI", iniDir.File("TL121032.INI"));
    setenv("TOLA_INI_DIR", iniDir.Path().c_str(), 1);
    ASSERT_TRUE(rp.Load()) << dlerror();
  }
  void TearDown() override {
    uint32_t server = 0;
    const bool running = ServerRunning(server);
    rp.Unload();
    if (running) kill(static_cast<pid_t>(server), SIGTERM);
    unsetenv("TOLA_SERVER");
    unsetenv("TOLA_INI_DIR");
  }
  // Connects and waits until the adapter reports the channels up (frames are copied between
  // connections only then).
  int16_t Connect(const char* protocol, RP1210_HWND window = nullptr) {
    const int16_t id = rp.Connect(protocol, window);
    EXPECT_GE(id, 0) << protocol;
    EXPECT_LT(id, 128) << protocol;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Bytes info = rp.HardwareStatus(id);
          return !info.empty() && (info[2] & 1) && (info[10] & 1);
        },
        kArrival));
    return id;
  }

  std::string host;
  test::TempDirectory iniDir;
  Rp1210 rp;
};

const Bytes kFef1Message = {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kFef2Message = {0xF2, 0xFE, 0x00, 6, 0x80, 0xFF, 9};

TEST_F(Rp1210EndToEndTest, J1939TravelsUnderCommandFiltersWithBigEndianStampsAndEcho) {
  const int16_t a = Connect("J1939"), b = Connect("J1939");
  // b: PGN 0xFEF1 only (flags bit 0). a: everything, echo on.
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_J1939_FILTERS, b, {0x01, 0xF1, 0xFE, 0x00, 0, 0, 0}), 0);
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, a, {}), 0);
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ECHO, a, {1}), 0);

  const uint32_t before = GetTickCount();
  EXPECT_EQ(rp.Send(a, kFef1Message), 0);
  EXPECT_EQ(rp.Send(a, kFef2Message), 0);
  const auto atB = rp.Read(b, 1, kArrival);
  const uint32_t after = GetTickCount();
  ASSERT_EQ(atB.size(), 1u);
  ASSERT_EQ(atB[0].size(), 18u) << "stamp, PGN, priority, source, destination, 8 data bytes";
  EXPECT_EQ(Bytes(atB[0].begin() + 4, atB[0].end()), kFef1Message);
  EXPECT_LE(StampOf(atB[0]) - before, after - before) << "big-endian tick at reception";
  EXPECT_TRUE(rp.Read(b, 1, 300ms).empty()) << "0xFEF2 is filtered out";

  const auto atA = rp.Read(a, 2, kArrival);
  ASSERT_EQ(atA.size(), 2u) << "both echoes";
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& sent = i == 0 ? kFef1Message : kFef2Message;
    EXPECT_EQ(atA[i][4], 1) << "echo byte";
    EXPECT_EQ(Bytes(atA[i].begin() + 5, atA[i].end()), sent);
  }

  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ECHO, a, {0}), 0);
  EXPECT_EQ(rp.Send(a, kFef1Message), 0);
  EXPECT_TRUE(rp.Read(a, 1, 300ms).empty()) << "no echo with echo off";
  EXPECT_EQ(rp.Read(b, 1, kArrival).size(), 1u);
}

TEST_F(Rp1210EndToEndTest, CanIdentifiersArriveMostSignificantByteFirst) {
  const int16_t a = Connect("CAN"), b = Connect("CAN");
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  const Bytes extended = {1, 0x18, 0xFE, 0xF1, 0x00, 0xAA, 0xBB};
  const Bytes standard = {0, 0x07, 0xE8, 0x11, 0x22, 0x33};
  EXPECT_EQ(rp.Send(a, extended), 0);
  EXPECT_EQ(rp.Send(a, standard), 0);
  const auto records = rp.Read(b, 2, kArrival);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Bytes(records[0].begin() + 4, records[0].end()), extended);
  EXPECT_EQ(Bytes(records[1].begin() + 4, records[1].end()), standard);
}

TEST_F(Rp1210EndToEndTest, J1708MessagesPassTheirMidFilter) {
  const int16_t a = Connect("J1708"), b = Connect("J1708");
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_J1708_FILTERS, b, {0x80}), 0);
  EXPECT_EQ(rp.Send(a, {8, 0x81, 0x33}), 0);
  EXPECT_EQ(rp.Send(a, {8, 0x80, 0x11, 0x22}), 0);
  // MID 0x81 went first: had it passed, it would come before MID 0x80.
  const auto records = rp.Read(b, 1, kArrival);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Bytes(records[0].begin() + 4, records[0].end()), (Bytes{0x80, 0x11, 0x22}));
  EXPECT_TRUE(rp.Read(b, 1, 300ms).empty());
  EXPECT_EQ(rp.ClientDisconnect(a), 0);
  EXPECT_EQ(rp.ClientDisconnect(b), 0);
}

// A blocking read on a thread of its own; its result stays 1 until the read returns.
struct BlockedRead {
  BlockedRead(Rp1210& rp, int16_t id)
      : thread([this, &rp, id] {
          tid = gettid();
          char buffer[64];
          result = rp.ReadMessage(id, buffer, sizeof buffer, 1);
        }) {}
  ~BlockedRead() {
    if (thread.joinable()) thread.join();
  }
  /// Asleep inside the read (its only wait).
  bool Asleep() const { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; }
  /// @returns the read's result, once it has returned.
  int Join() {
    thread.join();
    return result.load();
  }

  std::atomic<pid_t> tid{0};
  std::atomic<int> result{1};
  std::thread thread;  // last: it runs on the fields above
};

TEST_F(Rp1210EndToEndTest, ABlockingReadWakesForAMessageAndForADisconnect) {
  const int16_t a = Connect("J1939"), b = Connect("J1939");
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  {
    BlockedRead read(rp, b);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read.result.load(), 1) << "still waiting";
    EXPECT_EQ(rp.Send(a, kFef1Message), 0);
    EXPECT_EQ(read.Join(), 18);
  }
  BlockedRead read(rp, b);
  ASSERT_TRUE(WaitUntil([&] { return read.Asleep(); })) << "before the disconnect comes";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read.result.load(), 1) << "still waiting";
  EXPECT_EQ(rp.ClientDisconnect(b), 0);
  EXPECT_EQ(read.Join(), -RP1210_ERR_CLIENT_DISCONNECTED);
}

struct ServerEnd {
  const char* name;
  int signal;
};

// Names the case in test listings (and so in ctest's test names) instead of its bytes.
void PrintTo(const ServerEnd& end, std::ostream* out) {
  *out << end.name;
}

class Rp1210ServerEndTest : public Rp1210EndToEndTest,
                            public ::testing::WithParamInterface<ServerEnd> {};

// Nothing wakes a blocked read when the server goes, killed outright or ended: it finds out at its
// next look at the link. That look starts a new server, and the same clients are served again.
TEST_P(Rp1210ServerEndTest, ABlockedReadEndsWhenTheServerGoesAndReadsWorkOnceOneIsBack) {
  const int16_t a = Connect("J1939"), b = Connect("J1939");
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  const uint32_t server = test::PublishedServer();
  ASSERT_NE(server, 0u);
  {
    BlockedRead read(rp, b);
    ASSERT_TRUE(WaitUntil([&] { return read.Asleep(); }));
    kill(static_cast<pid_t>(server), GetParam().signal);
    const bool ended = WaitUntil([&] { return read.result.load() != 1; }, kArrival);
    if (!ended) rp.ClientDisconnect(b);  // lets the thread be joined
    ASSERT_TRUE(ended) << "the read still waited 10 s after the server went";
    EXPECT_EQ(read.Join(), -RP1210_ERR_HARDWARE_NOT_RESPONDING);
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        const uint32_t now = test::PublishedServer();
        const Bytes info = rp.HardwareStatus(b);
        return now != 0 && now != server && info.size() == 16 && (info[0] & 1) && (info[2] & 1);
      },
      20s))
      << "no new server with its link up";
  EXPECT_EQ(rp.Send(a, kFef1Message), 0);
  EXPECT_EQ(rp.Read(b, 1, kArrival).size(), 1u) << "the client reads again";
}

INSTANTIATE_TEST_SUITE_P(Ends, Rp1210ServerEndTest,
                         ::testing::Values(ServerEnd{"Killed", SIGKILL},
                                           ServerEnd{"Terminated", SIGTERM}),
                         [](const auto& end) { return std::string(end.param.name); });

TEST_F(Rp1210EndToEndTest, AClaimedAddressAllowsLongDirectedMessages) {
  const int16_t a = Connect("J1939"), b = Connect("J1939");
  Bytes directed = {0x00, 0xEF, 0x00, 6, 0x80, 0x21};
  directed.resize(6 + 20, 0x5A);
  EXPECT_EQ(rp.Send(a, directed), RP1210_ERR_ADDRESS_NEVER_CLAIMED);
  EXPECT_EQ(rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, a, {0x80, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}),
            0);
  EXPECT_EQ(rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, b, {0x21, 2, 0, 0, 0, 0, 0, 0, 0x10, 0}),
            0);
  // A second claim of 0x80 with a higher NAME loses.
  const int16_t c = Connect("J1939");
  EXPECT_EQ(rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, c, {0x80, 9, 0, 0, 0, 0, 0, 0, 0x10, 0}),
            RP1210_ERR_ADDRESS_CLAIM_FAILED);
  // Transport frames reach only connections whose filter passes them.
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, a, {}), 0);
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  EXPECT_EQ(rp.Send(a, directed), 0);
  bool found = false;
  WaitUntil(
      [&] {
        for (const Bytes& record : rp.Read(b, 1, 100ms)) {
          found = found || Bytes(record.begin() + 4, record.end()) == directed;
        }
        return found;
      },
      5s);
  EXPECT_TRUE(found) << "the 20 data bytes arrive whole at 0x21";
}

// A transfer to a node that an earlier transfer still runs to waits aside, and while it waits the
// client's other messages go out as fast as when nothing waits; a single frame to that node stays
// behind it. Node 0x33 never answers, so the first transfer runs until its time-out (1.25 s). The
// echoes show the order in which the client library took the messages.
TEST_F(Rp1210EndToEndTest, MessagesToANodeKeepTheirOrderWhileTheClientsOthersGoOn) {
  const int16_t a = Connect("J1939");
  ASSERT_EQ(rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, a, {0x80, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}),
            0);
  ASSERT_EQ(rp.Command(RP1210_CMD_SET_ECHO, a, {1}), 0);
  auto toNode = [](uint8_t marker, int dataBytes) {
    Bytes m = {0x00, 0xEF, 0x00, 6, 0x80, 0x33};
    m.resize(6 + static_cast<size_t>(dataBytes), marker);
    return m;
  };
  constexpr uint8_t kFirst = 1, kSecond = 2, kSingle = 3, kPlain = 4;
  constexpr int kPlainFrames = 150;
  ASSERT_EQ(rp.Send(a, toNode(kFirst, 20)), 0);
  ASSERT_EQ(rp.Send(a, toNode(kSecond, 20)), 0);
  ASSERT_EQ(rp.Send(a, toNode(kSingle, 8)), 0);
  for (int i = 0; i < kPlainFrames; ++i) {
    ASSERT_EQ(rp.Send(a, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, kPlain, uint8_t(i)}), 0);
  }
  // Echo records: stamp (4), echo byte, PGN (3), priority, source, destination, data.
  std::vector<uint8_t> order;
  std::vector<uint32_t> plainStamps;
  WaitUntil(
      [&] {
        for (const Bytes& record : rp.Read(a, 1, 10ms)) {
          if (record.size() < 12 || record[4] != 1) continue;
          order.push_back(record[11]);
          if (record[11] == kPlain) plainStamps.push_back(StampOf(record));
        }
        return order.size() >= kPlainFrames + 3;
      },
      10s);
  ASSERT_EQ(order.size(), kPlainFrames + 3u) << "echoes of every message within 10 s";
  const auto at = [&](uint8_t marker) {
    return std::find(order.begin(), order.end(), marker) - order.begin();
  };
  EXPECT_EQ(at(kFirst), 0);
  EXPECT_LT(at(kSecond), at(kSingle)) << "the single frame overtook the transfer before it";
  const long plainFirst = std::count(order.begin(), order.begin() + at(kSecond), kPlain);
  EXPECT_EQ(plainFirst, kPlainFrames)
      << "plain frames taken while the second transfer waited for the first to time out";
  if (plainStamps.size() > 1) {
    std::printf("%zu plain frames taken over %u ms while a transfer waited aside\n",
                plainStamps.size(), plainStamps.back() - plainStamps.front());
  }
}

TEST_F(Rp1210EndToEndTest, HardwareStatusShowsTheLinkTheConnectionsAndTheClientsProtocol) {
  const int16_t j1939 = Connect("J1939"), can = Connect("CAN:Channel=2");
  const Bytes info = rp.HardwareStatus(can);
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(info[0], 5) << "link connected";
  EXPECT_EQ(info[1], 2) << "connections";
  EXPECT_EQ(info[2] & 1, 1) << "CAN 1 available";
  EXPECT_EQ(info[3], 0);
  EXPECT_EQ(info[7], 1) << "a CAN client";
  EXPECT_EQ(rp.HardwareStatus(j1939)[3], 1) << "a J1939 client";
  char two[2];
  EXPECT_EQ(rp.GetHardwareStatus(j1939, two, 8, 0), RP1210_ERR_INVALID_CLIENT_ID);
  char text[80];
  EXPECT_EQ(rp.GetErrorMsg(RP1210_ERR_ADDRESS_LOST, text), 0);
  EXPECT_STREQ(text, "The address has been lost.");
  char version[4];
  rp.ReadVersion(&version[0], &version[1], &version[2], &version[3]);
  EXPECT_EQ(std::string(version, 4), "1020");
}

// An idle client's receive thread sleeps until its connection has a message: of the threads a
// connect starts, only the client library's own reader may wake on a timer.
TEST_F(Rp1210EndToEndTest, AnIdleClientsThreadsSleepUntilAMessageComes) {
  const auto before = Wakeups();
  const int16_t b = Connect("J1939");
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  std::this_thread::sleep_for(300ms);
  const auto idleStart = Wakeups();
  std::this_thread::sleep_for(1s);
  const auto idleEnd = Wakeups();
  int waking = 0;
  for (const auto& [tid, count] : idleEnd) {
    if (before.count(tid) || !idleStart.count(tid)) continue;
    if (count - idleStart.at(tid) >= 5) ++waking;
  }
  EXPECT_LE(waking, 1) << "threads of the connect that woke at least 5 times in 1 s of quiet";

  const int16_t a = Connect("J1939");
  EXPECT_EQ(rp.Send(a, kFef1Message), 0);
  EXPECT_EQ(rp.Read(b, 1, kArrival).size(), 1u) << "a message after the quiet arrives";
}

// The server's modes end with the client that switched them on, whoever else stays connected.
TEST_F(Rp1210EndToEndTest, ModesEndWithTheirOwnerWhileOthersStayConnected) {
  const struct {
    const char* mode;
    std::function<int16_t()> connectOwner;  // alone: only then may a client switch a mode on
    const char* other;                      // stays connected throughout
    const char* refused;                    // a protocol refused while the mode is on
  } cases[] = {
      {"J1708 raw",
       [&] {
         const int16_t id = Connect("J1708");
         EXPECT_EQ(rp.Command(RP1210_CMD_SET_J1708_MODE, id, {0}), 0);
         return id;
       },
       "J1939", "J1708"},
      {"J1939 transport", [&] { return rp.ClientConnect(nullptr, 1, "J1939", 0, 0, 1); }, "J1708",
       "J1939"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const int16_t owner = c.connectOwner();
    ASSERT_TRUE(IsClientId(owner)) << owner;
    const int16_t other = Connect(c.other);
    EXPECT_EQ(rp.Connect(c.refused), RP1210_ERR_CONNECT_NOT_ALLOWED) << "while the mode is on";
    EXPECT_EQ(rp.ClientDisconnect(owner), 0);
    const int16_t next = rp.Connect(c.refused);
    EXPECT_TRUE(IsClientId(next)) << next << ": the mode left with its owner";
    EXPECT_EQ(rp.ClientDisconnect(next), 0);
    EXPECT_EQ(rp.ClientDisconnect(other), 0);
  }
}

bool Uncounted() {
  const auto header = test::ReadHeader();
  return !header || header->ProcessCount == 0;
}

// Command 300 gives up the keep-alive: once the application unloads the library, nothing keeps
// this process counted, and the server ends after its usual delay.
TEST_F(Rp1210EndToEndTest, ReleasingTheKeepAliveAndUnloadingLetsTheServerEnd) {
  rp.SetMessageSink([](void*, RP1210_HWND, uint32_t, uintptr_t, intptr_t) {}, nullptr);
  const int16_t gone = Connect("J1939");
  const int16_t left = Connect("J1939", reinterpret_cast<RP1210_HWND>(0x77));  // still connected
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, left, {}), 0);
  EXPECT_EQ(rp.Send(gone, kFef1Message), 0);
  EXPECT_EQ(rp.Read(left, 1, kArrival).size(), 1u);
  const uint32_t server = test::PublishedServer();
  ASSERT_NE(server, 0u);
  EXPECT_EQ(rp.ClientDisconnect(gone), 0);
  EXPECT_EQ(rp.Command(RP1210_CMD_RELEASE_KEEP_ALIVE, 200, {}), 0);
  rp.Unload();
  EXPECT_TRUE(WaitUntil(Uncounted, 5s));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, 15s));
}

// The same for an application of the client library alone.
TEST_F(Rp1210EndToEndTest, UnloadingTheClientLibraryAloneLetsTheServerEnd) {
  ASSERT_TRUE(WaitUntil([] { return test::PublishedServer() != 0; }, kArrival));
  std::this_thread::sleep_for(1s);  // the server has seen this process (it looks every 400 ms)
  rp.Unload();
  void* tola = dlopen((BinDirectory() + "/libTOLA.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(tola, nullptr) << dlerror();
  auto connect = reinterpret_cast<decltype(&TOLA_Connect)>(dlsym(tola, "TOLA_Connect"));
  auto disconnect = reinterpret_cast<decltype(&TOLA_Disconnect)>(dlsym(tola, "TOLA_Disconnect"));
  ASSERT_TRUE(connect && disconnect);
  TOLA_HANDLE handle = connect();
  ASSERT_NE(handle, nullptr);
  const uint32_t server = test::PublishedServer();
  ASSERT_NE(server, 0u);
  EXPECT_EQ(disconnect(handle), TOLA_SUCCESS);
  dlclose(tola);
  EXPECT_TRUE(WaitUntil(Uncounted, 5s));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, 15s));
}

std::atomic<int> posts{0};

TEST_F(Rp1210EndToEndTest, EveryReceivedMessageIsPostedToTheApplicationsSink) {
  posts = 0;
  rp.SetMessageSink(
      [](void*, RP1210_HWND window, uint32_t message, uintptr_t, intptr_t length) {
        if (window == reinterpret_cast<RP1210_HWND>(0x77) && message >= 0xC000 && length == 19) {
          ++posts;
        }
      },
      nullptr);
  const int16_t a = Connect("J1939"), b = Connect("J1939", reinterpret_cast<RP1210_HWND>(0x77));
  EXPECT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, b, {}), 0);
  EXPECT_EQ(rp.Send(a, kFef1Message), 0);
  EXPECT_TRUE(WaitUntil([] { return posts.load() == 1; }, kArrival));
  rp.SetMessageSink(nullptr, nullptr);
}

}  // namespace
}  // namespace tola
