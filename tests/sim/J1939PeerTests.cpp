/*
 * Drives J1939Peer over a SimConduit from the host's end of the bus. Each host frame is a 13-byte
 * mtJ1939 record: a leading 1, then source, PDU specific, PDU format, 0x1C and eight payload
 * bytes; it is framed and written to the link. The peer's replies are read through HostReceiver,
 * and transport frames are picked out by their PDU format. StartPeer must run before any frame is
 * sent, because it creates the peer on the link's shared adapter, opens the link and installs the
 * receive callback; TearDown detaches that callback before closing.
 */
#include "sim/J1939Peer.h"

#include "wire/MessageTable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/SimConduit.h"
#include "tests/sim/SimTestSupport.h"

namespace tola::sim {
namespace {

using test::Frame;
using test::HostReceiver;
using test::WaitUntil;

constexpr uint8_t kHost = 0x80;
constexpr uint8_t kPeer = SimAdapter::kNodeAddress;
constexpr uint32_t kPgn = 0x00EF00;

// The host's end of the bus: sends J1939 frames through the link and reads what comes back.
class PeerTest : public ::testing::Test {
 protected:
  void StartPeer(J1939Peer::Options options) {
    // Overrides whatever bamGap the caller set, so broadcast echoes run with a 1 ms gap.
    options.bamGap = std::chrono::milliseconds(1);
    peer_ = std::make_unique<J1939Peer>(link_.SharedAdapter(), options);
    ASSERT_TRUE(link_.Open("", ""));
    link_.SetOnReceive([this](const uint8_t* data, int count) { host_.Feed(data, count); });
  }
  void TearDown() override {
    link_.SetOnReceive(nullptr);
    link_.Close();
  }

  // The same layout NextFromPeer reads back: data[1] is the source, data[2] the PDU specific,
  // data[3] the PDU format, and the payload starts at data[5].
  void HostFrame(uint8_t pf, uint8_t ps, std::array<uint8_t, 8> payload, uint8_t sa = kHost) {
    std::vector<uint8_t> data(5 + payload.size());
    data[0] = 1;
    data[1] = sa;
    data[2] = ps;
    data[3] = pf;
    data[4] = 0x1C;
    std::copy(payload.begin(), payload.end(), data.begin() + 5);
    const auto frame = Frame(mtJ1939, data);
    link_.Write(frame.data(), int(frame.size()));
  }
  // Connection-management frame: a control byte, four control-specific bytes, then 0x00EF00 (the
  // kPgn value), low byte first.
  void HostConnection(uint8_t ps, uint8_t control, int b1, int b2, int b3, int b4) {
    HostFrame(0xEC, ps,
              {control, uint8_t(b1), uint8_t(b2), uint8_t(b3), uint8_t(b4), 0x00, 0xEF, 0x00});
  }
  // Packet n carries message bytes (n-1)*7 to (n-1)*7+6 after its sequence byte, padded with 0xFF;
  // packet 3 of a 20-byte message holds bytes 14 to 19 and one 0xFF.
  void HostData(uint8_t ps, const std::vector<uint8_t>& message, int packet) {
    std::array<uint8_t, 8> payload{};
    payload.fill(0xFF);
    payload[0] = uint8_t(packet);
    for (int i = 0; i < 7 && (packet - 1) * 7 + i < int(message.size()); ++i) {
      payload[1 + i] = message[(packet - 1) * 7 + i];
    }
    HostFrame(0xEB, ps, payload);
  }
  // The next transport frame from the peer (type 0x35, PDU format `pf`).
  std::optional<SimMessage> NextFromPeer(uint8_t pf) {
    return host_.NextMatching([pf](const SimMessage& m) {
      return m.type == mtJ1939Network && m.data.size() == 13 && m.data[3] == pf;
    });
  }

  SimConduit link_;
  HostReceiver host_;
  std::unique_ptr<J1939Peer> peer_;
};

// Neighbouring bytes differ (1, 14, 27, ...), so a packet landing in the wrong place changes the
// comparison.
std::vector<uint8_t> Message(int size) {
  std::vector<uint8_t> message(size);
  for (int i = 0; i < size; ++i) message[i] = uint8_t(i * 13 + 1);
  return message;
}

// The host sends the largest message by RTS/CTS; the peer holds the first window, grants the
// rest in windows of 16, acknowledges, and echoes it back by RTS/CTS byte for byte.
TEST_F(PeerTest, LargestMessageBothWaysByRtsCts) {
  J1939Peer::Options options;
  options.holdFirstCts = true;
  options.echo = true;
  StartPeer(options);
  const auto message = Message(1785);
  // RTS for 1785 bytes in 255 packets, since 255 * 7 = 1785; the size goes low byte, then high
  // byte.
  HostConnection(kPeer, 0x10, 1785 & 0xFF, 1785 >> 8, 255, 0xFF);

  auto cts = NextFromPeer(0xEC);
  ASSERT_TRUE(cts);
  EXPECT_EQ(cts->data[5], 0x11);
  EXPECT_EQ(cts->data[6], 0);  // hold
  int sent = 0;
  // Each CTS gives a window size in data[6] and the next packet number in data[7]; the host sends
  // exactly that window until all 255 packets are out.
  while (sent < 255) {
    cts = NextFromPeer(0xEC);
    ASSERT_TRUE(cts);
    ASSERT_EQ(cts->data[5], 0x11);
    ASSERT_EQ(cts->data[7], sent + 1);
    EXPECT_LE(cts->data[6], 16);
    for (int i = 0; i < cts->data[6]; ++i) HostData(kPeer, message, ++sent);
  }
  const auto ack = NextFromPeer(0xEC);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data[5], 0x13);
  ASSERT_TRUE(peer_->WaitForReceived(1, std::chrono::seconds(2)));
  EXPECT_EQ(peer_->Received()[0].data, message);
  EXPECT_EQ(peer_->Received()[0].source, kHost);

  // The echo: the peer announces, the host grants everything at once.
  const auto rts = NextFromPeer(0xEC);
  ASSERT_TRUE(rts);
  ASSERT_EQ(rts->data[5], 0x10);
  EXPECT_EQ(rts->data[2], kHost);
  // CTS granting all 255 packets at once, starting from packet 1.
  HostConnection(kPeer, 0x11, 255, 1, 0xFF, 0xFF);
  std::vector<uint8_t> echoed;
  for (int packet = 1; packet <= 255; ++packet) {
    const auto data = NextFromPeer(0xEB);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->data[5], packet);
    // Skips the sequence byte at data[5] and keeps the seven data bytes after it.
    echoed.insert(echoed.end(), data->data.begin() + 6, data->data.end());
  }
  echoed.resize(1785);
  EXPECT_EQ(echoed, message);
  // The host's end-of-message acknowledgement; only after it does the peer's TransfersDone reach
  // 1.
  HostConnection(kPeer, 0x13, 1785 & 0xFF, 1785 >> 8, 255, 0xFF);
  EXPECT_TRUE(WaitUntil([&] { return peer_->TransfersDone() == 1; }));
}

TEST_F(PeerTest, BroadcastIsCollectedAndEchoedByBroadcast) {
  J1939Peer::Options options;
  options.echo = true;
  StartPeer(options);
  const auto message = Message(20);
  // BAM to the global address 0xFF: 20 bytes in 3 packets of 7, 7 and 6.
  HostConnection(0xFF, 0x20, 20, 0, 3, 0xFF);
  for (int packet = 1; packet <= 3; ++packet) HostData(0xFF, message, packet);
  ASSERT_TRUE(peer_->WaitForReceived(1, std::chrono::seconds(2)));
  EXPECT_TRUE(peer_->Received()[0].broadcast);
  EXPECT_EQ(peer_->Received()[0].data, message);

  const auto bam = NextFromPeer(0xEC);
  ASSERT_TRUE(bam);
  EXPECT_EQ(bam->data[5], 0x20);
  for (int packet = 1; packet <= 3; ++packet) {
    const auto data = NextFromPeer(0xEB);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data[5], packet);
  }
}

TEST_F(PeerTest, LowerNameKeepsTheAddress) {
  struct Case {
    uint64_t hostName;
    bool peerKeeps;
  };
  // Against the peer's NAME 0x8000000000000001, the higher 0x8000000000000002 leaves the peer its
  // address, while the lower 0x10 takes it.
  for (const Case& c : {Case{0x8000000000000002ull, true}, Case{0x10, false}}) {
    SCOPED_TRACE(c.hostName);
    J1939Peer::Options options;
    options.name = 0x8000000000000001ull;
    // Drops the previous round's peer before a new one is attached to the link.
    peer_.reset();
    StartPeer(options);
    std::array<uint8_t, 8> name{};
    // The claim carries the host's NAME low byte first and uses the peer's own address as its
    // source.
    for (int i = 0; i < 8; ++i) name[i] = uint8_t(c.hostName >> (8 * i));
    HostFrame(0xEE, 0xFF, name, kPeer);
    const auto answer = NextFromPeer(0xEE);
    ASSERT_TRUE(answer);
    // When it loses, the peer answers from 0xFE instead of its address.
    EXPECT_EQ(answer->data[1], c.peerKeeps ? kPeer : 0xFE);
    EXPECT_EQ(peer_->HoldsAddress(), c.peerKeeps);
  }
}

}  // namespace
}  // namespace tola::sim
