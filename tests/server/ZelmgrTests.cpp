#include "server/Zelmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/helpers/FakeTickSource.h"
#include "tests/helpers/Frame.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Frame;

// The threads under test run on real time, and a loaded machine may be slow to run them.
constexpr test::BoundedWait Eventually{std::chrono::seconds(30)};

// ---------------------------------------------------------------------------------------------
// Transmit ring, driven step by step.

struct RecordingWriter {
  std::vector<Bytes> runs;
  int limit = 1 << 30;  // bytes the link takes per write
  int operator()(const uint8_t* data, int count) {
    const int taken = std::min(count, limit);
    runs.emplace_back(data, data + taken);
    return taken;
  }
};

TEST(ZelTxThread, RingKeepsOneByteFree) {
  TZelTxThread tx;
  const Bytes big(4095, 0x11);
  EXPECT_EQ(tx.Enqueue(big.data(), 4096), 0);  // never more than 4095 at once
  EXPECT_EQ(tx.Enqueue(big.data(), 4095), 4095);
  EXPECT_EQ(tx.Enqueue(big.data(), 1), 0);

  RecordingWriter writer;
  tx.SetWriteCallback(std::ref(writer));
  ASSERT_EQ(tx.DrainOnce(), 512);
  // 513 free now: a frame of exactly the free space is refused, one byte less is taken.
  EXPECT_EQ(tx.Enqueue(big.data(), 513), 0);
  EXPECT_EQ(tx.Enqueue(big.data(), 512), 512);
}

TEST(ZelTxThread, WrappedFrameGoesInTwoRunsAndPartialWritesResume) {
  TZelTxThread tx;
  RecordingWriter writer;
  tx.SetWriteCallback(std::ref(writer));
  const Bytes filler(4000, 0);
  ASSERT_EQ(tx.Enqueue(filler.data(), 4000), 4000);
  while (tx.DrainOnce() > 0) {
  }
  writer.runs.clear();

  Bytes frame(200);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  ASSERT_EQ(tx.Enqueue(frame.data(), 200), 200);
  writer.limit = 60;  // the link takes only part of each run
  while (tx.DrainOnce() > 0) {
  }
  Bytes written;
  for (const Bytes& run : writer.runs) written.insert(written.end(), run.begin(), run.end());
  EXPECT_EQ(written, frame);
  // 96 bytes up to the end of the storage first (in a 60 and a 36), then the rest.
  ASSERT_GE(writer.runs.size(), 3u);
  EXPECT_EQ(writer.runs[0].size(), 60u);
  EXPECT_EQ(writer.runs[1].size(), 36u);
}

TEST(ZelTxThread, FlushDiscardsEverythingQueuedEvenMidWrite) {
  TZelTxThread tx;
  const Bytes first(100, 0xAA), second(10, 0xBB);
  bool flushDuringWrite = true;
  std::vector<Bytes> runs;
  tx.SetWriteCallback([&](const uint8_t* data, int count) {
    runs.emplace_back(data, data + count);
    if (flushDuringWrite) {
      flushDuringWrite = false;
      tx.Flush();  // the link drops while its bytes are being written
      tx.Enqueue(second.data(), int(second.size()));
    }
    return count;
  });
  ASSERT_EQ(tx.Enqueue(first.data(), int(first.size())), 100);
  while (tx.DrainOnce() > 0) {
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], first);
  EXPECT_EQ(runs[1], second);  // the new bytes go whole, none of the old ones again

  tx.Enqueue(first.data(), 50);
  tx.Flush();
  EXPECT_EQ(tx.DrainOnce(), 0);
}

TEST(ZelTxThread, TimedFrameIsStampedWhenTheLinkTakesItsLastByte) {
  test::FakeTickSource ticks;
  TZelTxThread tx(ticks);
  RecordingWriter writer;
  writer.limit = 10;
  tx.SetWriteCallback(std::ref(writer));
  constexpr uint32_t kKey = 0x180, kOther = 0x181;
  EXPECT_FALSE(tx.Timed(kKey).waiting);
  EXPECT_FALSE(tx.Timed(kKey).takenAt);  // nothing of it ever queued

  const Bytes before(15, 0x11), timed(17, 0x22), after(30, 0x33);
  tx.Enqueue(before.data(), int(before.size()));
  ASSERT_EQ(tx.EnqueueTimed(timed.data(), int(timed.size()), kKey), 17);
  tx.Enqueue(after.data(), int(after.size()));
  // Taken 10 bytes a write: the timed frame ends in the fourth write (bytes 31 and 32).
  for (int write = 0; write < 3; ++write) {
    EXPECT_TRUE(tx.Timed(kKey).waiting) << write;
    ticks.Advance(5);
    ASSERT_EQ(tx.DrainOnce(), 10);
  }
  EXPECT_TRUE(tx.Timed(kKey).waiting);
  ticks.Advance(5);
  const uint32_t lastByte = ticks.Now();
  ASSERT_EQ(tx.DrainOnce(), 10);
  ticks.Advance(7);
  while (tx.DrainOnce() > 0) {
  }
  const TZelTxThread::TTimedFrame frame = tx.Timed(kKey);
  EXPECT_FALSE(frame.waiting);
  ASSERT_TRUE(frame.takenAt);
  EXPECT_EQ(*frame.takenAt, lastByte);
  EXPECT_FALSE(tx.Timed(kOther).takenAt);  // keys stand apart

  // A flushed timed frame never reached the link: the last one taken still counts.
  ASSERT_EQ(tx.EnqueueTimed(timed.data(), int(timed.size()), kKey), 17);
  EXPECT_TRUE(tx.Timed(kKey).waiting);
  tx.Flush();
  EXPECT_FALSE(tx.Timed(kKey).waiting);
  EXPECT_EQ(tx.Timed(kKey).takenAt, lastByte);
  // Long past, it holds nothing back any more.
  ticks.Advance(5000);
  EXPECT_FALSE(tx.Timed(kKey).takenAt);
}

TEST(ZelTxThread, RoomIsReportedOnceAfterItWasAskedFor) {
  TZelTxThread tx;
  int reports = 0;
  tx.SetRoomCallback([&] { ++reports; });
  tx.SetWriteCallback([](const uint8_t*, int count) { return count; });
  const Bytes frame(100, 0x55);
  // Room made while nobody asked is not reported.
  tx.Enqueue(frame.data(), 100, TZelTxThread::TWake::twLater);
  EXPECT_EQ(tx.DrainOnce(), 100);
  EXPECT_EQ(reports, 0);
  // Asked: the next step that makes room reports it, once.
  tx.NoticeRoom();
  tx.Enqueue(frame.data(), 100, TZelTxThread::TWake::twLater);
  tx.Enqueue(frame.data(), 100, TZelTxThread::TWake::twLater);
  EXPECT_EQ(tx.DrainOnce(), 200);
  EXPECT_EQ(reports, 1);
  tx.Enqueue(frame.data(), 100, TZelTxThread::TWake::twLater);
  EXPECT_EQ(tx.DrainOnce(), 100);
  EXPECT_EQ(reports, 1);
  // A flush makes room too.
  tx.NoticeRoom();
  tx.Enqueue(frame.data(), 100, TZelTxThread::TWake::twLater);
  tx.Flush();
  EXPECT_EQ(reports, 2);
}

TEST(ZelTxThread, BytesQueuedWithoutALinkWaitForItWithoutAPeriod) {
  TZelTxThread tx;
  std::atomic<bool> linkUp{false};
  std::atomic<int> offers{0};
  std::mutex writtenMutex;
  Bytes written;
  tx.SetWriteCallback([&](const uint8_t* data, int count) {
    ++offers;
    if (!linkUp) return TZelTxThread::kNoLink;
    std::lock_guard lock(writtenMutex);
    written.insert(written.end(), data, data + count);
    return count;
  });
  tx.Start();
  const Bytes frame = {1, 2, 3, 4};
  ASSERT_EQ(tx.Enqueue(frame.data(), int(frame.size())), 4);
  ASSERT_TRUE(Eventually([&] { return offers > 0; }));
  // Not offered again on a timer: only new bytes or a link coming up end the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(offers, 1);

  linkUp = true;
  tx.Wake();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(writtenMutex);
    return written == frame;
  }));
  tx.Stop();
}

// ---------------------------------------------------------------------------------------------
// Adapter manager with fake links.

class FakeLink : public TConduit {
 public:
  FakeLink(int id, std::vector<int>* openLog, std::mutex* logMutex, std::atomic<int>* closeCount,
           std::atomic<bool>* destroyed)
      : closes(*closeCount),
        id_(id),
        openLog_(openLog),
        logMutex_(logMutex),
        destroyed_(*destroyed) {}
  ~FakeLink() override { destroyed_ = true; }

  bool Open(const std::string&, const std::string&) override {
    {
      std::lock_guard lock(*logMutex_);
      openLog_->push_back(id_);
    }
    if (!available) return false;
    open = true;
    return true;
  }
  void Close() override {
    {
      std::lock_guard lock(writtenMutex_);
      open = false;
    }
    writeEnded_.notify_all();  // closing aborts a write under way
    ++closes;
  }
  bool IsOpen() override { return open; }
  void SetOnReceive(TRxDataEvent onReceive) override { receive_.Set(std::move(onReceive)); }
  int Write(const uint8_t* data, int count) override {
    std::unique_lock lock(writtenMutex_);
    if (wedged) {
      // An adapter that stopped reading: the write makes no progress until the link is closed.
      ++writesStuck;
      writeEnded_.wait(lock, [this] { return !open; });
      return 0;
    }
    written_.insert(written_.end(), data, data + count);
    return count;
  }
  std::string GetPortName() override { return "Fake " + std::to_string(id_); }
  std::string GetPortInfo() override { return "info"; }

  void Receive(const Bytes& bytes) { receive_.Deliver(bytes.data(), int(bytes.size())); }
  Bytes Written() {
    std::lock_guard lock(writtenMutex_);
    return written_;
  }
  void ClearWritten() {
    std::lock_guard lock(writtenMutex_);
    written_.clear();
  }

  std::atomic<bool> available{false};
  std::atomic<bool> open{false};
  std::atomic<bool> wedged{false};
  std::atomic<int> writesStuck{0};
  std::atomic<int>& closes;  // outlive the link, so a test can look after the manager deleted it

 private:
  int id_;
  std::vector<int>* openLog_;
  std::mutex* logMutex_;
  std::atomic<bool>& destroyed_;
  TRxDataSlot receive_;
  std::mutex writtenMutex_;
  std::condition_variable writeEnded_;
  Bytes written_;
};

class ZelMgrTest : public ::testing::Test {
 protected:
  // Entries 1 to 4 hold links, as the server's table does; entries 0 and 5 stay empty.
  TLinkTable Table(int throwingEntry = -1) {
    TLinkTable table;
    for (int entry = 1; entry <= 4; ++entry) {
      table[entry].Create = [this, entry, throwingEntry]() -> std::unique_ptr<TConduit> {
        if (entry == throwingEntry) throw std::runtime_error("library missing");
        auto link = std::make_unique<FakeLink>(entry, &openLog_, &logMutex_, &closes_[entry],
                                               &destroyed_[entry]);
        links_[entry] = link.get();
        if (entry == availableEntry_) link->available = true;
        return link;
      };
    }
    return table;
  }

  void Start(int availableEntry, int throwingEntry = -1,
             size_t receiveRingBytes = TReceiveRing::kDefaultBytes) {
    availableEntry_ = availableEntry;
    manager_ = std::make_unique<TZelMgr>(Table(throwingEntry), ticks_, receiveRingBytes);
    manager_->OnAdapterMessage = [this](const TMessageRecord* record) {
      std::unique_lock lock(eventsMutex_);
      if (holdMessages_) heldInHandOn_ = true;
      messageGate_.wait(lock, [this] { return !holdMessages_; });
      messages_.push_back(Bytes{record->Type});
      messages_.back().insert(messages_.back().end(), record->Data, record->Data + record->Length);
    };
    manager_->OnAdapterBatch = [this] {
      std::lock_guard lock(eventsMutex_);
      runEnds_.push_back(messages_.size());
    };
    manager_->OnLinkState = [this](bool up) {
      std::lock_guard lock(eventsMutex_);
      linkEvents_.push_back(up);
      // The version request is queued before the link is reported up.
      if (up) versionQueuedBeforeLinkUp_ = manager_->FramesSent() >= 1;
    };
    manager_->Start();
  }

  std::vector<Bytes> Messages() {
    std::lock_guard lock(eventsMutex_);
    return messages_;
  }
  /// How many messages had been handed on at each OnAdapterBatch.
  std::vector<size_t> RunEnds() {
    std::lock_guard lock(eventsMutex_);
    return runEnds_;
  }
  std::vector<bool> LinkEvents() {
    std::lock_guard lock(eventsMutex_);
    return linkEvents_;
  }
  std::vector<int> OpenLog() {
    std::lock_guard lock(logMutex_);
    return openLog_;
  }

  test::FakeTickSource ticks_;
  std::mutex logMutex_;
  std::vector<int> openLog_;
  FakeLink* links_[kLinkEntries] = {};
  std::atomic<int> closes_[kLinkEntries] = {};
  std::atomic<bool> destroyed_[kLinkEntries] = {};
  int availableEntry_ = 0;
  std::mutex eventsMutex_;
  std::condition_variable messageGate_;
  bool holdMessages_ = false;
  bool heldInHandOn_ = false;
  std::vector<Bytes> messages_;
  std::vector<size_t> runEnds_;
  std::vector<bool> linkEvents_;
  bool versionQueuedBeforeLinkUp_ = false;
  std::unique_ptr<TZelMgr> manager_;
};

TEST_F(ZelMgrTest, SearchesTheEntriesInTurnWhileNoLinkOpens) {
  Start(0, /*throwingEntry=*/3);
  ASSERT_TRUE(Eventually([&] { return OpenLog().size() >= 6; }));
  EXPECT_EQ(manager_->State(), lsSearching);
  const std::vector<int> log = OpenLog();
  // Entry 3 failed to construct and entries 0 and 5 are empty: 1, 2, 4, then 1 again.
  EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + 6), (std::vector<int>{1, 2, 4, 1, 2, 4}));
}

TEST_F(ZelMgrTest, LinkUpQueriesVersionAndStatusThenKeepsAliveEvery500ms) {
  Start(2);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  FakeLink& link = *links_[2];
  Bytes expected = Frame({mtGetVersion});
  const Bytes status = Frame({mtGetStatus});
  expected.insert(expected.end(), status.begin(), status.end());
  ASSERT_TRUE(Eventually([&] { return link.Written().size() == expected.size(); }));
  EXPECT_EQ(link.Written(), expected);
  // Reported on the manager's thread after the state turned and the requests were queued.
  ASSERT_TRUE(Eventually([&] { return !LinkEvents().empty(); }));
  EXPECT_EQ(LinkEvents(), std::vector<bool>{true});
  EXPECT_TRUE(versionQueuedBeforeLinkUp_);
  EXPECT_EQ(manager_->GetPortName(), "Fake 2");

  link.ClearWritten();
  ticks_.Advance(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(link.Written().empty());
  ticks_.Advance(1);
  ASSERT_TRUE(Eventually([&] { return !link.Written().empty(); }));
  EXPECT_EQ(link.Written(), Frame({mtGetStatus}));
}

TEST_F(ZelMgrTest, KeepAliveIsCountedFromWhenItWasDueNotFromWhenItWent) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  FakeLink& link = *links_[1];
  ASSERT_TRUE(Eventually([&] { return link.Written().size() == 2 * Frame({mtGetStatus}).size(); }));
  link.ClearWritten();

  ticks_.Advance(530);  // the thread looked late
  ASSERT_TRUE(Eventually([&] { return link.Written() == Frame({mtGetStatus}); }));
  link.ClearWritten();
  ticks_.Advance(469);  // 999 since link-up: the next one is due at 1000, not at 1030
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(link.Written().empty());
  ticks_.Advance(1);
  ASSERT_TRUE(Eventually([&] { return link.Written() == Frame({mtGetStatus}); }));

  // Held up for more than a period, it sends one and starts over rather than catching up.
  link.ClearWritten();
  ticks_.Advance(1700);
  ASSERT_TRUE(Eventually([&] { return !link.Written().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(link.Written(), Frame({mtGetStatus}));
  ticks_.Advance(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(link.Written(), Frame({mtGetStatus}));
}

TEST_F(ZelMgrTest, NothingQueuedWhileSearchingReachesTheNewLink) {
  Start(0);
  ASSERT_TRUE(Eventually([&] { return OpenLog().size() >= 2; }));
  // Client traffic accepted while no link is up.
  const Bytes stale = {mtJ1939, 1, 0xF9, 0xFF, 0xFE, 0x18, 0xAA, 0xBB};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(manager_->Send(stale.data(), int(stale.size())));
  links_[3]->available = true;
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  Bytes expected = Frame({mtGetVersion});
  const Bytes status = Frame({mtGetStatus});
  expected.insert(expected.end(), status.begin(), status.end());
  ASSERT_TRUE(Eventually([&] { return links_[3]->Written().size() >= expected.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(links_[3]->Written(), expected);
}

TEST_F(ZelMgrTest, LinkStuckInAWriteStillHitsTheSilenceLimitAndStopsAtOnce) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  FakeLink& link = *links_[1];
  ASSERT_TRUE(Eventually([&] { return !link.Written().empty(); }));
  link.wedged = true;
  const Bytes frame = {mtCan, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(manager_->Send(frame.data(), int(frame.size())));
  ASSERT_TRUE(Eventually([&] { return link.writesStuck > 0; }));

  // The window's texts and the manager's turns go on while the transmit thread is stuck.
  EXPECT_EQ(manager_->GetPortName(), "Fake 1");
  link.available = false;
  ticks_.Advance(TZelMgr::kSilenceDropMs);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsSearching; }));
  EXPECT_EQ(link.closes, 1);

  // Stuck again on a link that comes back: stopping closes it, which ends the write.
  link.available = true;
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  ASSERT_TRUE(Eventually([&] { return link.writesStuck > 1; }));
  const auto before = std::chrono::steady_clock::now();
  manager_->Stop();
  // Not waiting for a write that never ends; a loaded machine may take a while to stop threads.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(ZelMgrTest, ReceivedMessagesAreDecodedAndHandedOnInOrder) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  Bytes stream = Frame({mtVersion, 1, 0, 2, 5, 0, 0});
  const Bytes bad = {0x7E, 0xA5, 0x04, 0xFD, 0x7E, 0xA6};  // wrong checksum
  stream.insert(stream.end(), bad.begin(), bad.end());
  const Bytes j1939 = Frame({mtJ1939, 1, 0xF9, 0xFF, 0xFE, 0x18, 0x7E, 2, 3});
  stream.insert(stream.end(), j1939.begin(), j1939.end());
  links_[1]->Receive(stream);

  ASSERT_TRUE(Eventually([&] { return Messages().size() == 2; }));
  EXPECT_EQ(Messages()[0], (Bytes{mtVersion, 1, 0, 2, 5, 0, 0}));
  EXPECT_EQ(Messages()[1], (Bytes{mtJ1939, 1, 0xF9, 0xFF, 0xFE, 0x18, 0x7E, 2, 3}));
  EXPECT_EQ(manager_->FramesReceived(), 2u);
  EXPECT_EQ(manager_->Errors(), 1u);
}

// A receiver pulsed at the end of a run has every message of the run to read, and one pulsed
// part way through a long run waits for no more than kBatchMessages of it.
TEST_F(ZelMgrTest, RunsOfMessagesAreClosedAtTheirEndAndEveryBatchOfALongOne) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  links_[1]->Receive(Frame({mtCan, 0xFF}));
  ASSERT_TRUE(Eventually([&] { return RunEnds() == std::vector<size_t>{1}; }));

  {
    std::lock_guard lock(eventsMutex_);
    holdMessages_ = true;  // the manager thread blocks in the next hand-on
  }
  links_[1]->Receive(Frame({mtCan, 0xFE}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(eventsMutex_);
    return heldInHandOn_;
  }));
  // One read with many messages, all waiting by the time the held one is handed on.
  constexpr int kBurst = 2 * TZelMgr::kBatchMessages + 20;
  Bytes burst;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes frame = Frame({mtCan, uint8_t(i)});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  links_[1]->Receive(burst);
  ASSERT_EQ(manager_->FramesReceived(), 2u + kBurst);
  {
    std::lock_guard lock(eventsMutex_);
    holdMessages_ = false;
  }
  messageGate_.notify_all();

  constexpr size_t kRun = 1 + kBurst;  // the held message and the burst: one run
  ASSERT_TRUE(Eventually([&] { return RunEnds().size() == 4; }));
  EXPECT_EQ(RunEnds(), (std::vector<size_t>{1, 1 + TZelMgr::kBatchMessages,
                                            1 + 2 * TZelMgr::kBatchMessages, 1 + kRun}));
  const std::vector<Bytes> messages = Messages();
  ASSERT_EQ(messages.size(), 1 + kRun);
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(messages[2 + i], (Bytes{mtCan, uint8_t(i)})) << i;
}

TEST_F(ZelMgrTest, FullReceiveRingDropsTheNewestUntilDrained) {
  Start(1, -1, /*receiveRingBytes=*/4096);  // about 500 small messages
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  {
    std::lock_guard lock(eventsMutex_);
    holdMessages_ = true;  // the manager thread blocks in the first hand-on
  }
  // The first message has left the ring before the rest come, so a manager slow to wake cannot
  // make room in a full ring half way through them.
  constexpr int kSent = 1000;
  links_[1]->Receive(Frame({mtCan, 0, 0}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(eventsMutex_);
    return heldInHandOn_;
  }));
  for (int i = 1; i < kSent; ++i) links_[1]->Receive(Frame({mtCan, uint8_t(i), uint8_t(i >> 8)}));
  ASSERT_TRUE(Eventually([&] { return manager_->FramesReceived() == kSent; }));
  {
    std::lock_guard lock(eventsMutex_);
    holdMessages_ = false;
  }
  messageGate_.notify_all();

  // Draining, the ring takes messages again: once the second message is handed on there is room
  // for one more, which comes after everything kept.
  ASSERT_TRUE(Eventually([&] { return Messages().size() >= 2; }));
  const Bytes last = {mtCan, 0xEE};
  links_[1]->Receive(Frame(last));
  ASSERT_TRUE(Eventually([&] { return Messages().back() == last; }));
  auto kept = Messages();
  kept.pop_back();
  // What was kept arrives in order and whole; the rest was dropped, never mixed in.
  ASSERT_GT(kept.size(), 400u);
  ASSERT_LT(kept.size(), size_t(kSent));
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], (Bytes{mtCan, uint8_t(i), uint8_t(i >> 8)})) << i;
  }
}

TEST_F(ZelMgrTest, SilentLinkIsDroppedAndTheSearchGoesOnWithTheNextEntry) {
  Start(2);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  FakeLink& link = *links_[2];
  link.Receive(Frame({mtStatus}));
  ASSERT_TRUE(Eventually([&] { return Messages().size() == 1; }));

  ticks_.Advance(11999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(manager_->State(), lsConnected);

  // Bytes queued for the dropped link must not reach the next one.
  link.available = false;
  {
    std::lock_guard lock(logMutex_);
    openLog_.clear();
  }
  ticks_.Advance(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsSearching; }));
  EXPECT_EQ(link.closes, 1);
  // Reported on the manager's thread just after the state turned.
  ASSERT_TRUE(Eventually([&] { return LinkEvents().size() >= 2; }));
  EXPECT_EQ(LinkEvents(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(Eventually([&] { return !OpenLog().empty(); }));
  EXPECT_EQ(OpenLog().front(), 3);
  EXPECT_EQ(manager_->GetPortName(), "");
}

TEST_F(ZelMgrTest, ClosedLinkIsDroppedAndFoundAgain) {
  Start(4);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  links_[4]->open = false;  // unplugged
  // A slow look may come only after the link was already found again.
  ASSERT_TRUE(Eventually([&] { return LinkEvents().size() >= 3; }));  // still available: reopened
  EXPECT_EQ(LinkEvents(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(manager_->State(), lsConnected);
}

TEST_F(ZelMgrTest, StopClosesTheLinkAndDeletesEveryLink) {
  Start(1);
  ASSERT_TRUE(Eventually([&] { return manager_->State() == lsConnected; }));
  manager_->Stop();
  EXPECT_EQ(closes_[1], 1);
  for (int entry = 1; entry <= 4; ++entry) EXPECT_TRUE(destroyed_[entry]) << entry;
  EXPECT_EQ(LinkEvents(), std::vector<bool>{true});  // no link-down report at the end
  EXPECT_FALSE(manager_->Send(Bytes{mtGetStatus}.data(), 1));
  EXPECT_EQ(manager_->Errors(), 1u);
}

}  // namespace
}  // namespace tola
