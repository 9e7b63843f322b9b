/*
 * Tests for TTransportReceiver, which reassembles transfers from connection-management frames
 * (RTS, BAM, abort, unknown controls) and data-transfer packets. Directed transfers to a claimed
 * address are answered through the sent sink with CTS (control byte 17), end-of-message ack (19)
 * or abort (255); finished messages go to the delivered sink. Claims, sinks and a fake tick source
 * are built by the fixture, and time only matters when a test advances the ticks and calls
 * CheckTimeouts. Each test feeds frames made by the support helpers, then drains sent.Take() so
 * that later checks see only new answers.
 */
#include "client/TransportReceiver.h"

#include <gtest/gtest.h>

#include "tests/client/ClientTestSupport.h"
#include "tests/helpers/FakeTickSource.h"

namespace tola {
namespace {

using namespace test;

// The address both channels' claims hold, so a transfer to it is answered rather than only
// reassembled.
constexpr uint8_t kOwn = 0x21;
// The remote node that starts most transfers here; other sources such as 0x81 or 0x90 keep
// sessions apart.
constexpr uint8_t kPeer = 0x80;

class TransportReceiverTest : public ::testing::Test {
 protected:
  // claim[0] and claim[1] are the two channels' claims, as the address-loss test shows by changing
  // only claim[0] and seeing only channel 1 affected.
  TransportReceiverTest() {
    claims.claim[0].Address = kOwn;
    claims.claim[1].Address = kOwn;
  }

  // CTS fields: packets allowed and next packet.
  static std::pair<int, int> CtsOf(const TNetworkFrame& frame) {
    // A mismatch here fails the test but the fields are still returned, so the caller's comparison
    // reports too.
    EXPECT_EQ(frame[3], 0xEC);
    EXPECT_EQ(frame[5], 17);
    return {frame[6], frame[7]};
  }

  Claims claims;
  FrameRecorder sent;
  MessageRecorder delivered;
  FakeTickSource ticks;
  // Declared after claims, sent, delivered and ticks because members are built in declaration
  // order, and the receiver is handed all four in its constructor.
  TTransportReceiver receiver{claims.claim, sent.Sink(), delivered.Sink(), ticks};
};

TEST_F(TransportReceiverTest, RtsOf250PacketsRunsInWindowsOf100AndIsAcknowledged) {
  const int size = 1750;
  const Bytes payload = Payload(size);
  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, size, 250));
  auto answers = sent.Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Cts(1, kOwn, kPeer, 100, 1));

  std::vector<std::pair<int, int>> windows;
  for (int packet = 1; packet <= 250; ++packet) {
    receiver.OnDataTransfer(Packet(1, kPeer, kOwn, packet, payload));
    for (const auto& frame : sent.Take()) {
      if (frame[5] == 17) windows.push_back(CtsOf(frame));
      if (frame[5] == 19) {
        EXPECT_EQ(packet, 250);
        // The ack repeats the size as low then high byte (1750 is 0xD6, 0x06), the packet count,
        // 0xFF, and the transfer's PGN 0x00EF00 low byte first.
        EXPECT_EQ(frame, (TNetworkFrame{1, kOwn, kPeer, 0xEC, 0x18, 19, size & 0xFF, size >> 8, 250,
                                        0xFF, 0x00, 0xEF, 0x00}));
      }
    }
  }
  EXPECT_EQ(windows, (std::vector<std::pair<int, int>>{{100, 101}, {50, 201}}));
  ASSERT_EQ(delivered.messages.size(), 1u);
  EXPECT_EQ(delivered.messages[0], J1939Message(2, 0x00EF00, 6, kPeer, kOwn, payload));
  // The completed session is removed at once, not left for the time-out pass.
  EXPECT_EQ(receiver.SessionCount(), 0u);
}

// The RTS's last argument caps each window at 4 even though 10 packets are announced, so windows
// are 1..4 then 5..8.
TEST_F(TransportReceiverTest, CtsNeverAsksForMoreThanTheRtsOffers) {
  receiver.OnConnectionManagement(Rts(2, kPeer, kOwn, 70, 10, /*maxPerCts=*/4));
  EXPECT_EQ(CtsOf(sent.Take().at(0)), (std::pair{4, 1}));
  const Bytes payload = Payload(70);
  for (int packet = 1; packet <= 4; ++packet) {
    receiver.OnDataTransfer(Packet(2, kPeer, kOwn, packet, payload));
  }
  EXPECT_EQ(CtsOf(sent.Take().at(0)), (std::pair{4, 5}));
  // Packet 5 lost: at the window's last packet, ask again from it, still within the offer.
  receiver.OnDataTransfer(Packet(2, kPeer, kOwn, 8, payload));
  // Packet 8 ends the window 5..8 with 5 missing, so the retry restarts at 5 and still asks for
  // only 4.
  EXPECT_EQ(CtsOf(sent.Take().at(0)), (std::pair{4, 5}));
}

TEST_F(TransportReceiverTest, LostPacketIsAskedForOncePerWindowAndRepeatsAreIgnored) {
  constexpr int kSilence = -1;  // no packet for 751 ms, then the periodic check
  struct Case {
    const char* what;
    std::vector<int> packets;  // as they arrive, after the RTS for 20 packets (one window)
    std::vector<std::pair<int, int>> ctsAfterRts;  // {packets allowed, next packet}
  };
  auto range = [](int from, int to) {
    std::vector<int> packets;
    for (int p = from; p <= to; ++p) packets.push_back(p);
    return packets;
  };
  auto join = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // With packet 4 lost, the window's end at packet 20 asks for 17 packets from 4 (20 - 4 + 1). The
  // silence case waits 751 ms, one past the 750 ms the expiry test shows sessions survive, and
  // then asks for the single missing packet 20.
  const Case cases[] = {
      {"in order", range(1, 20), {}},
      {"packet 4 lost, then sent again",
       join({range(1, 3), range(5, 20), range(4, 20)}),
       {{17, 4}}},
      {"two packets lost in one window",
       join({range(1, 3), range(5, 9), range(11, 20), range(4, 20)}),
       {{17, 4}}},
      {"repeats of stored packets", join({{1, 2, 2, 1, 3}, range(3, 20), {20}}), {}},
      {"last packet lost: asked for after the silence",
       join({range(1, 19), {kSilence}, {20}}),
       {{1, 20}}},
      {"lost again after asking: asked for again",
       join({range(1, 3), range(5, 20), range(5, 20), range(4, 20)}),
       {{17, 4}, {17, 4}}},
      {"the window's last packet repeated after asking: one CTS",
       join({range(1, 3), range(5, 20), {20, 20}, range(4, 20)}),
       {{17, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared across cases; clearing the delivered messages keeps each case's count
    // at one, and each case ends with its session completed, so the next RTS starts fresh.
    delivered.messages.clear();
    const Bytes payload = Payload(140);
    receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 140, 20));
    ASSERT_EQ(CtsOf(sent.Take().at(0)), (std::pair{20, 1}));
    std::vector<std::pair<int, int>> cts;
    bool acknowledged = false;
    for (int packet : c.packets) {
      if (packet == kSilence) {
        ticks.Advance(751);
        receiver.CheckTimeouts();
      } else {
        receiver.OnDataTransfer(Packet(1, kPeer, kOwn, packet, payload));
      }
      for (const TNetworkFrame& frame : sent.Take()) {
        if (frame[5] == 17) cts.push_back(CtsOf(frame));
        if (frame[5] == 19) acknowledged = true;
      }
    }
    // Only CTS sent after the initial one are collected, since the first was taken and checked
    // right after the RTS.
    EXPECT_EQ(cts, c.ctsAfterRts);
    EXPECT_TRUE(acknowledged);
    ASSERT_EQ(delivered.messages.size(), 1u);
    EXPECT_EQ(delivered.messages[0], J1939Message(2, 0x00EF00, 6, kPeer, kOwn, payload));
    EXPECT_EQ(receiver.SessionCount(), 0u);
  }
}

// One RTS session and one BAM session are open. Each later frame matches no session or no known
// control: an abort from 0x91, an abort on channel 2 where no transfer exists, control 0x42, and a
// packet from 0x92.
TEST_F(TransportReceiverTest, BadFramesChangeNothing) {
  const Bytes payload = Payload(140);
  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 140, 20));
  receiver.OnConnectionManagement(Bam(1, 0x90, 20, 3));
  sent.Take();
  receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 1, payload));
  TNetworkFrame abortUnknown = Cts(1, 0x91, kOwn, 0, 0);  // an Abort of a session that is not
  abortUnknown[5] = 255;
  receiver.OnConnectionManagement(abortUnknown);
  TNetworkFrame abortOtherChannel = abortUnknown;
  abortOtherChannel[0] = 2;
  abortOtherChannel[1] = kPeer;
  receiver.OnConnectionManagement(abortOtherChannel);
  TNetworkFrame unknownControl = Cts(1, kPeer, kOwn, 5, 2);
  unknownControl[5] = 0x42;
  receiver.OnConnectionManagement(unknownControl);
  receiver.OnDataTransfer(Packet(1, 0x92, kOwn, 1, payload));  // no such session
  // Two sessions still open and no frame sent prove none of the bad frames aborted, replaced or
  // answered anything.
  EXPECT_EQ(receiver.SessionCount(), 2u);
  EXPECT_TRUE(sent.frames.empty());
  // Both sessions go on where they were.
  for (int packet = 2; packet <= 20; ++packet) {
    receiver.OnDataTransfer(Packet(1, kPeer, kOwn, packet, payload));
  }
  EXPECT_EQ(delivered.messages.size(), 1u);
  // The RTS session completed and was removed; the BAM from 0x90 still waits for its packets.
  EXPECT_EQ(receiver.SessionCount(), 1u);
}

// Four sessions: two RTS to kOwn on channels 1 and 2, one RTS between 0x82 and 0x30, and one BAM.
// Only the first two get an abort frame, each with reason 2 and the announced PGN low byte first
// (0x01FF00 gives 0x00, 0xFF, 0x01).
TEST_F(TransportReceiverTest, AbortAllEndsEverySessionAndAbortsOnlyTransfersToUs) {
  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 140, 20));
  receiver.OnConnectionManagement(Rts(2, 0x81, kOwn, 20, 3, 0xFF, 0x01FF00));
  receiver.OnConnectionManagement(Rts(1, 0x82, 0x30, 20, 3));
  receiver.OnConnectionManagement(Bam(1, 0x83, 20, 3));
  sent.Take();
  receiver.AbortAll();
  EXPECT_EQ(receiver.SessionCount(), 0u);
  EXPECT_EQ(sent.Take(),
            (std::vector<TNetworkFrame>{
                {1, kOwn, kPeer, 0xEC, 0x18, 255, 2, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
                {2, kOwn, 0x81, 0xEC, 0x18, 255, 2, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x01}}));
}

// A node that lost its address sends nothing more from it: a transfer to that address ends
// without an answer and without a message, whether the loss ends it at once or the address is
// found gone (released, or claimed anew elsewhere) at the transfer's next packet or time-out. The
// transfers on the other channel and the broadcasts go on.
TEST_F(TransportReceiverTest, TransferToAnAddressNoLongerOursEndsWithoutAWord) {
  // ended calls EndSessionsOn directly; packet and timeout let the receiver find the changed claim
  // on its own at the next packet or time-out pass.
  enum class How { ended, packet, timeout };
  const struct {
    const char* what;
    How how;
    uint8_t addressAfter;
  } cases[] = {
      {"loss ends it", How::ended, kNullAddress},
      {"lost, seen at the next packet", How::packet, kNullAddress},
      {"claimed anew elsewhere, seen at the next packet", How::packet, 0x22},
      {"released, seen at the time-out", How::timeout, kNullAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores channel 1's address because the previous case left it changed.
    claims.claim[0].Address = kOwn;
    const Bytes payload = Payload(20);
    receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 20, 3));
    receiver.OnConnectionManagement(Rts(2, kPeer, kOwn, 20, 3));
    receiver.OnConnectionManagement(Bam(1, 0x81, 20, 3));
    receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 1, payload));
    sent.Take();
    claims.claim[0].Address = c.addressAfter;
    if (c.how == How::ended) receiver.EndSessionsOn(1, kOwn);
    if (c.how == How::timeout) {
      // One past the directed time-out; this also expires the broadcast and channel 2's session,
      // which is why the count checks below skip this case.
      ticks.Advance(TTransportReceiver::kDirectedTimeoutMs + 1);
      receiver.CheckTimeouts();
    } else {
      receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 2, payload));
      receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 3, payload));
    }
    // Channel 2 may answer here, but no frame may go out on channel 1 from the address it lost.
    for (const TNetworkFrame& frame : sent.Take()) EXPECT_EQ(frame[0], 2) << "channel 1 answered";
    EXPECT_TRUE(delivered.messages.empty());
    if (c.how != How::timeout) {
      // Channel 2's transfer and the broadcast are untouched.
      EXPECT_EQ(receiver.SessionCount(), 2u);
      for (int packet = 1; packet <= 3; ++packet) {
        receiver.OnDataTransfer(Packet(2, kPeer, kOwn, packet, payload));
        receiver.OnDataTransfer(Packet(1, 0x81, 0xFF, packet, payload));
      }
      // One message from channel 2's RTS and one from the BAM; only the RTS sends an answer, its
      // end-of-message ack.
      EXPECT_EQ(delivered.messages.size(), 2u);
      EXPECT_EQ(sent.Take().size(), 1u);  // channel 2's EndOfMsgAck
    }
    receiver.AbortAll();
    sent.Take();
    delivered.messages.clear();
  }
}

// 20 bytes need 3 packets of 7, so the last packet carries one filler byte. A broadcast is never
// answered, so sent stays empty.
TEST_F(TransportReceiverTest, BamDeliversExactlyTheAnnouncedBytesWithoutAnswering) {
  const Bytes payload = Payload(20);
  receiver.OnConnectionManagement(Bam(2, kPeer, 20, 3, 0x01FEF1));
  for (int packet = 1; packet <= 3; ++packet) {
    receiver.OnDataTransfer(Packet(2, kPeer, 0xFF, packet, payload));
  }
  EXPECT_TRUE(sent.frames.empty());
  ASSERT_EQ(delivered.messages.size(), 1u);
  // PDU2: PS kept in [1]; data page 1; the 0xFF filler of the last packet is not delivered.
  EXPECT_EQ(delivered.messages[0], J1939Message(5, 0x01FEF1, 6, kPeer, 0xFF, payload));
}

// Packet 3 right after 1 ends the session, so the late packet 2 finds nothing and no message is
// delivered.
TEST_F(TransportReceiverTest, BamWithAPacketOutOfOrderIsDiscarded) {
  const Bytes payload = Payload(20);
  receiver.OnConnectionManagement(Bam(1, kPeer, 20, 3));
  receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, 1, payload));
  receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, 3, payload));
  receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, 2, payload));
  EXPECT_EQ(receiver.SessionCount(), 0u);
  EXPECT_TRUE(delivered.messages.empty());
  EXPECT_TRUE(sent.frames.empty());
}

// Three broadcasts share a source or a channel but differ in the other, and their packets arrive
// interleaved. Distinct payload seeds show whose bytes went where, and messages come out in
// completion order.
TEST_F(TransportReceiverTest, SessionsAreKeptApartByChannelAndAddresses) {
  const Bytes one = Payload(9, 1), two = Payload(9, 100), three = Payload(9, 200);
  receiver.OnConnectionManagement(Bam(1, kPeer, 9, 2));
  receiver.OnConnectionManagement(Bam(2, kPeer, 9, 2));
  receiver.OnConnectionManagement(Bam(1, 0x81, 9, 2));
  receiver.OnDataTransfer(Packet(2, kPeer, 0xFF, 1, two));
  receiver.OnDataTransfer(Packet(1, 0x81, 0xFF, 1, three));
  receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, 1, one));
  receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, 2, one));
  receiver.OnDataTransfer(Packet(2, kPeer, 0xFF, 2, two));
  receiver.OnDataTransfer(Packet(1, 0x81, 0xFF, 2, three));
  ASSERT_EQ(delivered.messages.size(), 3u);
  // The first seven bytes of a delivered message are a header; the payload follows them.
  EXPECT_EQ(Bytes(delivered.messages[0].begin() + 7, delivered.messages[0].end()), one);
  EXPECT_EQ(delivered.messages[1][0], 5);
  EXPECT_EQ(Bytes(delivered.messages[1].begin() + 7, delivered.messages[1].end()), two);
  EXPECT_EQ(Bytes(delivered.messages[2].begin() + 7, delivered.messages[2].end()), three);
}

TEST_F(TransportReceiverTest, NewAnnouncementReplacesTheSessionAndAbortEndsIt) {
  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 70, 10));
  receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 1, Payload(70)));
  // A fresh RTS on the same channel and addresses replaces the half-received 70-byte session
  // rather than adding a second one.
  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 14, 2));
  EXPECT_EQ(receiver.SessionCount(), 1u);
  const Bytes fresh = Payload(14, 50);
  sent.Take();
  receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 1, fresh));
  receiver.OnDataTransfer(Packet(1, kPeer, kOwn, 2, fresh));
  ASSERT_EQ(delivered.messages.size(), 1u);
  // 7 header bytes plus the 14 announced bytes: nothing from the replaced 70-byte transfer
  // remains.
  EXPECT_EQ(delivered.messages[0].size(), 7u + 14u);

  receiver.OnConnectionManagement(Rts(1, kPeer, kOwn, 14, 2));
  // An abort (control 255) from the sender ends the new session without a message.
  receiver.OnConnectionManagement(Control(1, kPeer, kOwn, 255));
  EXPECT_EQ(receiver.SessionCount(), 0u);
}

TEST_F(TransportReceiverTest, BadAnnouncementsAreIgnoredOrAbortedWhenForUs) {
  struct Case {
    TNetworkFrame announcement;
    bool aborted;
  };
  // 1785 bytes is 255 packets of 7, the most a transfer can hold. Invalid announcements to kOwn
  // are aborted, with our address as source and the sender as destination; those between other
  // nodes and bad broadcasts are dropped silently.
  const Case cases[] = {
      {Rts(1, kPeer, kOwn, 1786, 255), true},  // beyond 1785 bytes
      {Rts(1, kPeer, kOwn, 20, 4), true},      // 20 bytes are 3 packets
      {Rts(1, kPeer, kOwn, 0, 0), true},
      {Rts(1, kPeer, 0x30, 1786, 255), false},  // between two other nodes
      {Bam(1, kPeer, 2000, 255), false},
      {Bam(1, kPeer, 20, 2), false},
  };
  for (const Case& c : cases) {
    receiver.OnConnectionManagement(c.announcement);
    EXPECT_EQ(receiver.SessionCount(), 0u);
    auto answers = sent.Take();
    ASSERT_EQ(answers.size(), c.aborted ? 1u : 0u);
    if (c.aborted) {
      EXPECT_EQ(answers[0][5], 255);
      EXPECT_EQ(answers[0][1], kOwn);
      EXPECT_EQ(answers[0][2], kPeer);
    }
  }
}

// A transfer addressed to 0x30 is still reassembled and delivered, with byte 6 of the header
// holding that destination, but nothing is sent.
TEST_F(TransportReceiverTest, TransfersBetweenOtherNodesAreReassembledSilently) {
  const Bytes payload = Payload(20);
  receiver.OnConnectionManagement(Rts(1, kPeer, 0x30, 20, 3));
  for (int packet = 1; packet <= 3; ++packet) {
    receiver.OnDataTransfer(Packet(1, kPeer, 0x30, packet, payload));
  }
  EXPECT_TRUE(sent.frames.empty());
  ASSERT_EQ(delivered.messages.size(), 1u);
  EXPECT_EQ(delivered.messages[0][6], 0x30);
}

// With channel 1 unclaimed, an RTS to the null address must not be taken as ours, so no CTS or
// abort goes out.
TEST_F(TransportReceiverTest, WithoutAClaimNoRtsIsForUs) {
  claims.claim[0].Address = kNullAddress;
  receiver.OnConnectionManagement(Rts(1, kPeer, kNullAddress, 20, 3));
  EXPECT_TRUE(sent.frames.empty());
}

// Two broadcasts and two directed sessions, one to kOwn and one between others, all start at the
// same tick.
TEST_F(TransportReceiverTest, ExpiredSessionsAreAllDroppedInOnePass) {
  receiver.OnConnectionManagement(Bam(1, kPeer, 20, 3));
  receiver.OnConnectionManagement(Bam(2, kPeer, 20, 3));
  receiver.OnConnectionManagement(Rts(1, 0x81, kOwn, 20, 3));
  receiver.OnConnectionManagement(Rts(2, 0x82, 0x30, 20, 3));
  sent.Take();

  ticks.Advance(750);
  receiver.CheckTimeouts();
  // At exactly 750 ms nothing has expired yet; one more millisecond removes both broadcasts in the
  // same call.
  EXPECT_EQ(receiver.SessionCount(), 4u);
  ticks.Advance(1);  // 751 ms: both broadcasts go together
  receiver.CheckTimeouts();
  EXPECT_EQ(receiver.SessionCount(), 2u);

  // Ours has not seen its window's packets for that long: it is asked for once more.
  EXPECT_EQ(sent.Take(), std::vector<TNetworkFrame>{Cts(1, kOwn, 0x81, 3, 1)});

  // 1251 ms is 500 ms after the re-sent CTS. Both directed sessions expire together, but only the
  // one to kOwn gets an abort, with reason 3.
  ticks.Advance(500);  // 1251 ms: both directed go; only ours is aborted, with reason 3
  receiver.CheckTimeouts();
  EXPECT_EQ(receiver.SessionCount(), 0u);
  auto answers = sent.Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0],
            (TNetworkFrame{1, kOwn, 0x81, 0xEC, 0x18, 255, 3, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
}

// Starting 256 ms before the 32-bit tick wraps, the second 700 ms step crosses the wrap. Each
// packet resets the session's clock, so no gap exceeds 750 ms and it survives both CheckTimeouts
// calls.
TEST_F(TransportReceiverTest, PacketsKeepASessionAliveAcrossTheTickWrap) {
  ticks.Set(0xFFFFFF00u);
  const Bytes payload = Payload(21);
  receiver.OnConnectionManagement(Bam(1, kPeer, 21, 3));
  for (int packet = 1; packet <= 2; ++packet) {
    ticks.Advance(700);
    receiver.CheckTimeouts();
    receiver.OnDataTransfer(Packet(1, kPeer, 0xFF, packet, payload));
  }
  EXPECT_EQ(receiver.SessionCount(), 1u);
}

// 250 sources each announce a broadcast on channel 1 and a maximum-size RTS to kOwn on channel 2,
// 500 sessions asked for in all.
TEST_F(TransportReceiverTest, AnnouncementFloodStaysWithinTheSessionLimit) {
  for (int source = 0; source < 250; ++source) {
    receiver.OnConnectionManagement(Bam(1, static_cast<uint8_t>(source), 1785, 255));
    receiver.OnConnectionManagement(Rts(2, static_cast<uint8_t>(source), kOwn, 1785, 255));
  }
  EXPECT_EQ(receiver.SessionCount(), TTransportReceiver::kMaxSessions);
  // Refused RTS to us are aborted (no resources), never silently left to time out.
  auto answers = sent.Take();
  const auto aborts = std::count_if(answers.begin(), answers.end(),
                                    [](const TNetworkFrame& f) { return f[5] == 255; });
  EXPECT_GT(aborts, 0);
  // The last announcement is an RTS to kOwn made when the table is already full, so the last frame
  // sent is its abort with the no-resources reason in byte 6.
  EXPECT_EQ(answers.back()[6], TTransportReceiver::kAbortNoResources);
}

}  // namespace
}  // namespace tola
