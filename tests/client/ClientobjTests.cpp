// The connection and its receive thread against a server played by the test through a real
// shared area: requests are read from the slot's ring, replies written into it.

#include "client/Clientobj.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "client/LibraryState.h"
#include "platform/Process.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/helpers/FakeTickSource.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The hook that lets a reader sleep until its connection has a message.
struct QueueWatcher {
  TAppQueue* queue = nullptr;
  std::atomic<int> calls{0};
  std::atomic<size_t> queuedAtCall{0};
  std::promise<void> entered;
  std::shared_future<void> release;

  static void Notify(void* context) {
    auto* self = static_cast<QueueWatcher*>(context);
    self->queuedAtCall = self->queue->Size();
    if (self->calls++ == 0 && self->release.valid()) {
      self->entered.set_value();
      self->release.wait();
    }
  }
};

TEST(AppQueueTest, NotifiesAfterEachMessageIsQueued) {
  TAppQueue queue(2);
  QueueWatcher watcher;
  watcher.queue = &queue;
  queue.SetNotify(QueueWatcher::Notify, &watcher);
  const uint8_t message[3] = {2, 1, 2};
  queue.Push(message, 3);
  EXPECT_EQ(watcher.calls.load(), 1);
  EXPECT_EQ(watcher.queuedAtCall.load(), 1u) << "the message is there when the reader wakes";
  queue.Push(message, 3);
  queue.Push(message, 3);
  EXPECT_EQ(watcher.calls.load(), 2) << "a dropped message wakes no one";
}

TEST(AppQueueTest, RemovingTheNotificationWaitsForItsCallInProgress) {
  TAppQueue queue;
  QueueWatcher watcher;
  watcher.queue = &queue;
  std::promise<void> release;
  watcher.release = release.get_future().share();
  queue.SetNotify(QueueWatcher::Notify, &watcher);
  const uint8_t message[3] = {2, 1, 2};
  std::thread pusher([&] { queue.Push(message, 3); });
  watcher.entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] { queue.SetNotify(nullptr, nullptr); });
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  removed.get();
  pusher.join();
  queue.Push(message, 3);
  EXPECT_EQ(watcher.calls.load(), 1) << "never called after its removal";
}

const uint8_t kName[8] = {1, 2, 3, 4, 5, 6, 7, 0x80};
// Bound on waits for what must happen, generous for a loaded machine.
constexpr std::chrono::milliseconds kClaimWait = 30s;

class FakeServer {
 public:
  /// Its link reads connected: clients send frames only then.
  explicit FakeServer(uint32_t pid = CurrentProcessId()) : queue_(TZelQueue::sdServer, pid) {
    std::atomic_ref<int16_t>(queue_.Header().LinkState).store(lsConnected);
  }

  /// The next request of a slot (type, then data), waiting for it a while.
  std::optional<Bytes> NextRequest(int slot, std::chrono::milliseconds wait = 2000ms) {
    TMessageRecord record;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    TMessageRing* ring = &queue_.GetSlot(slot)->RequestRing;
    while (!queue_.Peek(ring, &record)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    queue_.Remove(ring);
    Bytes bytes{record.Type};
    bytes.insert(bytes.end(), record.Data, record.Data + record.Length);
    return bytes;
  }
  std::vector<Bytes> AllRequests(int slot) {
    std::vector<Bytes> requests;
    while (auto request = NextRequest(slot, 0ms)) requests.push_back(*request);
    return requests;
  }
  bool Reply(int slot, const Bytes& typeAndData) {
    TMessageRecord record;
    record.Type = typeAndData[0];
    record.Length = static_cast<uint16_t>(typeAndData.size() - 1);
    std::copy(typeAndData.begin() + 1, typeAndData.end(), record.Data);
    const bool put = queue_.Put(&queue_.GetSlot(slot)->ReplyRing, &record);
    queue_.SignalClient(slot);
    return put;
  }
  TZelQueue& Queue() { return queue_; }
  TClientSlot& Slot(int n) { return *queue_.GetSlot(n); }

 private:
  TZelQueue queue_;
};

// Waits for the application queue of `client` to hold a message.
Bytes NextMessage(TTolaClient& client, std::chrono::milliseconds wait = 2000ms) {
  uint8_t buffer[kMaxApiMessage];
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (uint32_t length = client.GetMessage(buffer, sizeof buffer)) {
      return Bytes(buffer, buffer + length);
    }
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

class ClientobjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreshObjectPrefix();
    server.emplace();
    client.emplace(transports, Clock());
    ASSERT_TRUE(client->Open());
    slot = client->SlotIndex();
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }

  virtual const TTickSource& Clock() { return ticks; }

  TSystemTickSource ticks;
  TTransportList transports;
  std::optional<FakeServer> server;
  std::optional<TTolaClient> client;
  int slot = -1;
};

TEST_F(ClientobjTest, MessagesBecomeRequestsAndFailuresQueueNothing) {
  const Bytes can{0x01, 0xF1, 0xFE, 0x00, 0x18, 0xAA};
  EXPECT_EQ(client->PutMessage(can.data(), 6), rcSuccess);
  EXPECT_EQ(server->NextRequest(slot), (Bytes{0x20, 0x11, 0xF1, 0xFE, 0x00, 0x18, 0xAA}));

  EXPECT_EQ(client->PutMessage(can.data(), 4), rcBadLength);
  const Bytes kind6{0x06, 0, 0, 0, 0, 0};
  EXPECT_EQ(client->PutMessage(kind6.data(), 6), rcSendFailed);
  // Directed transport without a claim; with bit 7 of the priority byte it is a broadcast.
  Bytes longDirected = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(13));
  EXPECT_EQ(client->PutMessage(longDirected.data(), 20), rcNotClaimed);
  EXPECT_TRUE(server->AllRequests(slot).empty());

  longDirected[4] |= 0x80;
  EXPECT_EQ(client->PutMessage(longDirected.data(), 20), rcSuccess);
  EXPECT_EQ(server->NextRequest(slot),
            (Bytes{0x35, 1, 0x80, 0xFF, 0xEC, 0x18, 32, 13, 0, 2, 0xFF, 0, 0xEF, 0}));
  // While it runs, another long message to all is refused as busy.
  EXPECT_EQ(client->PutMessage(longDirected.data(), 20), rcTransportBusy);
}

// A put the full request ring refuses brings the server nothing to do, so it is not woken.
TEST_F(ClientobjTest, RefusedPutWakesNobody) {
  const Bytes can{0x01, 0xF1, 0xFE, 0x00, 0x18, 0xAA};
  int puts = 0;
  while (client->PutMessage(can.data(), 6) == rcSuccess) ASSERT_LT(++puts, kRingSize);
  const uint32_t ticket = server->Queue().ServerEvent().Ticket();
  EXPECT_EQ(client->PutMessage(can.data(), 6), rcSendFailed);
  EXPECT_EQ(server->Queue().ServerEvent().Ticket(), ticket);
  server->NextRequest(slot);
  EXPECT_EQ(client->PutMessage(can.data(), 6), rcSuccess);
  EXPECT_NE(server->Queue().ServerEvent().Ticket(), ticket);
}

// The server empties what reaches it while no link is up when the next link comes up: nothing for
// the adapter, frames and claims alike, is accepted then. What the server serves itself (here its
// J1708 mode) still goes.
TEST_F(ClientobjTest, NothingForTheAdapterIsAcceptedWhileTheLinkIsNotConnected) {
  const Bytes can{0x01, 0xF1, 0xFE, 0x00, 0x18, 0xAA};
  const Bytes j1708{0x03, 0x08, 0x80, 0x55};
  const Bytes broadcast = J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, Payload(20));
  const Bytes rawForTheAdapter{0x20, 0x0A, 0x01};
  const Bytes rawJ1708Mode{0x20, 0x45, 0x01};
  auto put = [&](const Bytes& message) {
    return client->PutMessage(message.data(), static_cast<int16_t>(message.size()));
  };
  for (const TLinkState state : {lsStopped, lsSearching}) {
    SCOPED_TRACE(state);
    std::atomic_ref<int16_t>(server->Queue().Header().LinkState).store(state);
    for (const Bytes* message : {&can, &j1708, &broadcast, &rawForTheAdapter}) {
      EXPECT_EQ(put(*message), rcSendFailed);
    }
    EXPECT_EQ(transports.Running(), 0u);
    // A claim then would never reach the bus either.
    EXPECT_EQ(client->ClaimAddress(2, 0x80, kName), rcClaimFailed);
    EXPECT_EQ(put(rawJ1708Mode), rcSuccess);
    EXPECT_EQ(server->AllRequests(slot), (std::vector<Bytes>{{0x45, 0x01}}));
  }
  std::atomic_ref<int16_t>(server->Queue().Header().LinkState).store(lsConnected);
  EXPECT_EQ(put(can), rcSuccess);
}

TEST_F(ClientobjTest, FilterCommandWaitsForItsOwnAcknowledgement) {
  struct Case {
    Bytes ack;  // what the server answers, after an unrelated acknowledgement
    uint32_t result;
  };
  const Case cases[] = {{{0x01, 0x34, 1}, rcSuccess}, {{0x01, 0x34, 0}, rcFilterRefused}};
  for (const Case& c : cases) {
    const TFilterRequest passAll{1, 2, {}};
    auto result = std::async(std::launch::async, [&] {
      return client->ConfigFilter(reinterpret_cast<const uint8_t*>(&passAll));
    });
    ASSERT_EQ(server->NextRequest(slot), (Bytes{0x34, 0x09}));
    server->Reply(slot, {0x01, 0x44, 1});  // another command's: does not complete this one
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    server->Reply(slot, c.ack);
    EXPECT_EQ(result.get(), c.result);
    // Every acknowledgement also reaches the application.
    EXPECT_EQ(NextMessage(*client), (Bytes{0x20, 0x01, 0x44, 1}));
    EXPECT_EQ(NextMessage(*client), (Bytes{0x20, 0x01, 0x34, c.ack[2]}));
  }
}

TEST_F(ClientobjTest, CloseSetsTheChangedFiltersToPassNothing) {
  const TFilterRequest j1708{1, 3, {}}, bad{5, 2, {}};
  std::thread answer([&] {
    server->NextRequest(slot);
    server->Reply(slot, {0x01, 0x44, 1});
  });
  EXPECT_EQ(client->ConfigFilter(reinterpret_cast<const uint8_t*>(&j1708)), rcSuccess);
  answer.join();
  EXPECT_EQ(client->ConfigFilter(reinterpret_cast<const uint8_t*>(&bad)), rcFilterBadArgs);
  const TFilterRequest can{2, 1, {}};
  EXPECT_EQ(client->ConfigFilter(reinterpret_cast<const uint8_t*>(&can)), rcFilterNoAck);
  // The server reads the requests while Close waits for the ring to drain.
  std::vector<Bytes> requests;
  std::thread drain([&] {
    while (auto request = server->NextRequest(slot, 300ms)) requests.push_back(*request);
  });
  client->Close();
  drain.join();
  EXPECT_EQ(requests, (std::vector<Bytes>{{0x24, 0x0D}, {0x24, 0x0F}, {0x44, 0x03}}));
  EXPECT_EQ(server->Queue().Header().SlotMask, 0);
}

// The claim's watch runs on a clock the test holds, so only the conflict can end it.
class ClientobjClaimTest : public ClientobjTest {
 protected:
  const TTickSource& Clock() override { return fakeTicks; }
  FakeTickSource fakeTicks;
};

// A transfer's frames wait behind whatever the connection queued before them. So while one waits
// (here the RTS, not yet read), the connection's frames for the adapter are refused; once it has
// been read, a few may wait unread at a time, no more, so its packets never wait long. (The held
// clock keeps the transfer from timing out meanwhile.)
TEST_F(ClientobjClaimTest, FramesWaitWhileTheConnectionsTransferWaits) {
  client->ReceiveThread()->Claimer().Arm(1);
  const Bytes directed = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(20));
  const Bytes can{0x01, 0xF1, 0xFE, 0x00, 0x18, 0xAA};
  const Bytes rawJ1708Mode{0x20, 0x45, 0x01};
  auto put = [&](const Bytes& message) {
    return client->PutMessage(message.data(), static_cast<int16_t>(message.size()));
  };
  ASSERT_EQ(put(directed), rcSuccess);
  EXPECT_EQ(put(can), rcSendFailed);
  EXPECT_EQ(put(rawJ1708Mode), rcSuccess);  // no frame: the server serves it itself
  // The transfer's thread queues its RTS while this one queued the mode: in either order.
  std::vector<Bytes> read;
  for (int i = 0; i < 2; ++i) read.push_back(server->NextRequest(slot).value_or(Bytes{}));
  std::sort(read.begin(), read.end());
  ASSERT_EQ(read,
            (std::vector<Bytes>{{0x35, 1, 0x80, 0x21, 0xEC, 0x18, 16, 20, 0, 3, 0xFF, 0, 0xEF, 0},
                                {0x45, 0x01}}));
  // The transfer sees the read at its next look and waits for the peer's CTS.
  ASSERT_TRUE(WaitUntil([&] { return put(can) == rcSuccess; }, 10s));
  int accepted = 1;
  while (put(can) == rcSuccess) ASSERT_LE(++accepted, TTransportSender::kMaxAhead);
  EXPECT_EQ(accepted, TTransportSender::kMaxAhead);
  EXPECT_EQ(transports.Running(), 1u);
}

TEST_F(ClientobjClaimTest, ClaimStandsOrFailsAsTheConflictDecides) {
  EXPECT_EQ(client->ClaimAddress(2, 254, kName), rcClaimBadAddress);
  EXPECT_TRUE(server->AllRequests(slot).empty());

  static std::atomic<uint32_t> lost{0};
  lost = 0;
  client->SetAddressLostCallback([](uint32_t address) { lost = address; });
  struct Case {
    uint8_t otherTopByte;  // the conflicting NAME's most significant byte
    uint32_t result;
  };
  for (const Case& c : {Case{0xFF, rcSuccess}, Case{0x01, rcClaimFailed}}) {
    auto result =
        std::async(std::launch::async, [&] { return client->ClaimAddress(2, 0x80, kName); });
    Bytes claim{0x35, 1, 0x80, 0xFF, 0xEE, 0x18};
    claim.insert(claim.end(), kName, kName + 8);
    ASSERT_EQ(server->NextRequest(slot, kClaimWait), claim);
    // The server stores the claim, then tells of another client holding the address.
    TAddressClaim& stored = server->Slot(slot).Claim[0];
    stored.Address = 0x80;
    std::copy(kName, kName + 8, stored.Name);
    server->Reply(slot, {0x35, 1, 0x80, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, c.otherTopByte});
    if (c.result == rcSuccess) {
      EXPECT_EQ(server->NextRequest(slot, kClaimWait), claim);  // defended: our claim again
      // Still watching until the watch time has passed.
      EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
      fakeTicks.Advance(TTolaClient::kClaimWatchMs);
      EXPECT_EQ(result.get(), rcSuccess);
      EXPECT_EQ(lost.load(), 0u);
    } else {
      EXPECT_EQ(result.get(), rcClaimFailed);  // the clock stands still: only the conflict ends it
      // The claim ends before the callback runs, so ClaimAddress may return first.
      EXPECT_TRUE(WaitUntil([] { return lost.load() == 0x80u; }, kClaimWait));
      EXPECT_EQ(stored.Address, kNullAddress);
    }
  }
}

TEST_F(ClientobjTest, ClaimOfAKindWithoutClaimsFailsAndSendsNothing) {
  for (uint8_t kind : {0, 1, 3, 4, 6, 0x20}) {
    SCOPED_TRACE(int{kind});
    EXPECT_EQ(client->ClaimAddress(kind, 0x80, kName), rcClaimFailed);
  }
  EXPECT_TRUE(server->AllRequests(slot).empty());
  const Bytes directed = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(13));
  EXPECT_EQ(client->PutMessage(directed.data(), 20), rcNotClaimed);
}

// A lost-address callback that claims another address at once, as applications do.
struct Reclaimer {
  static inline TTolaClient* client = nullptr;
  static inline std::atomic<uint32_t> result{0};
  static void OnLost(uint32_t) { result = client->ClaimAddress(2, 0x81, kName); }
};

TEST_F(ClientobjClaimTest, ClaimMadeAgainFromTheCallbackStandsAndIsDefended) {
  Reclaimer::client = &*client;
  Reclaimer::result = 0;
  client->SetAddressLostCallback(Reclaimer::OnLost);
  auto first = std::async(std::launch::async, [&] { return client->ClaimAddress(2, 0x80, kName); });
  ASSERT_TRUE(server->NextRequest(slot, kClaimWait));
  TAddressClaim& stored = server->Slot(slot).Claim[0];
  stored.Address = 0x80;
  std::copy(kName, kName + 8, stored.Name);
  // A lower NAME takes 0x80; the callback claims 0x81, which the server stores.
  server->Reply(slot, {0x35, 1, 0x80, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x01});
  Bytes reclaim{0x35, 1, 0x81, 0xFF, 0xEE, 0x18};
  reclaim.insert(reclaim.end(), kName, kName + 8);
  ASSERT_EQ(server->NextRequest(slot, kClaimWait), reclaim);
  stored.Address = 0x81;
  EXPECT_EQ(first.get(), rcClaimFailed);
  // The claim from the callback watches until the watch time has passed.
  fakeTicks.Advance(TTolaClient::kClaimWatchMs);
  ASSERT_TRUE(WaitUntil([] { return Reclaimer::result.load() != 0; }, kClaimWait));
  EXPECT_EQ(Reclaimer::result.load(), rcSuccess);
  EXPECT_TRUE(client->ReceiveThread()->Claimer().Active(1));
  // Defended: a higher NAME claiming 0x81 is answered with our claim.
  server->Reply(slot, {0x35, 1, 0x81, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  EXPECT_EQ(server->NextRequest(slot, kClaimWait), reclaim);
  const Bytes directed = J1939Message(2, 0x00EF00, 6, 0x81, 0x21, Payload(13));
  EXPECT_EQ(client->PutMessage(directed.data(), 20), rcSuccess);
}

TEST_F(ClientobjTest, MessageLongerThanTheBufferIsTakenAndLost) {
  server->Reply(slot, {0x20, 0x11, 1, 2, 3, 4, 0xAA});
  server->Reply(slot, {0x20, 0x11, 1, 2, 3, 4});
  uint8_t buffer[8];
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (client->ReceiveThread()->Queue().Size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client->GetMessage(buffer, 5), 0u);
  EXPECT_EQ(client->GetMessage(buffer, 5), 5u);
  EXPECT_EQ(client->GetMessage(buffer, 5), 0u);
}

TEST_F(ClientobjTest, StatusReadsTheSharedHeader) {
  TSharedHeader& header = server->Queue().Header();
  header.LinkState = lsConnected;
  const uint8_t info[6] = {1, 0, 2, 5, 0, 0};
  std::copy(info, info + 6, header.AdapterInfo);
  const uint8_t status[4] = {3, 3, 3, 0};
  std::copy(status, status + 4, header.StatusBytes);
  TTolaClient second(transports, ticks), third(transports, ticks);
  ASSERT_TRUE(second.Open());
  ASSERT_TRUE(third.Open());

  EXPECT_EQ(client->GetStatus(), 0x10102u);
  uint8_t buffer[6];
  client->GetAdapterVersion(buffer);
  EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(info, info + 6));
  client->GetAdapterStatus(buffer);
  EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{2, 3, 3, 3, 3, 0}));
}

// A link state that no server writes (another process's stray write) reads as searching until
// the server writes its own again: the status stays one of its four documented values.
TEST_F(ClientobjTest, StatusOfALinkStateNoServerWritesIsSearching) {
  for (const int16_t written : {int16_t{0}, int16_t{255}, int16_t{260}, int16_t{-1}}) {
    SCOPED_TRACE(written);
    server->Queue().Header().LinkState = written;
    EXPECT_EQ(client->GetStatus(), 0x10101u);
    uint8_t buffer[6];
    client->GetAdapterStatus(buffer);
    EXPECT_EQ(buffer[0], 1);
  }
}

TEST_F(ClientobjTest, StatusOfAServerThatDiedIsNoServer) {
  server->Queue().Header().LinkState = lsConnected;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  server->Queue().Header().ServerWindow = static_cast<uint32_t>(child);
  EXPECT_EQ(client->GetStatus(), 0x10103u);
}

TEST_F(ClientobjTest, CloseStopsAndAbortsTheConnectionsTransfers) {
  client->ReceiveThread()->Claimer().Arm(1);
  server->Slot(slot).Claim[0].Address = 0x80;
  const Bytes directed = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(100));
  EXPECT_EQ(client->PutMessage(directed.data(), static_cast<int16_t>(directed.size())), rcSuccess);
  EXPECT_EQ(transports.Running(), 1u);
  ASSERT_EQ(server->NextRequest(slot),
            (Bytes{0x35, 1, 0x80, 0x21, 0xEC, 0x18, 16, 100, 0, 15, 0xFF, 0, 0xEF, 0}));
  // A transfer to us from another node is under way as well.
  server->Reply(slot, {0x35, 1, 0x30, 0x80, 0xEC, 0x18, 16, 20, 0, 3, 0xFF, 0, 0xEA, 0});
  ASSERT_EQ(server->NextRequest(slot),
            (Bytes{0x35, 1, 0x80, 0x30, 0xEC, 0x18, 17, 3, 1, 0xFF, 0xFF, 0, 0xEA, 0}));
  std::vector<Bytes> requests;
  std::thread drain([&] {
    while (auto request = server->NextRequest(slot, 300ms)) requests.push_back(*request);
  });
  client->Close();  // without this, the transfer would wait 1250 ms for a CTS
  drain.join();
  // Both peers hear of the end at once.
  EXPECT_EQ(requests,
            (std::vector<Bytes>{
                {0x35, 1, 0x80, 0x21, 0xEC, 0x18, 255, 2, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0},
                {0x35, 1, 0x80, 0x30, 0xEC, 0x18, 255, 2, 0xFF, 0xFF, 0xFF, 0, 0xEA, 0}}));
  EXPECT_EQ(transports.Running(), 0u);
  EXPECT_EQ(client->PutMessage(directed.data(), 20), rcBadHandle);
  EXPECT_EQ(client->GetStatus(), rcBadHandle);
}

// --- The receive thread's handling of the reply ring, stepped by the test ---------------------

class ClientthreadTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFreshObjectPrefix(); }
};

TEST_F(ClientthreadTest, UnusableRecordsAreDroppedAndTheRingKeepsFlowing) {
  FakeServer fake;
  TZelQueue channel(TZelQueue::sdClient);
  TSystemTickSource ticks;
  TClientThread thread(channel, ticks, /*queueCapacity=*/3);
  const int n = channel.SlotIndex();
  const std::vector<Bytes> replies = {
      {0x20, 0x11, 1, 2},                 // CAN without its identifier
      {0x35, 1, 0x80, 0xFF, 0xEE, 0x18},  // network frame without its payload
      {0x40, 0x00, 0x08, 0x09, 0x80},     // J1708 count beyond the record
      {0x99, 1, 2, 3},                    // unknown type
      {0x01, 0x34},                       // acknowledgement without status
      {0x30, 1, 0x80, 0xFF, 0xFE, 0x18, 0xAA},
  };
  for (const Bytes& reply : replies) ASSERT_TRUE(fake.Reply(n, reply));
  thread.Step();
  EXPECT_EQ(thread.Queue().Size(), 2u);  // the short acknowledgement and the J1939 frame
  uint8_t buffer[kMaxApiMessage];
  thread.Queue().Pop(buffer, sizeof buffer);
  EXPECT_EQ(thread.Queue().Pop(buffer, sizeof buffer), 8);

  // Past its capacity the queue drops new messages and counts them.
  for (int i = 0; i < 5; ++i) fake.Reply(n, {0x09, static_cast<uint8_t>(i)});
  thread.Step();
  EXPECT_EQ(thread.Queue().Size(), 3u);
  EXPECT_EQ(thread.Queue().Dropped(), 2u);
  TMessageRecord left;
  EXPECT_FALSE(fake.Queue().Peek(&fake.Slot(n).ReplyRing, &left));
}

TEST_F(ClientthreadTest, StopRightAfterStartEndsTheThread) {
  FakeServer fake;
  TZelQueue channel(TZelQueue::sdClient);
  TSystemTickSource ticks;
  // A stop that came between the thread's first look at the end and its first wait was lost, and
  // the thread slept for ever; it needs no server signal to end.
  for (int i = 0; i < 1000; ++i) {
    TClientThread thread(channel, ticks);
    thread.Start();
    // Stops at varied points of the thread's start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 40);
    while (std::chrono::steady_clock::now() < until) {
    }
    thread.Stop();
  }
}

TEST_F(ClientthreadTest, ReaderTakesPlainFramesItselfAndLeavesTheRestInOrder) {
  FakeServer fake;
  TZelQueue channel(TZelQueue::sdClient);
  TSystemTickSource ticks;
  TClientThread thread(channel, ticks);
  const int n = channel.SlotIndex();
  const Bytes j1939 = {0x30, 1, 0x80, 0xFF, 0xFE, 0x18, 0xAA};
  const Bytes ack = {0x01, 0x34, 1};
  ASSERT_TRUE(fake.Reply(n, j1939));
  ASSERT_TRUE(fake.Reply(n, {0x20, 1, 0x11, 0x22, 0x33, 0x00, 0xBB}));  // CAN
  ASSERT_TRUE(fake.Reply(n, ack));
  ASSERT_TRUE(fake.Reply(n, j1939));
  // The reader's own drain stops at the acknowledgement: the receive thread handles it.
  thread.DrainFramesHere();
  EXPECT_EQ(thread.Queue().Size(), 2u);
  TMessageRecord head;
  ASSERT_TRUE(fake.Queue().Peek(&fake.Slot(n).ReplyRing, &head));
  EXPECT_EQ(head.Type, 0x01);
  thread.DrainFramesHere();
  EXPECT_EQ(thread.Queue().Size(), 2u);
  // The receive thread's turn takes the acknowledgement and what follows it, behind the others.
  thread.ArmAck(0x34);
  thread.Step();
  EXPECT_EQ(thread.WaitAck(0), std::optional<uint8_t>(1));
  EXPECT_EQ(thread.Queue().Size(), 4u);
  EXPECT_FALSE(fake.Queue().Peek(&fake.Slot(n).ReplyRing, &head));
}

// A node of lower NAME takes our address while a transfer of ours to 0x21 and one to us from 0x30
// run. A node that lost its address sends nothing more from it: neither the rest of our transfer,
// nor an Abort, nor any answer to the incoming one; our transfer ends as failed, even when its
// receiver acknowledges it, and the incoming message is not delivered.
TEST_F(ClientthreadTest, LostAddressEndsItsTransfersBothWaysWithoutAWord) {
  FakeServer fake;
  TZelQueue channel(TZelQueue::sdClient);
  TSystemTickSource ticks;
  TClientThread thread(channel, ticks);
  TTransportList transports;
  thread.SetOnAddressLost(
      [&](int ch, uint8_t address) { transports.EndFrom(&thread, ch, address); });
  const int n = channel.SlotIndex();
  TAddressClaim& stored = fake.Slot(n).Claim[0];
  stored.Address = 0x80;
  std::copy(kName, kName + 8, stored.Name);
  thread.Claimer().Arm(1);

  const Bytes message = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(70));
  auto started = std::make_unique<TTransportThread>(thread, message.data(),
                                                    static_cast<int>(message.size()), ticks);
  TTransportThread* ours = started.get();
  ASSERT_TRUE(transports.StartIfIdle(started));
  ASSERT_EQ(fake.NextRequest(n),
            (Bytes{0x35, 1, 0x80, 0x21, 0xEC, 0x18, 16, 70, 0, 10, 0xFF, 0, 0xEF, 0}));
  fake.Reply(n, {0x35, 1, 0x21, 0x80, 0xEC, 0x18, 17, 4, 1, 0xFF, 0xFF, 0, 0xEF, 0});
  thread.Step();
  for (int packet = 1; packet <= 4; ++packet) {
    const std::optional<Bytes> sent = fake.NextRequest(n);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)[4], 0xEB);
    EXPECT_EQ((*sent)[6], packet);
  }
  fake.Reply(n, {0x35, 1, 0x30, 0x80, 0xEC, 0x18, 16, 20, 0, 3, 0xFF, 0, 0xEA, 0});
  thread.Step();
  ASSERT_EQ(fake.NextRequest(n),
            (Bytes{0x35, 1, 0x80, 0x30, 0xEC, 0x18, 17, 3, 1, 0xFF, 0xFF, 0, 0xEA, 0}));

  // The lower NAME's Address Claimed; then the peers go on as if nothing happened.
  fake.Reply(n, {0x35, 1, 0x80, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x01});
  thread.Step();
  EXPECT_EQ(stored.Address, kNullAddress);
  fake.Reply(n, {0x35, 1, 0x21, 0x80, 0xEC, 0x18, 17, 6, 5, 0xFF, 0xFF, 0, 0xEF, 0});
  fake.Reply(n, {0x35, 1, 0x21, 0x80, 0xEC, 0x18, 19, 70, 0, 10, 0xFF, 0, 0xEF, 0});
  const Bytes payload = Payload(20);
  for (int packet = 1; packet <= 3; ++packet) {
    const TNetworkFrame frame = Packet(1, 0x30, 0x80, packet, payload);
    Bytes reply{0x35};
    reply.insert(reply.end(), frame.begin(), frame.end());
    fake.Reply(n, reply);
  }
  thread.Step();
  ASSERT_TRUE(WaitUntil([&] { return ours->Finished(); }, 10s));
  EXPECT_NE(ours->Outcome(), rcSuccess);
  transports.StopAll();
  thread.Receiver().AbortAll();  // as a close would: nothing is left to abort
  EXPECT_EQ(fake.AllRequests(n), std::vector<Bytes>{});
  // Only the Address Claimed frame reached the application.
  uint8_t buffer[kMaxApiMessage];
  EXPECT_EQ(thread.Queue().Pop(buffer, sizeof buffer), 15);
  EXPECT_EQ(thread.Queue().Size(), 0u);
}

// A close stops its connection's transfers, then frees the receive thread, whose handshakes a
// transfer's stop still wakes and leaves. The unload's StopAll takes every transfer out of the
// list and stops them outside its lock: a close meanwhile must not go on while one of its
// transfers is still being stopped there. (The test holds the shared mutex, which the stopped
// transfer's Abort waits for.)
TEST_F(ClientthreadTest, ACloseWaitsForItsTransfersThatTheUnloadIsStopping) {
  FakeServer fake;
  TZelQueue channel(TZelQueue::sdClient);
  TSystemTickSource ticks;
  TClientThread thread(channel, ticks);
  TTransportList transports;
  const int n = channel.SlotIndex();
  fake.Slot(n).Claim[0].Address = 0x80;
  thread.Claimer().Arm(1);
  const Bytes message = J1939Message(2, 0x00EF00, 6, 0x80, 0x21, Payload(70));
  auto started = std::make_unique<TTransportThread>(thread, message.data(),
                                                    static_cast<int>(message.size()), ticks);
  ASSERT_TRUE(transports.StartIfIdle(started));
  ASSERT_TRUE(fake.NextRequest(n));  // the RTS: the transfer waits for a CTS
  ASSERT_EQ(thread.Handshakes().Size(), 1u);

  ASSERT_TRUE(fake.Queue().Lock(kMutexWaitMs));
  auto unload = std::async(std::launch::async, [&] { transports.StopAll(); });
  ASSERT_TRUE(WaitUntil([&] { return transports.Running() == 0; })) << "taken out of the list";
  std::atomic<size_t> handshakesLeft{0};
  auto close = std::async(std::launch::async, [&] {
    transports.StopOwnedBy(&thread);
    handshakesLeft = thread.Handshakes().Size();  // the close would free them here
  });
  close.wait_for(200ms);  // time enough to return, were it not to wait
  fake.Queue().Unlock();
  close.get();
  unload.get();
  EXPECT_EQ(handshakesLeft.load(), 0u) << "went on while its transfer was still being stopped";
}

// The same with several connections' transfers, as the sanitizers see it: the unload stops twelve
// directed transfers while the close of the last connection frees its receive thread at once.
TEST_F(ClientthreadTest, TheUnloadStopsTransfersWhileClosesFreeTheirConnections) {
  for (int round = 0; round < 30; ++round) {
    FakeServer fake;
    TSystemTickSource ticks;
    TTransportList transports;
    std::vector<std::unique_ptr<TZelQueue>> channels;
    std::vector<std::unique_ptr<TClientThread>> threads;
    for (int i = 0; i < 4; ++i) {
      channels.push_back(std::make_unique<TZelQueue>(TZelQueue::sdClient));
      threads.push_back(std::make_unique<TClientThread>(*channels.back(), ticks));
      for (int k = 0; k < 3; ++k) {
        const Bytes message = J1939Message(2, 0x00EF00, 6, static_cast<uint8_t>(0x80 + i),
                                           static_cast<uint8_t>(0x30 + 3 * i + k), Payload(70));
        auto transport = std::make_unique<TTransportThread>(
            *threads.back(), message.data(), static_cast<int>(message.size()), ticks);
        ASSERT_TRUE(transports.StartIfIdle(transport));
      }
    }
    auto unload = std::async(std::launch::async, [&] { transports.StopAll(); });
    // Looked at without a sleep: the unload takes the list at once and stops the last connection's
    // transfers a moment later.
    while (transports.Running() != 0) std::this_thread::yield();
    transports.StopOwnedBy(threads.back().get());
    threads.back().reset();
    unload.get();
  }
}

// --- Handles ------------------------------------------------------------------------------

TEST(LibraryStateTest, HandlesAreNeverReusedAndSlotsRunOut) {
  UseFreshObjectPrefix();
  FakeServer fake;
  TLibraryState state;
  std::vector<uintptr_t> handles;
  for (int i = 0; i < kSlotCount; ++i) handles.push_back(state.Connect());
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
  EXPECT_EQ(state.Connect(), 0u);  // the seventeenth
  const uintptr_t closed = handles[3];
  EXPECT_EQ(state.Disconnect(closed), rcSuccess);
  EXPECT_EQ(state.Disconnect(closed), rcBadHandle);
  EXPECT_EQ(state.Find(closed), nullptr);
  const uintptr_t reopened = state.Connect();
  EXPECT_NE(reopened, 0u);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), reopened), 0);
  EXPECT_EQ(state.Find(closed), nullptr);
  EXPECT_EQ(state.ConnectionCount(), static_cast<size_t>(kSlotCount));
}

// The unload (the end of the library state) while another thread is inside a Disconnect whose
// connection still has requests unread: it waits for that Disconnect, which waits for the server
// to read them, so the process never ends under it.
TEST(LibraryStateTest, UnloadWaitsForADisconnectUnderWayOnAnotherThread) {
  UseFreshObjectPrefix();
  FakeServer fake;
  std::optional<TLibraryState> state(std::in_place);
  const uintptr_t handle = state->Connect();
  std::shared_ptr<TTolaClient> client = state->Find(handle);
  ASSERT_TRUE(client);
  const int slot = client->SlotIndex();
  const Bytes frame = J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, Payload(8));
  int queued = 0;
  while (client->PutMessage(frame.data(), static_cast<int16_t>(frame.size())) == rcSuccess) {
    ++queued;
  }
  ASSERT_GT(queued, 100);
  client.reset();

  std::thread disconnect([&] { EXPECT_EQ(state->Disconnect(handle), rcSuccess); });
  ASSERT_TRUE(WaitUntil([&] { return state->Find(handle) == nullptr; })) << "under way";
  std::atomic<bool> unloaded{false};
  std::thread unload([&] {
    state.reset();
    unloaded = true;
  });
  // The server reads a request a millisecond or so, far within the stall limit.
  int read = 0;
  while (!unloaded.load()) {
    if (fake.NextRequest(slot, 0ms)) ++read;
    std::this_thread::sleep_for(1ms);
  }
  unload.join();
  disconnect.join();
  EXPECT_EQ(read, queued);
}

// A call that found its connection just before a disconnect took it (as every export does) has it
// still: once the disconnect has begun, every operation answers rcBadHandle, while the disconnect
// waits for the server to read what was queued and after it.
TEST(LibraryStateTest, CallsOnAConnectionWhoseDisconnectHasBegunAnswerBadHandle) {
  UseFreshObjectPrefix();
  FakeServer fake;
  TLibraryState state;
  const uintptr_t handle = state.Connect();
  std::shared_ptr<TTolaClient> client = state.Find(handle);
  ASSERT_TRUE(client);
  const int slot = client->SlotIndex();
  const Bytes frame = J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, Payload(8));
  ASSERT_EQ(client->PutMessage(frame.data(), static_cast<int16_t>(frame.size())), rcSuccess);

  std::thread disconnect([&] { EXPECT_TRUE(state.Disconnect(handle)); });
  ASSERT_TRUE(WaitUntil([&] { return state.Find(handle) == nullptr; })) << "under way";
  auto answers = [&] {
    const TFilterRequest passAll{1, 2, {}};
    uint8_t buffer[kMaxApiMessage];
    TOLA_SendProgress progress;
    return std::vector<uint32_t>{
        client->PutMessage(frame.data(), static_cast<int16_t>(frame.size())),
        client->ConfigFilter(reinterpret_cast<const uint8_t*>(&passAll)),
        client->GetMessage(buffer, sizeof buffer),
        client->ClaimAddress(2, 0x80, kName),
        client->ReleaseAddress(2),
        client->GetStatus(),
        client->GetAdapterVersion(buffer),
        client->GetAdapterStatus(buffer),
        client->SetAddressLostCallback(nullptr),
        client->SetMessageNotify(nullptr, nullptr),
        client->SetAddressLostNotify(nullptr, nullptr),
        client->GetSendProgress(progress),
    };
  };
  const std::vector<uint32_t> badHandle(12, rcBadHandle);
  EXPECT_EQ(answers(), badHandle);
  fake.NextRequest(slot);  // the disconnect ends once the server has read the frame
  disconnect.join();
  EXPECT_EQ(answers(), badHandle);
}

// Claims 0x80 on channel 1 of `client` as the server would store it, then a lower NAME takes it:
// the callback runs on the receive thread.
void LoseClaim(FakeServer& fake, TTolaClient& client, TAddressLostCallback callback) {
  client.SetAddressLostCallback(callback);
  const int slot = client.SlotIndex();
  fake.Slot(slot).Claim[0].Address = 0x80;
  std::copy(kName, kName + 8, fake.Slot(slot).Claim[0].Name);
  client.ReceiveThread()->Claimer().Arm(1);
  fake.Reply(slot, {0x35, 1, 0x80, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x01});
}

// One connection of the library, whose claim a test takes away.
class LibraryCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreshObjectPrefix();
    fake.emplace();
    state.emplace();
    handle = state->Connect();
    client = state->Find(handle);
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    client.reset();
    state.reset();
    fake.reset();
  }

  std::optional<FakeServer> fake;
  std::optional<TLibraryState> state;
  uintptr_t handle = 0;
  std::shared_ptr<TTolaClient> client;
};

// A lost-address callback that disconnects its own connection.
struct SelfDisconnect {
  static inline TLibraryState* state = nullptr;
  static inline uintptr_t handle = 0;
  static inline std::atomic<int> result{-1};
  static void OnLost(uint32_t) { result = state->Disconnect(handle) == rcSuccess ? 1 : 0; }
};

// A lost-address callback that claims again while another thread disconnects the connection.
struct ReclaimWhileClosing {
  static inline TTolaClient* client = nullptr;
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<uint32_t> result{0};
  static void OnLost(uint32_t) {
    entered = true;
    std::this_thread::sleep_for(200ms);  // the disconnect is under way by now
    result = client->ClaimAddress(2, 0x81, kName);
  }
};

TEST_F(LibraryCallbackTest, DisconnectWhileTheCallbackClaimsAgainEnds) {
  ReclaimWhileClosing::client = client.get();
  ReclaimWhileClosing::entered = false;
  ReclaimWhileClosing::result = 0;
  LoseClaim(*fake, *client, ReclaimWhileClosing::OnLost);
  ASSERT_TRUE(WaitUntil([] { return ReclaimWhileClosing::entered.load(); }));
  // The close waits for the receive thread, which waits in the callback: the claim must not wait
  // for the close in turn, and finds the connection gone.
  auto disconnect = std::async(std::launch::async, [&] { return state->Disconnect(handle); });
  ASSERT_EQ(disconnect.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(disconnect.get(), rcSuccess);
  ASSERT_TRUE(WaitUntil([] { return ReclaimWhileClosing::result.load() != 0; }, 10s));
  EXPECT_EQ(ReclaimWhileClosing::result.load(), rcBadHandle);
}

TEST_F(LibraryCallbackTest, CallbackCannotDisconnectItsOwnConnection) {
  SelfDisconnect::state = &*state;
  SelfDisconnect::handle = handle;
  SelfDisconnect::result = -1;
  LoseClaim(*fake, *client, SelfDisconnect::OnLost);
  ASSERT_TRUE(WaitUntil([] { return SelfDisconnect::result.load() >= 0; }));
  // Refused: the connection stays open and usable, and closes from any other thread.
  EXPECT_EQ(SelfDisconnect::result.load(), 0);
  EXPECT_EQ(state->Find(handle), client);
  EXPECT_EQ(client->GetStatus() & 0xFFFF0000u, rcSuccess);
  client.reset();
  EXPECT_EQ(state->Disconnect(handle), rcSuccess);
}

// Lost-address callbacks that each disconnect the other's connection, once both are inside.
struct CrossDisconnect {
  static inline TLibraryState* state = nullptr;
  static inline uintptr_t handles[2] = {};
  static inline std::atomic<int> entered{0};
  static inline std::atomic<uint32_t> results[2] = {};
  template <int I>
  static void OnLost(uint32_t) {
    ++entered;
    WaitUntil([] { return entered.load() == 2; }, 10s);
    results[I] = state->Disconnect(handles[1 - I]);
  }
};

// Each close would wait for the other connection's receive thread, which waits in its callback for
// the other close: both calls complete, whichever loss comes first, both slots are given back once
// the callbacks have returned, and the unload right after ends.
TEST(LibraryStateTest, CallbacksThatDisconnectEachOthersConnectionBothFinish) {
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    UseFreshObjectPrefix();
    FakeServer fake;
    auto state = std::make_unique<TLibraryState>();
    CrossDisconnect::state = state.get();
    CrossDisconnect::entered = 0;
    const TAddressLostCallback callbacks[2] = {CrossDisconnect::OnLost<0>,
                                               CrossDisconnect::OnLost<1>};
    for (int i : {first, 1 - first}) {
      CrossDisconnect::results[i] = 0;
      CrossDisconnect::handles[i] = state->Connect();
      std::shared_ptr<TTolaClient> client = state->Find(CrossDisconnect::handles[i]);
      ASSERT_TRUE(client);
      LoseClaim(fake, *client, callbacks[i]);
    }
    if (!WaitUntil([] { return CrossDisconnect::results[0] && CrossDisconnect::results[1]; },
                   30s)) {
      ADD_FAILURE() << "the callbacks wait for each other";
      state.release();  // its threads wait for ever: left behind, so the test can end
      return;
    }
    EXPECT_EQ(CrossDisconnect::results[0].load(), rcSuccess);
    EXPECT_EQ(CrossDisconnect::results[1].load(), rcSuccess);
    EXPECT_EQ(state->ConnectionCount(), 0u);
    state.reset();  // the closes may still wait for the callbacks to return
    EXPECT_EQ(fake.Queue().Header().SlotMask, 0);
  }
}

// A lost-address callback that sets a filter and claims another address, as applications do.
struct CallbackOperations {
  static inline TTolaClient* client = nullptr;
  static inline std::atomic<int> calls{0};
  static inline std::atomic<uint32_t> filter{0};
  static inline std::atomic<uint32_t> claim{0};
  static void OnLost(uint32_t) {
    if (calls++ > 0) return;  // the loss of the new claim as well
    const TFilterRequest passAll{1, 2, {}};
    filter = client->ConfigFilter(reinterpret_cast<const uint8_t*>(&passAll));
    claim = client->ClaimAddress(2, 0x81, kName);
  }
};

// Inside the callback the receive thread runs the application's code, and what the callback's
// operations wait for comes through that very thread: the acknowledgement of its filter, and a
// conflict with its new claim. Each gets its real answer, not the one of a time-out.
TEST_F(ClientobjClaimTest, OperationsFromTheCallbackGetTheirRealAnswers) {
  CallbackOperations::client = &*client;
  CallbackOperations::calls = 0;
  CallbackOperations::filter = 0;
  CallbackOperations::claim = 0;
  LoseClaim(*server, *client, CallbackOperations::OnLost);
  ASSERT_EQ(server->NextRequest(slot, kClaimWait), (Bytes{0x34, 0x09}));
  server->Reply(slot, {0x01, 0x34, 1});
  Bytes reclaim{0x35, 1, 0x81, 0xFF, 0xEE, 0x18};
  reclaim.insert(reclaim.end(), kName, kName + 8);
  ASSERT_EQ(server->NextRequest(slot, kClaimWait), reclaim);
  server->Slot(slot).Claim[0].Address = 0x81;
  server->Reply(slot, {0x35, 1, 0x81, 0xFF, 0xEE, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x01});
  // The watch's clock stands still, so only the conflict ends it: unless it is never judged.
  if (!WaitUntil([] { return CallbackOperations::claim.load() != 0; }, 10s)) {
    fakeTicks.Advance(TTolaClient::kClaimWatchMs);
  }
  ASSERT_TRUE(WaitUntil([] { return CallbackOperations::claim.load() != 0; }, kClaimWait));
  EXPECT_EQ(CallbackOperations::filter.load(), rcSuccess);
  EXPECT_EQ(CallbackOperations::claim.load(), rcClaimFailed);
}

}  // namespace
}  // namespace tola
