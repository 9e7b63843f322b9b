#include "client/TransportSender.h"

#include <gtest/gtest.h>

#include "client/TransportReceiver.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/helpers/FakeTickSource.h"

namespace tola {
namespace {

using namespace test;

constexpr uint8_t kOwn = 0x80;
constexpr uint8_t kPeer = 0x21;

class TransportSenderTest : public ::testing::Test {
 protected:
  /// A sender whose frames go to `sent`, or to `sink` when given.
  std::unique_ptr<TTransportSender> Sender(const Bytes& message, TRequestProgress progress = {},
                                           TFrameSink sink = {}) {
    return std::make_unique<TTransportSender>(message.data(), static_cast<int>(message.size()),
                                              sink ? std::move(sink) : sent.Sink(), handshakes,
                                              ticks, std::move(progress));
  }
  // Steps until the sender has nothing due now; returns its last wait.
  TTransportSender::TStep StepUntilIdle(TTransportSender& sender) {
    TTransportSender::TStep step{};
    do {
      step = sender.Step();
    } while (!step.Done && step.WaitMs == 0);
    return step;
  }
  // A CTS from the peer, as the receive thread records it.
  void Answer(const TNetworkFrame& frame) { ASSERT_TRUE(handshakes.Update(frame)); }
  static std::vector<int> PacketNumbers(const std::vector<TNetworkFrame>& frames) {
    std::vector<int> numbers;
    for (const auto& frame : frames) {
      if (frame[3] == 0xEB) numbers.push_back(frame[5]);
    }
    return numbers;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> numbers;
    for (int n = from; n <= to; ++n) numbers.push_back(n);
    return numbers;
  }

  FrameRecorder sent;
  THandshakeList handshakes;
  FakeTickSource ticks;
};

TEST_F(TransportSenderTest, BroadcastKeeps50MsBeforeTheFirstPacketAndBetweenPackets) {
  auto sender = Sender(J1939Message(2, 0x00FEF1, 6, kOwn, 0xFF, Payload(16)));
  EXPECT_EQ(sender->Step().WaitMs, 50u);
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(sent.frames[0],
            (TNetworkFrame{1, kOwn, 0xFF, 0xEC, 0x18, 32, 16, 0, 3, 0xFF, 0xF1, 0xFE, 0x00}));
  for (int packet = 1; packet <= 3; ++packet) {
    ticks.Advance(49);
    EXPECT_EQ(sender->Step().WaitMs, 1u);  // not yet
    EXPECT_EQ(sent.frames.size(), static_cast<size_t>(packet));
    ticks.Advance(1);
    const auto step = sender->Step();
    EXPECT_EQ(step.Done, packet == 3);
  }
  EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 3));
  // Sixteen bytes: the last packet carries two data bytes and five 0xFF.
  EXPECT_EQ(sent.frames[3], Packet(1, kOwn, 0xFF, 3, Payload(16)));
  EXPECT_EQ(sent.frames[3][8], 0xFF);
  EXPECT_EQ(sender->Outcome(), rcSuccess);
}

TEST_F(TransportSenderTest, BroadcastRetriesARefusedPacketAfterTheGap) {
  // Bit 7 of the priority byte makes a transfer to 0x30 a broadcast.
  auto sender = Sender(J1939Message(5, 0x00FEF1, 0x86, kOwn, 0x30, Payload(9)));
  EXPECT_EQ(sender->Destination(), 0xFF);
  sent.refuseNext = 1;
  EXPECT_EQ(sender->Step().WaitMs, 10u);  // BAM refused: once more after 10 ms
  ticks.Advance(10);
  sender->Step();
  ticks.Advance(50);
  sent.refuseNext = 1;
  sender->Step();  // packet 1 refused
  ticks.Advance(50);
  sender->Step();
  ticks.Advance(50);
  EXPECT_TRUE(sender->Step().Done);
  EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 2));
  EXPECT_EQ(sent.frames[0][0], 2);  // channel 2
}

TEST_F(TransportSenderTest, AnnouncementRefusedTwiceEndsTheTransfer) {
  for (uint8_t destination : {uint8_t{0xFF}, kPeer}) {
    auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, destination, Payload(20)));
    sent.refuseNext = 2;
    sender->Step();
    ticks.Advance(20);
    EXPECT_TRUE(sender->Step().Done);
    EXPECT_EQ(sender->Outcome(), rcSendFailed);
    EXPECT_TRUE(sent.frames.empty());
  }
  EXPECT_EQ(handshakes.Size(), 0u);
}

TEST_F(TransportSenderTest, DirectedSendsExactlyThePacketsEachCtsAllows) {
  // PF 0xEF < 240: the PGN's PDU-specific byte is 0 in the announcement.
  auto sender = Sender(J1939Message(2, 0x00EF55, 6, kOwn, kPeer, Payload(70)));
  EXPECT_FALSE(sender->Step().Done);
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(sent.frames[0],
            (TNetworkFrame{1, kOwn, kPeer, 0xEC, 0x18, 16, 70, 0, 10, 0xFF, 0x00, 0xEF, 0x00}));
  sent.Take();
  Answer(Cts(1, kPeer, kOwn, 3, 5));
  StepUntilIdle(*sender);
  EXPECT_EQ(PacketNumbers(sent.Take()), Range(5, 7));
  Answer(Cts(1, kPeer, kOwn, 3, 1));
  StepUntilIdle(*sender);
  EXPECT_EQ(PacketNumbers(sent.Take()), Range(1, 3));
  Answer(Control(1, kPeer, kOwn, 19));
  EXPECT_TRUE(StepUntilIdle(*sender).Done);
  EXPECT_EQ(sender->Outcome(), rcSuccess);
}

TEST_F(TransportSenderTest, CtsFor255PacketsIsServedInBurstsOf100WithoutAnotherCts) {
  const Bytes data = Payload(1785);
  auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, kPeer, data));
  EXPECT_EQ(sender->PacketCount(), 255);
  sender->Step();
  sent.Take();
  Answer(Cts(1, kPeer, kOwn, 255, 1));
  std::vector<size_t> bursts;
  for (int look = 0; look < 3; ++look) {
    EXPECT_EQ(sender->Step().WaitMs, 0u);
    bursts.push_back(sent.frames.size());
  }
  EXPECT_EQ(bursts, (std::vector<size_t>{100, 200, 255}));
  EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 255));
  // Packet numbers end at 255: nothing wraps to 0 and nothing more is sent.
  EXPECT_GT(sender->Step().WaitMs, 0u);
  EXPECT_EQ(sent.frames.size(), 255u);
}

TEST_F(TransportSenderTest, NoAnswerFor1250MsAbortsWithReason0xFF) {
  auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, kPeer, Payload(20)));
  sender->Step();
  sent.Take();
  ticks.Advance(1250);
  EXPECT_FALSE(sender->Step().Done);
  ticks.Advance(1);
  EXPECT_TRUE(sender->Step().Done);
  EXPECT_EQ(sender->Outcome(), rcTransportTimeout);
  EXPECT_EQ(sent.Take(), (std::vector<TNetworkFrame>{{1, kOwn, kPeer, 0xEC, 0x18, 255, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0, 0xEF, 0}}));
}

TEST_F(TransportSenderTest, CtsForZeroPacketsHoldsAndRestartsTheTimeOut) {
  auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, kPeer, Payload(20)));
  sender->Step();
  for (int hold = 0; hold < 3; ++hold) {
    ticks.Advance(1000);
    Answer(Cts(1, kPeer, kOwn, 0, 1));
    EXPECT_FALSE(sender->Step().Done);
  }
  ticks.Advance(1250);
  EXPECT_FALSE(sender->Step().Done);
  EXPECT_EQ(PacketNumbers(sent.frames), std::vector<int>{});
  ticks.Advance(1);
  EXPECT_TRUE(sender->Step().Done);
}

TEST_F(TransportSenderTest, CtsBeyondTheLastPacketIsNoAnswerAndAbortIsFinal) {
  auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, kPeer, Payload(20)));
  sender->Step();
  Answer(Cts(1, kPeer, kOwn, 2, 4));
  sender->Step();
  EXPECT_EQ(PacketNumbers(sent.frames), std::vector<int>{});
  // Answers of another channel, PGN or pair of addresses belong to another transfer.
  EXPECT_FALSE(handshakes.Update(Control(2, kPeer, kOwn, 255)));
  EXPECT_FALSE(handshakes.Update(Control(1, kPeer, kOwn, 255, 0x00EA00)));
  EXPECT_FALSE(handshakes.Update(Control(1, 0x22, kOwn, 255)));
  Answer(Control(1, kPeer, kOwn, 255));
  EXPECT_TRUE(sender->Step().Done);
  EXPECT_EQ(sender->Outcome(), rcTransportAborted);
}

TEST_F(TransportSenderTest, CancelAbortsOnlyADirectedTransferInProgress) {
  const TNetworkFrame abort{1, kOwn, kPeer, 0xEC, 0x18, 255, 2, 0xFF, 0xFF, 0xFF, 0, 0xEF, 0};
  struct Case {
    const char* what;
    uint8_t destination;
    int cts;  // packets a CTS allows before the cancel; -1 = no step at all
    std::vector<TNetworkFrame> expected;
  };
  const Case cases[] = {
      {"directed, RTS sent", kPeer, 0, {abort}},
      {"directed, packets flowing", kPeer, 2, {abort}},
      {"directed, never started", kPeer, -1, {}},
      {"broadcast: the protocol has no Abort", 0xFF, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sender = Sender(J1939Message(2, 0x00EF00, 6, kOwn, c.destination, Payload(40)));
    if (c.cts >= 0) sender->Step();
    if (c.cts > 0) {
      Answer(Cts(1, kPeer, kOwn, c.cts, 1));
      sender->Step();
    }
    sent.Take();
    sender->Cancel();
    sender->Cancel();  // once only
    EXPECT_EQ(sent.Take(), c.expected);
    EXPECT_TRUE(sender->Step().Done);
    EXPECT_TRUE(sent.frames.empty());
  }
}

// The server's view of the connection's request ring: every frame sent is queued; the test says
// how many the server has read.
struct FakeRing {
  FrameRecorder* sent;
  size_t read = 0;
  TRequestProgress Progress() {
    return {[this] { return static_cast<int>(sent->frames.size() - read); },
            [this] { return static_cast<uint32_t>(sent->frames.size()); },
            [this](uint32_t mark) { return read >= mark; }};
  }
};

TEST_F(TransportSenderTest, DirectedKeepsFewFramesUnreadAheadOfTheServer) {
  FakeRing ring{&sent};
  const Bytes message = J1939Message(2, 0x00EF00, 6, kOwn, kPeer, Payload(140));
  auto sender = Sender(message, ring.Progress());
  sender->Step();  // RTS
  ring.read = 1;
  Answer(Cts(1, kPeer, kOwn, 20, 1));
  std::vector<size_t> unread;
  for (int turn = 0; turn < 100 && PacketNumbers(sent.frames).size() < 20; ++turn) {
    const auto step = StepUntilIdle(*sender);
    ASSERT_FALSE(step.Done);
    unread.push_back(sent.frames.size() - ring.read);
    ring.read += 2;  // the server reads two frames a millisecond
    ring.read = std::min(ring.read, sent.frames.size());
    ticks.Advance(std::min<uint32_t>(step.WaitMs, 1));
  }
  EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 20));
  EXPECT_EQ(*std::max_element(unread.begin(), unread.end()),
            static_cast<size_t>(TTransportSender::kMaxAhead));
  // Held back by the server, not timed out: the wait for an answer counts from the last packet.
  EXPECT_FALSE(sender->Step().Done);
}

// Held by unread packets, then by the receiver (CTS for no packets), then allowed again while the
// server still has not read them: the wait for the line starts at that CTS, not at the first
// hold, so the transfer is not aborted the moment the receiver lets it go on.
TEST_F(TransportSenderTest, WaitForTheLineStartsOverAfterTheReceiversHold) {
  FakeRing ring{&sent};
  const Bytes message = J1939Message(2, 0x00EF00, 6, kOwn, kPeer, Payload(70));
  auto sender = Sender(message, ring.Progress());
  sender->Step();  // RTS
  ring.read = 1;
  Answer(Cts(1, kPeer, kOwn, 10, 1));
  ASSERT_FALSE(StepUntilIdle(*sender).Done);
  ASSERT_EQ(PacketNumbers(sent.frames), Range(1, TTransportSender::kMaxAhead));  // then held
  ticks.Advance(10);
  Answer(Cts(1, kPeer, kOwn, 0, 5));
  ASSERT_FALSE(StepUntilIdle(*sender).Done);
  ticks.Advance(TTransportSender::kReceiverTimeoutMs);
  ASSERT_FALSE(StepUntilIdle(*sender).Done);
  Answer(Cts(1, kPeer, kOwn, 6, 5));
  EXPECT_FALSE(StepUntilIdle(*sender).Done) << "aborted at once, timed from the first hold";
  ring.read = sent.frames.size();
  ASSERT_FALSE(StepUntilIdle(*sender).Done);
  EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 2 * TTransportSender::kMaxAhead));
}

TEST_F(TransportSenderTest, BroadcastGapCountsFromTheServersReadOfThePreviousFrame) {
  constexpr uint32_t kGap = TTransportSender::kHandOverAfterReadMs;
  struct Case {
    const char* what;
    uint32_t readAfterMs;  // how long each frame waits before the server reads it
    uint32_t expectedGap;  // between queueing one frame and the next
  };
  // The sender sees a read at its next step, a millisecond after the read.
  const Case cases[] = {
      {"read at once", 0, 1 + kGap},
      {"read after 40 ms", 40, 41 + kGap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.Take();
    FakeRing ring{&sent};
    const Bytes message = J1939Message(2, 0x00FEF1, 6, kOwn, 0xFF, Payload(20));
    auto sender = Sender(message, ring.Progress());
    std::vector<uint32_t> queuedAt;
    uint32_t lastQueued = ticks.Now();
    for (int ms = 0; ms < 2000 && !sender->Step().Done; ++ms) {
      if (sent.frames.size() > queuedAt.size()) {
        queuedAt.push_back(ticks.Now());
        lastQueued = ticks.Now();
      }
      if (ticks.Now() - lastQueued >= c.readAfterMs) ring.read = sent.frames.size();
      ticks.Advance(1);
    }
    if (sent.frames.size() > queuedAt.size()) queuedAt.push_back(ticks.Now());
    ASSERT_EQ(queuedAt.size(), 4u);  // BAM and three packets
    for (size_t i = 1; i < queuedAt.size(); ++i) {
      EXPECT_EQ(queuedAt[i] - queuedAt[i - 1], c.expectedGap) << "frame " << i;
    }
  }
}

// A transfer is done only when the server has taken all of it; one the line cannot carry before
// the receivers give up fails (a directed one with an Abort to the peer), never reported done.
TEST_F(TransportSenderTest, TransferTheLineCannotCarryInTimeFailsInsteadOfBeingDone) {
  struct Case {
    const char* what;
    bool directed;
    size_t readUpTo;  // frames the server reads, at once; it reads no more after them
    uint32_t outcome;
    uint32_t givenUpAfter, givenUpBefore;  // ms
  };
  constexpr uint32_t kRead = TTransportSender::kReadLimitMs;
  constexpr uint32_t kAnswer = TTransportSender::kAnswerTimeoutMs;
  constexpr uint32_t kStall = TTransportSender::kStallLimitMs;
  // A packet is given up once the receivers would have, not at the first late read; the
  // announcement, which nobody waits for yet, once the server has stopped reading for a while.
  const Case cases[] = {
      {"broadcast, all read", false, 4, rcSuccess, 0, 0},
      {"broadcast, last packet never read", false, 3, rcTransportTimeout, kRead, kAnswer},
      {"broadcast, announcement never read", false, 0, rcTransportTimeout, kStall, kStall + 2},
      {"directed, held behind unread packets", true, 1, rcTransportTimeout, kRead, kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.Take();
    FakeRing ring{&sent};
    // Directed: ten packets, all allowed at once, so only the unread ones ahead hold it.
    const Bytes message = J1939Message(2, 0x00EF00, 6, kOwn, c.directed ? kPeer : 0xFF,
                                       Payload(c.directed ? 70 : 20));
    auto sender = Sender(message, ring.Progress());
    if (c.directed) {
      sender->Step();  // RTS
      Answer(Cts(1, kPeer, kOwn, 10, 1));
    }
    uint32_t doneAfter = 0;
    for (; doneAfter < 5000 && !sender->Step().Done; ++doneAfter) {
      ring.read = std::min(sent.frames.size(), c.readUpTo);
      ticks.Advance(1);
    }
    EXPECT_EQ(sender->Outcome(), c.outcome);
    if (c.outcome == rcSuccess) continue;
    EXPECT_GT(doneAfter, c.givenUpAfter);
    EXPECT_LT(doneAfter, c.givenUpBefore);
    const std::vector<TNetworkFrame> frames = sent.Take();
    const bool aborted = frames.back()[3] == 0xEC && frames.back()[5] == 0xFF;
    EXPECT_EQ(aborted, c.directed);
  }
}

// A connection's request ring that already holds `ahead` frames of the application when the
// transfer starts, with room for `capacity`: the transfer's frames queue behind them. The server
// reads a record every `readEveryMs` milliseconds while `reading`.
struct BackloggedRing {
  BackloggedRing(FrameRecorder& recorder, size_t room, size_t ahead, uint32_t everyMs)
      : sent(&recorder), capacity(room), queued(ahead), readEveryMs(everyMs) {}

  FrameRecorder* sent;
  size_t capacity;
  size_t queued;  // records ever queued, the application's first
  uint32_t readEveryMs;
  bool reading = true;
  size_t read = 0;
  std::vector<size_t> at;  // where each of the transfer's frames stands in the queue

  TFrameSink Sink() {
    return [this](const TNetworkFrame& frame) {
      if (queued - read >= capacity) return false;
      sent->frames.push_back(frame);
      at.push_back(queued++);
      return true;
    };
  }
  TRequestProgress Progress() {
    return {[this] { return static_cast<int>(queued - read); },
            [this] { return static_cast<uint32_t>(queued); },
            [this](uint32_t mark) { return read >= mark; }};
  }
  void Tick(uint32_t ms) {
    if (reading && ms % readEveryMs == 0 && read < queued) ++read;
  }
  /// Whether the server has read the transfer's frame `n`.
  bool Read(size_t n) const { return n < at.size() && read > at[n]; }
};

// The transfer starts behind a ring kept full by the application (its puts were refused only
// when the ring had no room). Its frames wait no less: the announcement takes the first room,
// the connection's own frames are held back while it waits (Waiting), the receiver's time-out
// starts once the server has read it, and the transfer arrives, though the backlog takes longer
// than any of the receivers' time-outs to drain.
TEST_F(TransportSenderTest, AnnouncementTakesItsTurnBehindAFullRingAndTheTransferArrives) {
  for (const bool directed : {false, true}) {
    SCOPED_TRACE(directed ? "directed" : "broadcast");
    sent.Take();
    BackloggedRing ring(sent, 500, 500, 3);  // 1.5 s of backlog
    const Bytes message = J1939Message(2, 0x00EF00, 6, kOwn, directed ? kPeer : 0xFF, Payload(20));
    auto sender = Sender(message, ring.Progress(), ring.Sink());
    bool answered = false, acknowledged = false;
    std::vector<bool> waiting;
    uint32_t ms = 0;
    for (; ms < 10000 && !sender->Step().Done; ++ms) {
      waiting.push_back(sender->Waiting());
      ring.Tick(ms);
      if (directed && !answered && ring.Read(0)) {
        ticks.Advance(20);  // the receiver's answer takes a while
        ms += 20;
        Answer(Cts(1, kPeer, kOwn, 3, 1));
        answered = true;
      }
      if (directed && !acknowledged && ring.Read(3)) {
        Answer(Control(1, kPeer, kOwn, 19));
        acknowledged = true;
      }
      ticks.Advance(1);
    }
    EXPECT_EQ(sender->Outcome(), rcSuccess);
    EXPECT_EQ(PacketNumbers(sent.frames), Range(1, 3));
    ASSERT_FALSE(ring.at.empty());
    EXPECT_GT(ring.at[0], 0u) << "queued behind the application's frames";
    // Waiting until the announcement was read, 1.5 s in; the broadcast's packets wait once more
    // each until they are read.
    ASSERT_GT(waiting.size(), 1400u);
    EXPECT_TRUE(std::all_of(waiting.begin(), waiting.begin() + 1400, [](bool w) { return w; }));
    EXPECT_FALSE(sender->Waiting());
  }
}

// A server that stops reading the connection's requests ends a transfer whose announcement waits
// for it: not queued for want of room (nothing sent), or queued and never read (a directed one is
// aborted, so the peer does not wait for packets if the RTS goes out after all).
TEST_F(TransportSenderTest, AnnouncementGivesUpOnceTheServerStopsReading) {
  struct Case {
    const char* what;
    bool directed;
    size_t ahead;  // the application's frames in a ring with room for 10
    uint32_t outcome;
    size_t framesSent;
  };
  const Case cases[] = {
      {"broadcast, ring full", false, 10, rcSendFailed, 0},
      {"directed, ring full", true, 10, rcSendFailed, 0},
      {"broadcast, announcement unread", false, 5, rcTransportTimeout, 1},
      {"directed, RTS unread", true, 5, rcTransportTimeout, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.Take();
    BackloggedRing ring(sent, 10, c.ahead, 1);
    ring.reading = false;
    const Bytes message =
        J1939Message(2, 0x00EF00, 6, kOwn, c.directed ? kPeer : 0xFF, Payload(20));
    auto sender = Sender(message, ring.Progress(), ring.Sink());
    uint32_t doneAfter = 0;
    for (; doneAfter < 10000 && !sender->Step().Done; ++doneAfter) ticks.Advance(1);
    EXPECT_EQ(sender->Outcome(), c.outcome);
    EXPECT_GE(doneAfter, TTransportSender::kStallLimitMs);
    EXPECT_LT(doneAfter, TTransportSender::kStallLimitMs + 25);
    ASSERT_EQ(sent.frames.size(), c.framesSent);
    if (c.framesSent == 2) {
      EXPECT_EQ(sent.frames[1][5], 255) << "Abort";
    }
  }
}

// A broadcast that the sender reports done never left a gap on the bus longer than receivers
// wait, even when every frame was read at the last moment the sender accepts and then waited
// behind a full transmit queue (320 bytes at 115200 bit/s) and in the link (10 ms).
TEST_F(TransportSenderTest, ReportedBroadcastNeverHidesAGapTheReceiversDropIt) {
  constexpr uint32_t kQueueDrainMs = 320 * 10 * 1000 / 115200 + 1;
  constexpr uint32_t kInLinkMs = 10;
  uint32_t worstBusGap = 0;
  bool anySucceeded = false;
  // Each frame is read `delay` ms after it was queued; the longest delays that still succeed.
  for (uint32_t delay = TTransportSender::kReceiverTimeoutMs; delay > 500 && !anySucceeded;
       --delay) {
    sent.Take();
    FakeRing ring{&sent};
    const Bytes message = J1939Message(2, 0x00FEF1, 6, kOwn, 0xFF, Payload(20));
    auto sender = Sender(message, ring.Progress());
    std::vector<uint32_t> queuedAt, readAt;
    for (int ms = 0; ms < 5000 && !sender->Step().Done; ++ms) {
      if (sent.frames.size() > queuedAt.size()) queuedAt.push_back(ticks.Now());
      if (readAt.size() < queuedAt.size() && ticks.Now() - queuedAt.back() >= delay) {
        ring.read = sent.frames.size();
        readAt.push_back(ticks.Now());
      }
      ticks.Advance(1);
    }
    if (sender->Outcome() != rcSuccess) continue;
    anySucceeded = true;
    ASSERT_EQ(readAt.size(), 4u);  // BAM and three packets
    // Worst case: a frame on the bus at its read, the next one after its read and the queue.
    for (size_t i = 1; i < readAt.size(); ++i) {
      worstBusGap = std::max(worstBusGap, readAt[i] + kQueueDrainMs + kInLinkMs - readAt[i - 1]);
    }
  }
  ASSERT_TRUE(anySucceeded);
  EXPECT_LE(worstBusGap, TTransportSender::kReceiverTimeoutMs);
}

// The sender and the receiver of this library talk to each other frame by frame.
TEST_F(TransportSenderTest, LargestMessageArrivesByteExactBothWays) {
  const Bytes data = Payload(1785, 3);
  for (bool directed : {true, false}) {
    Claims claims;
    claims.claim[0].Address = kPeer;
    FrameRecorder answers;
    MessageRecorder delivered;
    TTransportReceiver receiver(claims.claim, answers.Sink(), delivered.Sink(), ticks);
    const Bytes message = J1939Message(2, 0x00EF00, 6, kOwn, directed ? kPeer : 0xFF, data);
    auto sender = Sender(message);
    for (int turn = 0; turn < 2000 && delivered.messages.empty(); ++turn) {
      const auto step = sender->Step();
      for (const auto& frame : sent.Take()) {
        if (frame[3] == 0xEB) {
          receiver.OnDataTransfer(frame);
        } else {
          receiver.OnConnectionManagement(frame);
        }
      }
      for (const auto& answer : answers.Take()) handshakes.Update(answer);
      ticks.Advance(step.WaitMs > 0 ? std::min<uint32_t>(step.WaitMs, 50) : 0);
    }
    ASSERT_EQ(delivered.messages.size(), 1u) << (directed ? "RTS/CTS" : "BAM");
    EXPECT_EQ(delivered.messages[0], message);
    EXPECT_TRUE(StepUntilIdle(*sender).Done);
    EXPECT_EQ(sender->Outcome(), rcSuccess);
  }
}

}  // namespace
}  // namespace tola
