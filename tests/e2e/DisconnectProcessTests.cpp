// Disconnects and process ends of both libraries against the real TOLAserver and adapter-sim at
// the line rate of its serial link: what a connection accepted goes out before its slot is given
// back, for as long as the server keeps reading it, however many other applications start
// sharing the line meanwhile; a server that reads nothing is given up on, for all connections of
// a process at once, and a disconnect that cannot finish says so. A freed slot starts clean.

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/ProgressWatch.h"
#include "client/TransportSender.h"
#include "platform/NamedMutex.h"
#include "rp1210/RP1210.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/e2e/SerialLinkFixture.h"
#include "tests/helpers/Rp1210Library.h"

namespace tola {
namespace {

using test::ReadOwners;
using test::ReadSlot;

// Another participant of the channel holding its mutex: a thread of this process (which maps the
// area through its own connections) takes it and keeps it for `longest`, or until LetGo.
class MutexHolder {
 public:
  explicit MutexHolder(std::chrono::milliseconds longest)
      : thread_([this, longest] {
          NamedMutex mutex("Global\\TOLA_Driver_Mutex");
          // Everyone else holds it for moments only.
          bool locked = false;
          for (int attempt = 0; attempt < 10 && !locked; ++attempt) {
            locked = mutex.Lock(kMutexWaitMs);
          }
          held_.set_value(locked);
          letGo_.get_future().wait_for(longest);
          if (locked) mutex.Unlock();
        }) {}
  /// Waits until the mutex is let go.
  ~MutexHolder() { thread_.join(); }
  /// Waits until the mutex is held. @returns false when it could not be taken.
  bool Held() { return held_.get_future().get(); }
  void LetGo() {
    std::call_once(letGoOnce_, [this] { letGo_.set_value(); });
  }

 private:
  std::promise<bool> held_;
  std::promise<void> letGo_;
  std::once_flag letGoOnce_;
  std::thread thread_;
};

// A connection of `app` whose queue is filled with frames marked `marker`, numbered from 0, until
// the library takes no more, then disconnected on a thread of its own, so the test can act on the
// line while the disconnect waits. `looped` reads what the adapter's loop brings back of them to
// `reader`.
class FullQueueDisconnect {
 public:
  FullQueueDisconnect(Application& app, TOLA_HANDLE reader, uint8_t marker)
      : looped(app, reader, marker), app_(app), sender_(app.Connect()) {
    EXPECT_NE(sender_, nullptr);
    for (uint16_t i = 0; sender_ != nullptr && app.SendNumbered(sender_, marker, i); ++i) {
      taken.insert(i);
    }
  }
  /// Waits for a disconnect still under way, when the test stopped before it finished.
  ~FullQueueDisconnect() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      result_ = app_.Disconnect(sender_);
      done_ = true;
    });
  }
  /// Reads the loop until the disconnect has ended, for `limit` at most, and waits for its end.
  /// @returns the disconnect's answer.
  uint32_t Finish(std::chrono::seconds limit) {
    WaitUntil(
        [&] {
          looped.Read();
          return done_.load();
        },
        limit);
    thread_.join();
    return result_;
  }

  LoopedBack looped;
  std::set<uint16_t> taken;  // the numbers of the frames the library took

 private:
  Application& app_;
  const TOLA_HANDLE sender_;
  std::atomic<bool> done_{false};
  uint32_t result_ = 0;
  std::thread thread_;
};

// The slots whose bits are set in the shared header.
uint16_t SlotBits() {
  const auto header = ReadHeader();
  return header ? header->SlotMask : 0;
}

class DisconnectProcessTest : public SerialLinkProcessTest {
 protected:
  void TearDown() override {
    flooders.clear();
    SerialLinkProcessTest::TearDown();
  }

  /// A connection that reads what the adapter's loop brings back of PGN 0xFEF1 (from 0xF9), and
  /// nothing else: the other applications' traffic never crowds its queue.
  TOLA_HANDLE LoopReader(Application& app) {
    TOLA_HANDLE reader = app.Connect();
    const TFilterRequest looped{3, 2, {0x05, 0xF1, 0xFE, 0x00, 0, 0xF9, 0}};  // PGN and source
    EXPECT_EQ(app.ConfigFilter(reader, &looped), TOLA_SUCCESS);
    return reader;
  }

  /// Waits until the adapter reports channel 1 up to the RP1210A client `id` of `rp`.
  static void AwaitChannel1(test::Rp1210Library& rp, int16_t id) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          const test::Bytes info = rp.HardwareStatus(id);
          return !info.empty() && (info[2] & 1);
        },
        10s));
  }

  /// adapter-sim at its line's rate with its loop-back on, `app` loaded, and its LoopReader
  /// `reader` connected once the link is up.
  void StartLoopReader(Application& app, TOLA_HANDLE& reader) {
    PlugAtLineRate({"--loopback"});
    ASSERT_TRUE(app.Load());
    reader = LoopReader(app);
    ASSERT_NE(reader, nullptr);
    servers.insert(PublishedServer());
    ASSERT_TRUE(WaitUntil([&] { return app.GetStatus(reader) == 0x10102u; }, kFindLimit));
  }

  /// An application in a process of its own (e2e-client) puts `frames` frames marked 0xD1 from
  /// 0x81 as fast as the library takes them, then ends as `ending` says ("exit", or
  /// "disconnect-exit"), with status 0.
  void SendFromAProcessThatEnds(uint16_t frames, const std::string& ending) {
    Child client({BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
    ASSERT_TRUE(WaitUntil([&] { return client.OutputHas("connected\n"); }, 10s));
    ASSERT_TRUE(client.WriteInput("send " + std::to_string(frames) + "\n" + ending + "\n"));
    EXPECT_EQ(client.Wait(60s), 0) << client.Output();
    EXPECT_TRUE(client.OutputHas("sent " + std::to_string(frames))) << client.Output();
  }

  /// Has `client`, an application in a process of its own (e2e-client) with one connection, open
  /// more until it holds `count`.
  static void OpenConnections(Child& client, int count) {
    const std::string more = std::to_string(count - 1);
    ASSERT_TRUE(client.WriteInput("open " + more + "\n"));
    ASSERT_TRUE(WaitUntil([&] { return client.OutputHas("opened " + more + "\n"); }, 10s))
        << client.Output();
  }

  /// `count` more applications, each in a process of its own, that put frames of another PGN as
  /// fast as the library takes them, sharing the line with what is already queued.
  void StartFlooders(int count) {
    const size_t first = flooders.size();
    for (int i = 0; i < count; ++i) {
      flooders.push_back(std::make_unique<Child>(std::vector<std::string>{
          BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"}));
    }
    for (size_t i = first; i < flooders.size(); ++i) {
      Child& flooder = *flooders[i];
      ASSERT_TRUE(WaitUntil([&] { return flooder.OutputHas("connected\n"); }, 10s));
      ASSERT_TRUE(flooder.WriteInput("flood\n"));
      ASSERT_TRUE(WaitUntil([&] { return flooder.OutputHas("flooding\n"); }, 10s));
    }
  }
  /// Ends the flooding, each of them having had frames taken, and the flooders (killed: what
  /// they left queued does not matter here).
  void StopFlooders() {
    for (const auto& flooder : flooders) EXPECT_TRUE(flooder->WriteInput("stop\n"));
    for (const auto& flooder : flooders) {
      EXPECT_TRUE(WaitUntil([&] { return flooder->OutputHas("flooded "); }, 10s));
      EXPECT_FALSE(flooder->OutputHas("flooded 0\n")) << "a flooder had nothing taken";
    }
    flooders.clear();
  }

  std::vector<std::unique_ptr<Child>> flooders;
};

// An RP1210A J1939 message of PGN `pgn` from `source` to `to` with `size` data bytes.
test::Bytes Rp1210Message(uint32_t pgn, uint8_t source, uint8_t to, int size) {
  test::Bytes m{uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16), 6, source, to};
  const test::Bytes data = test::Payload(size);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Stops the server (SIGSTOP) at a moment it does not hold the shared mutex, as a server that
// stalls between two requests; it goes on (SIGCONT) when this ends.
class StoppedServer {
 public:
  explicit StoppedServer(uint32_t server) : server_(static_cast<pid_t>(server)) {
    NamedMutex mutex("Global\\TOLA_Driver_Mutex");
    NamedMutexLock held(mutex, 10000);
    EXPECT_TRUE(held) << "the server kept the shared mutex";
    EXPECT_EQ(kill(server_, SIGSTOP), 0);
  }
  ~StoppedServer() { kill(server_, SIGCONT); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

 private:
  const pid_t server_;
};

// A connection that puts frames as fast as the library takes them and is then disconnected, or
// whose process then ends without disconnecting, leaves a full request ring behind: more than the
// line carries in a second. Every frame the library took goes out before the slot is given back.
TEST_F(DisconnectProcessTest, EveryFrameTakenGoesOutBeforeTheSlotIsGivenBack) {
  PlugAtLineRate({"--loopback"});
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE reader = app.Connect();
  ASSERT_NE(reader, nullptr);
  servers.insert(PublishedServer());
  ASSERT_TRUE(WaitUntil([&] { return app.GetStatus(reader) == 0x10102u; }, kFindLimit));
  TFilterRequest passAll{1, 2, {}};
  ASSERT_EQ(app.ConfigFilter(reader, &passAll), TOLA_SUCCESS);
  constexpr uint16_t kFrames = 2000;  // about 3 s of line

  // Disconnected by the application.
  LoopedBack disconnected(app, reader, 0xD0);
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  for (uint16_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return app.SendNumbered(sender, 0xD0, i, 0x81); }, 10s));
  }
  EXPECT_EQ(app.Disconnect(sender), TOLA_SUCCESS);
  EXPECT_TRUE(disconnected.Await(Numbers(0, kFrames), 20s))
      << disconnected.Missing(Numbers(0, kFrames));

  // Its process ends (e2e-client puts frames marked 0xD1 from 0x81, then calls exit()).
  LoopedBack ended(app, reader, 0xD1);
  ASSERT_NO_FATAL_FAILURE(SendFromAProcessThatEnds(kFrames, "exit"));
  EXPECT_TRUE(ended.Await(Numbers(0, kFrames), 20s)) << ended.Missing(Numbers(0, kFrames));
  app.Unload();
}

// RP1210_SendMessage only queues the record, yet answers that it was sent: a client that queues
// hundreds of records and disconnects at once still gets every one of them onto a line at its
// real rate, and another client receives them all, in order.
TEST_F(DisconnectProcessTest, RecordsQueuedBeforeAnRp1210DisconnectAllReachTheOtherClient) {
  PlugAtLineRate();
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));  // starts the server, which looks for the adapter
  const int16_t sender = rp.Connect("J1939"), reader = rp.Connect("J1939");
  ASSERT_TRUE(sender >= 0 && sender < 128) << sender;
  ASSERT_TRUE(reader >= 0 && reader < 128) << reader;
  ASSERT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, reader, {}), 0);
  // Frames are copied between connections once the adapter reports channel 1 up.
  ASSERT_NO_FATAL_FAILURE(AwaitChannel1(rp, reader));

  constexpr int kRecords = 300;  // half a second of the line
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(rp.Send(sender, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, uint8_t(i), uint8_t(i >> 8)}), 0);
  }
  ASSERT_EQ(rp.ClientDisconnect(sender), 0);

  // Records: stamp (4), PGN (3), priority, source, destination, then the two data bytes.
  std::vector<int> seen;
  for (const test::Bytes& record : rp.Read(reader, kRecords, 20s)) {
    if (record.size() == 12 && record[8] == 0x80) seen.push_back(record[10] | record[11] << 8);
  }
  std::vector<int> sent(kRecords);
  for (int i = 0; i < kRecords; ++i) sent[i] = i;
  EXPECT_EQ(seen, sent);
  rp.Unload();
}

// A connection fills its queue and disconnects; ten other applications start flooding the line
// while the disconnect waits, so the server reads the connection's queue at a tenth of the pace
// there was when the disconnect began. The wait follows the server's reads, and every frame the
// library took goes out.
TEST_F(DisconnectProcessTest, DisconnectWaitsWhileSendersThatStartDuringItShareTheLine) {
  Application app;
  TOLA_HANDLE reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartLoopReader(app, reader));
  FullQueueDisconnect sender(app, reader, 0xD5);
  ASSERT_GT(sender.taken.size(), 500u) << "the queue was not full";

  sender.Start();
  StartFlooders(10);
  EXPECT_EQ(sender.Finish(120s), TOLA_SUCCESS);
  StopFlooders();
  EXPECT_TRUE(sender.looped.Await(sender.taken, 20s)) << sender.looped.Missing(sender.taken);
  app.Unload();
}

// An RP1210A client queues 2,000 records (RP1210_SendMessage answers 0 for each) and disconnects;
// two other applications start flooding the line while it hands its queue over. Every record goes
// out, and sends while the disconnect runs answer that the hardware is not responding (the client
// is not gone yet).
TEST_F(DisconnectProcessTest, Rp1210DisconnectHandsOverWhileSendersThatStartDuringItShareTheLine) {
  PlugAtLineRate({"--loopback"});
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE reader = LoopReader(app);
  ASSERT_NE(reader, nullptr);
  const int16_t sender = rp.ClientConnect(nullptr, 1, "J1939", 32768, 0, 0);
  ASSERT_TRUE(sender >= 0 && sender < 128) << sender;
  auto record = [](uint8_t marker, int i) {
    return test::Rp1210Library::Bytes{0xF1,   0xFE,       0x00,           6, 0x80, 0xFF,
                                      marker, uint8_t(i), uint8_t(i >> 8)};
  };
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return rp.Send(sender, record(0xD6, i)) == 0; }, 10s)) << i;
  }

  LoopedBack looped(app, reader, 0xD6);
  std::atomic<bool> done{false};
  int16_t result = -1;
  std::thread disconnect([&] {
    result = rp.ClientDisconnect(sender);
    done = true;
  });
  StartFlooders(2);
  std::vector<int16_t> answers;
  while (!done.load()) {
    answers.push_back(rp.Send(sender, record(0xD7, 0)));
    looped.Read();
    std::this_thread::sleep_for(1ms);
  }
  disconnect.join();
  // The last answer may have raced the client's removal.
  if (!answers.empty() && answers.back() == RP1210_ERR_INVALID_CLIENT_ID) answers.pop_back();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(std::set<int16_t>(answers.begin(), answers.end()),
            std::set<int16_t>{RP1210_ERR_HARDWARE_NOT_RESPONDING});
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rp.Send(sender, record(0xD7, 0)), RP1210_ERR_INVALID_CLIENT_ID);
  StopFlooders();
  std::set<uint16_t> sent;
  for (int i = 0; i < kRecords; ++i) sent.insert(static_cast<uint16_t>(i));
  EXPECT_TRUE(looped.Await(sent, 20s)) << looped.Missing(sent);
  rp.Unload();
  app.Unload();
}

// RP1210_SendMessage answers 0 once a multi-packet message is queued; a disconnect right after
// lets the transfers it started end: a broadcast (BAM) and a directed transfer (RTS/CTS, answered
// by the simulated node) both reach the node.
TEST_F(DisconnectProcessTest, Rp1210DisconnectLetsTheClientsTransfersEnd) {
  Child& sim = PlugAdapter({"--baud", "115200"});
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  const int16_t id = rp.Connect("J1939");
  ASSERT_TRUE(id >= 0 && id < 128) << id;
  // The peer's answers to a directed transfer reach only a connection whose filter passes them.
  ASSERT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, id, {}), 0);
  ASSERT_NO_FATAL_FAILURE(AwaitChannel1(rp, id));
  ASSERT_EQ(rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, id, {0x80, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}),
            0);
  EXPECT_EQ(rp.Send(id, Rp1210Message(0x00FEF1, 0x80, 0xFF, 20)), 0);
  EXPECT_EQ(rp.Send(id, Rp1210Message(0x00EF00, 0x80, 0xF9, 100)), 0);
  EXPECT_EQ(rp.ClientDisconnect(id), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return sim.OutputHas("peer received PGN 0x0FEF1, 20 bytes from 0x80 by BAM"); }, 10s))
      << sim.Output();
  EXPECT_TRUE(WaitUntil(
      [&] { return sim.OutputHas("peer received PGN 0x0EF00, 100 bytes from 0x80 to 0xF9"); }, 10s))
      << sim.Output();
  rp.Unload();
}

// Transfers to one node take turns across a process's connections, and every broadcast goes to
// 255: three RP1210A clients each queue a broadcast of 300 bytes (RP1210_SendMessage answers 0),
// and the library is unloaded at once, as at the process's exit. Each broadcast takes longer than
// the stall limit; the two that wait behind another's see it move and go in their turn, so all
// three reach the node.
TEST_F(DisconnectProcessTest, Rp1210BroadcastsWaitingTheirTurnAllGoOutAtUnload) {
  Child& sim = PlugAdapter({"--baud", "115200"});
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  constexpr int kClients = 3;
  constexpr int kBytes = 300;  // 43 packets, at least 50 ms apart: 2.1 s or more
  std::vector<int16_t> ids;
  for (int i = 0; i < kClients; ++i) {
    ids.push_back(rp.Connect("J1939"));
    ASSERT_TRUE(ids.back() >= 0 && ids.back() < 128) << ids.back();
  }
  ASSERT_NO_FATAL_FAILURE(AwaitChannel1(rp, ids[0]));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(rp.Send(ids[i], Rp1210Message(0x00FEF1, uint8_t(0x80 + i), 0xFF, kBytes)), 0);
  }
  rp.Unload();
  for (int i = 0; i < kClients; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "peer received PGN 0x0FEF1, %d bytes from 0x%02X by BAM",
                  kBytes, 0x80 + i);
    EXPECT_TRUE(WaitUntil([&] { return sim.OutputHas(line); }, 10s)) << line << sim.Output();
  }
}

// The server stops (SIGSTOP) while an RP1210A client's queue waits, and the client disconnects:
// the stall is waited out once, whatever the client queued. With a full queue of frames, the
// client library's close, which waits for the same server, counts the stall from when the
// hand-over saw it begin rather than afresh. With thirty directed transfers to the node, each one
// started meanwhile only times out, which is no progress: the wait ends within the stall limit
// plus at most the time-out of the transfer that was running.
TEST_F(DisconnectProcessTest, Rp1210DisconnectGivesUpOnAStoppedServerWithinOneStallLimit) {
  PlugAtLineRate();
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  const uint32_t server = PublishedServer();
  constexpr auto kStallLimit = std::chrono::milliseconds(kServerStallLimitMs);
  constexpr auto kTransferTimeout = std::chrono::milliseconds(TTransportSender::kAnswerTimeoutMs);
  constexpr auto kSlack = 1s;  // threads joined and the connection closed, on a loaded machine
  const struct {
    const char* what;
    bool transfers;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"a full queue of frames", false, kStallLimit + kSlack},
      {"thirty directed transfers", true, kStallLimit + kTransferTimeout + kSlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int16_t id = rp.ClientConnect(nullptr, 1, "J1939", 32768, 0, 0);
    ASSERT_TRUE(id >= 0 && id < 128) << id;
    if (c.transfers) {
      // The node's answers reach only a connection whose filter passes them.
      ASSERT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, id, {}), 0);
      ASSERT_NO_FATAL_FAILURE(AwaitChannel1(rp, id));
      ASSERT_EQ(
          rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, id, {0x80, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}),
          0);
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(rp.Send(id, Rp1210Message(0x00EF00, 0x80, 0xF9, 100)), 0) << i;
      }
    } else {
      for (int i = 0; i < 2000; ++i) {  // about 3 s of the line
        ASSERT_EQ(rp.Send(id, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, uint8_t(i), uint8_t(i >> 8)}), 0)
            << i;
      }
    }
    std::chrono::steady_clock::duration took{};
    {
      const StoppedServer stopped(server);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(rp.ClientDisconnect(id), 0);
      took = std::chrono::steady_clock::now() - start;
    }
    std::printf("RP1210A disconnect with %s against a stopped server: %lld ms\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, c.limit);
  }
  rp.Unload();
}

// The process ends (exit()) while another of its threads is inside TOLA_Disconnect of a connection
// with a full queue: the unload waits for that disconnect, and every frame the library took goes
// out.
TEST_F(DisconnectProcessTest, ExitWaitsForADisconnectUnderWayOnAnotherThread) {
  Application app;
  TOLA_HANDLE reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartLoopReader(app, reader));
  LoopedBack looped(app, reader, 0xD1);
  constexpr uint16_t kFrames = 2000;  // e2e-client's frames are marked 0xD1
  ASSERT_NO_FATAL_FAILURE(SendFromAProcessThatEnds(kFrames, "disconnect-exit"));
  EXPECT_TRUE(looped.Await(Numbers(0, kFrames), 20s)) << looped.Missing(Numbers(0, kFrames));
  app.Unload();
}

// An application with fifteen connections, each with a full queue, ends (exit()) while the server
// is stopped: nothing of the queues is read, and the unload gives up on all of them together, once
// the server has read nothing for the stall limit, not once per connection.
TEST_F(DisconnectProcessTest, ExitGivesUpOnAStoppedServerOnceForAllConnections) {
  PlugAtLineRate();
  Child client({BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_TRUE(WaitUntil([&] { return client.OutputHas("connected\n"); }, 10s));
  const uint32_t server = PublishedServer();
  ASSERT_NE(server, 0u);
  servers.insert(server);
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  constexpr int kConnections = 15;
  ASSERT_NO_FATAL_FAILURE(OpenConnections(client, kConnections));

  ASSERT_EQ(kill(static_cast<pid_t>(server), SIGSTOP), 0);
  ASSERT_TRUE(client.WriteInput("fill\n"));
  ASSERT_TRUE(WaitUntil([&] { return client.OutputHas("filled "); }, 10s)) << client.Output();
  unsigned filled = 0;
  const std::string output = client.Output();
  std::sscanf(output.c_str() + output.find("filled "), "filled %u", &filled);
  EXPECT_GT(filled, kConnections * 500u) << "every queue full";
  const auto exiting = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WriteInput("exit\n"));
  const int status = client.Wait(180s);
  const auto took = std::chrono::steady_clock::now() - exiting;
  kill(static_cast<pid_t>(server), SIGCONT);
  EXPECT_EQ(status, 0) << client.Output();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("%d connections with full queues ended in %lld ms against a stopped server\n",
              kConnections, static_cast<long long>(ms));
  // One after another, the connections would wait out the stall limit (2 s) each: 30 s in all.
  EXPECT_LT(took, kConnections * 2s / 2);
}

// A connection passes all CAN traffic, fills its queue with CAN frames and disconnects: its own
// "pass nothing" for CAN cannot be queued, yet the slot it leaves passes nothing, and the next
// connection there, which sets no filter, receives nothing of another connection's CAN frames
// (before, it received them all, and the loop's copies of the last holder's frames as well).
TEST_F(DisconnectProcessTest, ASlotLeftWithAFullQueueStartsClean) {
  PlugAtLineRate({"--loopback"});
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE listener = app.Connect();
  ASSERT_NE(listener, nullptr);
  ASSERT_NO_FATAL_FAILURE(AwaitLinkWithChannel1(app, listener));
  const TFilterRequest canPassAll{1, 1, {}};
  ASSERT_EQ(app.ConfigFilter(listener, &canPassAll), TOLA_SUCCESS);

  const uint16_t before = SlotBits();
  TOLA_HANDLE last = app.Connect();
  ASSERT_NE(last, nullptr);
  const int slot = std::countr_zero(static_cast<uint16_t>(SlotBits() & ~before));
  ASSERT_EQ(app.ConfigFilter(last, &canPassAll), TOLA_SUCCESS);
  // CAN 1, identifier 0x18FEF1F0, the number in the data behind `marker`.
  auto can = [](uint8_t marker, int i) {
    return std::vector<uint8_t>{1, 0xF0, 0xF1, 0xFE, 0x18, marker, uint8_t(i)};
  };
  int taken = 0;
  while (app.PutMessage(last, can(0xC0, taken).data(), 7) == TOLA_SUCCESS) ++taken;
  ASSERT_GT(taken, 300) << "the queue was not full";
  EXPECT_EQ(app.Disconnect(last), TOLA_SUCCESS);
  const auto left = ReadSlot(slot);
  ASSERT_TRUE(left);
  for (const TIdFilter& table : left->CanFilter) {
    EXPECT_EQ(table.Mode, 0);
    EXPECT_EQ(table.Count, 0);
  }

  TOLA_HANDLE next = app.Connect();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(SlotBits() & (1u << slot), 1u << slot) << "the next connection took the freed slot";
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(WaitUntil(
        [&] { return app.PutMessage(sender, can(0xC1, i).data(), 7) == TOLA_SUCCESS; }, 10s));
  }
  // The listener has the server's copy and the loop's of every one: the next connection has had
  // its chance to receive them too.
  std::vector<int> copies(kFrames, 0);
  uint8_t buffer[TOLA_MAX_MESSAGE];
  EXPECT_TRUE(WaitUntil(
      [&] {
        while (const uint32_t length = app.GetMessage(listener, buffer, sizeof buffer)) {
          if (length == 7 && buffer[0] == 1 && buffer[5] == 0xC1) ++copies[buffer[6] % kFrames];
        }
        return std::all_of(copies.begin(), copies.end(), [](int n) { return n >= 2; });
      },
      20s));
  int received = 0;
  while (app.GetMessage(next, buffer, sizeof buffer) != 0) ++received;
  EXPECT_EQ(received, 0) << "the next connection received what it never asked for";
  app.Unload();
}

// While the connection disconnects, another participant holds the shared mutex past the
// release's wait: the disconnect answers that it could not finish (before: success), and the slot
// (its bit, its owner entry and its own record) is free once the mutex is (before: taken for the
// life of the process), and serves the next connection.
TEST_F(DisconnectProcessTest, ADisconnectThatCannotHaveTheMutexStillFreesTheSlot) {
  Application app;
  ASSERT_TRUE(app.Load());
  servers.insert(PublishedServer());
  TOLA_HANDLE keeper = app.Connect();
  ASSERT_NE(keeper, nullptr);
  const uint16_t before = SlotBits();
  TOLA_HANDLE leaving = app.Connect();
  ASSERT_NE(leaving, nullptr);
  const int slot = std::countr_zero(static_cast<uint16_t>(SlotBits() & ~before));

  {
    MutexHolder other(10s);
    ASSERT_TRUE(other.Held());
    EXPECT_EQ(app.Disconnect(leaving), TOLA_SEND_FAILED);
    EXPECT_EQ(app.GetStatus(leaving), TOLA_BAD_HANDLE);
    EXPECT_EQ(SlotBits() & (1u << slot), 1u << slot) << "nobody else takes it meanwhile";
    other.LetGo();
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto owners = ReadOwners();
        const auto left = ReadSlot(slot);
        return (SlotBits() & (1u << slot)) == 0 && owners && owners->SlotOwner[slot] == 0 && left &&
               SlotHolder(*left) == 0 && left->SlotNumber == -1;
      },
      10s))
      << "mask " << SlotBits();
  TOLA_HANDLE next = app.Connect();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(SlotBits(), before | (1u << slot));
  app.Unload();
}

// An application with fifteen connections ends (exit()) while another participant holds the
// shared mutex: the unload gives all of them up in one wait for the mutex, not one wait each
// (before: 15 s, and every slot stayed taken), and the server frees them once the mutex is free.
TEST_F(DisconnectProcessTest, AnExitAgainstAHeldMutexGivesUpEverySlotInOneWait) {
  Application app;  // maps the area: a participant that may hold the mutex for long
  ASSERT_TRUE(app.Load());
  Child client({BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_TRUE(WaitUntil([&] { return client.OutputHas("connected\n"); }, 10s));
  servers.insert(PublishedServer());
  constexpr int kConnections = 15;
  ASSERT_NO_FATAL_FAILURE(OpenConnections(client, kConnections));
  ASSERT_EQ(std::popcount(SlotBits()), kConnections);

  std::chrono::steady_clock::duration took{};
  {
    MutexHolder other(30s);
    ASSERT_TRUE(other.Held());
    const auto exiting = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.WriteInput("exit\n"));
    EXPECT_EQ(client.Wait(60s), 0) << client.Output();
    took = std::chrono::steady_clock::now() - exiting;
    EXPECT_EQ(std::popcount(SlotBits()), kConnections) << "nobody else takes them meanwhile";
    other.LetGo();
  }
  std::printf(
      "%d connections ended in %lld ms while the mutex was held\n", kConnections,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kConnections * std::chrono::milliseconds(kMutexWaitMs) / 3);
  EXPECT_TRUE(WaitUntil([] { return SlotBits() == 0; }, 10s)) << "mask " << SlotBits();
  app.Unload();
}

// A full queue, and 0.1 s into its disconnect another participant holds the shared mutex for
// 1.3 s, longer than one wait for it: the disconnect does not take the lock it could not have for
// "nothing pending", it goes on while the server reads, and the whole queue goes out (before: the
// queue was dropped, 659 of 774 frames, and success answered).
TEST_F(DisconnectProcessTest, ALockStallDuringTheDisconnectLosesNothing) {
  Application app;
  TOLA_HANDLE reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartLoopReader(app, reader));
  FullQueueDisconnect sender(app, reader, 0xD8);
  const std::set<uint16_t>& taken = sender.taken;
  LoopedBack& looped = sender.looped;
  ASSERT_GT(taken.size(), 300u) << "the queue was not full";

  sender.Start();
  std::this_thread::sleep_for(100ms);
  {
    MutexHolder other(1300ms);
    EXPECT_TRUE(other.Held());
  }
  EXPECT_EQ(sender.Finish(60s), TOLA_SUCCESS);
  // The loop brings the frames back in the order they went out: once the last has come, all have.
  EXPECT_TRUE(looped.Await({*taken.rbegin()}, 20s)) << looped.Missing(taken);
  // The server's copy of a frame to the reader needs the mutex too: one whose wait for it runs out
  // while it is held (one a second at most) is dropped for the reader alone, as any copy that
  // cannot be put is, though the frame went out.
  const size_t missing = static_cast<size_t>(std::count_if(
      taken.begin(), taken.end(), [&](uint16_t n) { return looped.Seen().count(n) == 0; }));
  EXPECT_LE(missing, 2u) << looped.Missing(taken);
  app.Unload();
}

// A full queue and the adapter pulled: what waits can no longer go (the server takes it only into
// a transmit queue that the next link empties), so the disconnect ends at once and says it could
// not finish (before: it waited out the 2 s stall limit and answered success).
TEST_F(DisconnectProcessTest, WithTheAdapterPulledADisconnectEndsAtOnce) {
  Child& sim = PlugAtLineRate();
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  servers.insert(PublishedServer());
  ASSERT_TRUE(WaitUntil([&] { return app.GetStatus(sender) == 0x10102u; }, kFindLimit));
  int taken = 0;
  for (uint16_t i = 0; app.SendNumbered(sender, 0xD9, i); ++i) ++taken;
  ASSERT_GT(taken, 300) << "the queue was not full";
  ASSERT_NO_FATAL_FAILURE(Pull(sim));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.Disconnect(sender), TOLA_SEND_FAILED);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "a disconnect with the adapter pulled took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::milliseconds(kServerStallLimitMs));
  app.Unload();
}

// The same through RP1210A: its hand-over of the client's queue and the close that follows both
// end at once when the link is gone, since nothing queued can go out any more.
TEST_F(DisconnectProcessTest, WithTheAdapterPulledAnRp1210DisconnectEndsAtOnce) {
  Child& sim = PlugAtLineRate();
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  servers.insert(PublishedServer());
  const int16_t id = rp.ClientConnect(nullptr, 1, "J1939", 32768, 0, 0);
  ASSERT_TRUE(id >= 0 && id < 128) << id;
  for (int i = 0; i < 2000; ++i) {  // about 3 s of the line
    ASSERT_EQ(rp.Send(id, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, uint8_t(i), uint8_t(i >> 8)}), 0) << i;
  }
  ASSERT_NO_FATAL_FAILURE(Pull(sim));

  const auto start = std::chrono::steady_clock::now();
  rp.ClientDisconnect(id);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "an RP1210A disconnect with the adapter pulled took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::milliseconds(kServerStallLimitMs));
  rp.Unload();
}

// A server that reads nothing (stopped) while the application fills its queue and goes on offering
// frames that are refused for longer than the stall limit: the disconnect counts the stall from the
// server's last read, not from its own start, so it ends at once, and says it could not finish
// (before: it waited 2 s more and answered success).
TEST_F(DisconnectProcessTest, AStallSeenBeforeTheDisconnectIsNotWaitedOutAgain) {
  PlugAtLineRate();
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  const uint32_t server = PublishedServer();
  servers.insert(server);
  ASSERT_TRUE(WaitUntil([&] { return app.GetStatus(sender) == 0x10102u; }, kFindLimit));

  ASSERT_EQ(kill(static_cast<pid_t>(server), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  const auto stallLimit = std::chrono::milliseconds(kServerStallLimitMs);
  uint16_t offered = 0;
  while (std::chrono::steady_clock::now() - stopped < stallLimit + 500ms) {
    if (!app.SendNumbered(sender, 0xDA, offered++)) std::this_thread::sleep_for(10ms);
  }
  const auto start = std::chrono::steady_clock::now();
  const uint32_t result = app.Disconnect(sender);
  const auto took = std::chrono::steady_clock::now() - start;
  kill(static_cast<pid_t>(server), SIGCONT);
  EXPECT_EQ(result, TOLA_SEND_FAILED);
  std::printf(
      "a disconnect %lld ms into a stall took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(start - stopped).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, stallLimit);
  app.Unload();
}

}  // namespace
}  // namespace tola
