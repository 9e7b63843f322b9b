// The simulated adapter's protocol and its in-process link, driven as the server drives a link:
// frames through Write, replies through the receive callback on the link's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimConduit.h"
#include "tests/sim/SimTestSupport.h"
#include "wire/MessageTable.h"

namespace tola::sim {
namespace {

using test::Frame;
using test::HostReceiver;
using test::WaitUntil;
using namespace std::chrono_literals;

const SimMessage kVersionReply{mtVersion, {1, 0, 2, 5, 0, 0}};

// The reply every mtGetVersion request should get. Because replies arrive in order, receiving it
// next also proves that nothing else was sent before it.
uint16_t U16At(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<uint16_t>(data[at] | data[at + 1] << 8);
}

// Each test gets a fresh link, with every frame going in through Write and every reply coming back
// through host_. Request's result is therefore simply the next message the adapter sent, whatever
// its type, and the tests depend on that order.
class SimLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link_.Open("", ""));
    // The callback runs on the link's thread. HostReceiver locks around its decoder, so the test
    // thread can read host_ while frames arrive.
    link_.SetOnReceive([this](const uint8_t* data, int count) { host_.Feed(data, count); });
  }

  void WriteBytes(const std::vector<uint8_t>& bytes) {
    // Write returns the count it took, and anything short of the whole frame fails the test here.
    ASSERT_EQ(link_.Write(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  void Send(uint8_t type, const std::vector<uint8_t>& data = {}) { WriteBytes(Frame(type, data)); }
  // The next message need not answer this request. The result is nullopt only when nothing came
  // within kReplyTimeout.
  std::optional<SimMessage> Request(uint8_t type, const std::vector<uint8_t>& data = {}) {
    Send(type, data);
    return host_.Next();
  }
  /// The data of the status reply, empty when none came.
  std::vector<uint8_t> Status() {
    const std::optional<SimMessage> reply = Request(mtGetStatus);
    // A wrong type or a missing reply gives an empty vector, so callers assert a size of 17 before
    // indexing.
    if (!reply || reply->type != mtStatus) return {};
    return reply->data;
  }

  SimAdapter& Adapter() { return link_.Adapter(); }

  // Declared before link_, so it is destroyed after it. Swapping the two would let the link's
  // thread feed a receiver that is already gone.
  HostReceiver host_;  // outlives the link, whose thread feeds it
  SimConduit link_;
};

TEST_F(SimLinkTest, VersionReply) {
  EXPECT_EQ(Request(mtGetVersion), kVersionReply);
}

// The status layout as these checks read it: the mode at byte 0, the received count at byte 1, the
// sent count at byte 5, checksum errors at byte 9, malformed frames at bytes 11-12, and channels 1
// to 3 at bytes 13-15.
TEST_F(SimLinkTest, StatusReplyCarriesTheAdapterCounters) {
  // The request itself is the first frame received; nothing has been sent yet.
  EXPECT_EQ(Status(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 0}));

  WriteBytes({0x7E, 0xA5, 0x04, 0xFD, 0x7E, 0xA6});  // bad checksum: not received, no reply
  EXPECT_EQ(Request(mtGetVersion), kVersionReply);
  // Received: status, version, status; sent: status, version; one checksum error.
  EXPECT_EQ(Status(), (std::vector<uint8_t>{0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 3, 3, 0}));
  // The count is three, not the two the status showed, because that status reply was sent after it
  // took its snapshot of the counter.
  EXPECT_EQ(Adapter().Counters().packetsSent, 3u);
}

// Each frame here is well framed but wrong in content, so the counter at bytes 11-12 must rise by
// exactly one per frame. Status takes the very next message, so any ack or looped frame would be
// read in its place and fail the checks.
TEST_F(SimLinkTest, MalformedHostFramesAreCountedAndNeitherAnsweredNorLooped) {
  Adapter().SetLoopback(true);
  const struct {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"type only the adapter sends", mtStatus, {}},
      {"channel out of range", mtChannelEnable, {4, 1}},
      {"channel without state", mtChannelEnable, {1}},
      {"mode missing", mtSetMode, {}},
      {"J1939 without full identifier", mtJ1939, {1, 0x80, 0x00, 0xEF}},
      {"J1939 with nine data bytes", mtJ1939, {1, 0x80, 0, 0xEF, 0x18, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"CAN without full identifier", mtCan, {1, 2, 3}},
      {"J1708 count beyond the data", mtJ1708, {0, 8, 3, 0x80, 0x55}},
      {"J1708 count short of the data", mtJ1708, {0, 8, 2, 0x80, 0x55, 0x2B}},
      {"J1708 without MID", mtJ1708, {0, 8, 1, 0x00}},
  };
  uint16_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Send(c.type, c.data);
    const std::vector<uint8_t> status = Status();  // the very next message: nothing came between
    ASSERT_EQ(status.size(), 17u);
    EXPECT_EQ(U16At(status, 11), ++errors);
  }
  // No frame failed its checksum, so every rejection came from the content checks.
  EXPECT_EQ(Adapter().Counters().checksumErrors, 0);
}

// The cases run in order against one adapter and build on each other: the first erase is refused,
// and the same erase succeeds once mode 1 is set. Each ack carries the request's type and a status
// byte, 1 for accepted and 0 for refused.
TEST_F(SimLinkTest, CommandReplies) {
  const struct {
    uint8_t type;
    std::vector<uint8_t> data;
    SimMessage reply;
  } cases[] = {
      {mtQuery08, {1, 2, 3}, {mtReply09, {1, 2, 3}}},
      {mtCommand0A, {5}, {mtAck, {mtCommand0A, 1}}},
      {mtEraseSectors, {0, 1, 0xFF}, {mtAck, {mtEraseSectors, 0}}},  // only in reprogram mode
      {mtSetMode, {1}, {mtAck, {mtSetMode, 1}}},
      {mtEraseSectors, {0, 1, 0xFF}, {mtAck, {mtEraseSectors, 1}}},
      {mtProgramRecord, {5, 0x00, 0x00, 0x00, 0x01, 0xFF}, {mtAck, {mtProgramRecord, 1}}},
      {mtProgramRecord, {3, 0xAA, 0xBB, 0xCC}, {mtAck, {mtProgramRecord, 0}}},  // not a record
      {mtSetMode, {2}, {mtAck, {mtSetMode, 1}}},
      {mtSetMode, {3}, {mtAck, {mtSetMode, 0}}},
      {mtSetBaudRate, {4}, {mtAck, {mtSetBaudRate, 1}}},
      {mtSetBaudRate, {5}, {mtAck, {mtSetBaudRate, 0}}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the expected reply labels a failure.
    SCOPED_TRACE(testing::PrintToString(c.reply));
    EXPECT_EQ(Request(c.type, c.data), c.reply);
  }
  // Mode 3 was refused, so the status reports the test mode set before it.
  EXPECT_EQ(Status().at(0), 2);
}

// Status bytes 13-15 hold channels 1 to 3: 0x03 while on, 0x01 once switched off. For channel 2
// the byte is at 12 + 2 = 14.
TEST_F(SimLinkTest, ChannelSwitchesShowInTheStatusBytes) {
  for (uint8_t channel = 1; channel <= 3; ++channel) {
    SCOPED_TRACE(channel);
    Send(mtChannelEnable, {channel, 0});
    std::vector<uint8_t> expected{3, 3, 3};
    expected[channel - 1] = 0x01;  // still available, no longer on
    const std::vector<uint8_t> status = Status();
    ASSERT_EQ(status.size(), 17u);
    EXPECT_EQ(std::vector<uint8_t>(status.begin() + 13, status.begin() + 16), expected);
    EXPECT_FALSE(Adapter().ChannelOn(channel));

    Send(mtChannelEnable, {channel, 1});
    EXPECT_EQ(Status().at(12 + channel), 0x03);
  }
}

// With loop-back off, a J1939 frame from the host gets no reply at all, yet the adapter still
// records it among its host messages.
TEST_F(SimLinkTest, LoopbackIsOffByDefault) {
  const std::vector<uint8_t> j1939{1, 0x80, 0x00, 0xEF, 0x18, 1, 2};
  Send(mtJ1939, j1939);
  EXPECT_EQ(Request(mtGetVersion), kVersionReply);  // nothing came before the reply
  EXPECT_EQ(Adapter().HostMessages().at(0), (SimMessage{mtJ1939, j1939}));
}

// Builds J1708 host data for `count` bytes: bit 8 of the count goes to bit 7 of byte 0, the low
// byte goes to byte 2, then come count bytes from 0x80 upward. For 256, byte 0 is 256 >> 1 & 0x80
// = 0x80, byte 2 is 0x00, and the data wraps from 0xFF to 0x00.
std::vector<uint8_t> J1708FromHost(int count) {
  std::vector<uint8_t> data{static_cast<uint8_t>(count >> 1 & 0x80), 8,
                            static_cast<uint8_t>(count)};
  for (int i = 0; i < count; ++i) data.push_back(static_cast<uint8_t>(0x80 + i));
  return data;
}

// In loop-back each host frame comes back as the reply. J1939 frames return with byte 1 set to the
// node's address 0xF9, CAN frames return unchanged, and J1708 frames return with their count one
// lower.
TEST_F(SimLinkTest, LoopbackReturnsHostFramesAsTrafficFromTheSimulatedNode) {
  Adapter().SetLoopback(true);
  std::vector<uint8_t> long1708 = J1708FromHost(256);  // count 256 comes back as 255
  std::vector<uint8_t> long1708Back = long1708;
  // 255 has no bit 8, so byte 0 clears and the low byte becomes 0xFF.
  long1708Back[0] = 0x00;
  long1708Back[2] = 0xFF;
  const struct {
    const char* what;
    SimMessage sent;
    SimMessage back;
  } cases[] = {
      {"J1939 gets the node's source address",
       {mtJ1939, {1, 0x80, 0x00, 0xEF, 0x18, 1, 2, 3, 4, 5, 6, 7, 8}},
       {mtJ1939, {1, 0xF9, 0x00, 0xEF, 0x18, 1, 2, 3, 4, 5, 6, 7, 8}}},
      {"J1939 on channel 2 without data",
       {mtJ1939, {2, 0x80, 0x00, 0xFE, 0x18}},
       {mtJ1939, {2, 0xF9, 0x00, 0xFE, 0x18}}},
      {"J1939 transport frame comes back as network traffic",
       {mtJ1939, {1, 0x80, 0xFF, 0xEC, 0x1C, 0x20, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}},
       {mtJ1939Network, {1, 0xF9, 0xFF, 0xEC, 0x1C, 0x20, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}}},
      {"CAN unchanged",
       {mtCan, {0x11, 0x78, 0x56, 0x34, 0x12, 0xAA}},
       {mtCan, {0x11, 0x78, 0x56, 0x34, 0x12, 0xAA}}},
      {"J1708 count drops the checksum it counted",
       {mtJ1708, {0, 8, 3, 0x80, 0x55, 0x2B}},
       {mtJ1708, {0, 8, 2, 0x80, 0x55, 0x2B}}},
      {"J1708 count 256 steps down across bit 8", {mtJ1708, long1708}, {mtJ1708, long1708Back}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Request(c.sent.type, c.sent.data), c.back);
  }
}

// Channels 2 and 3 are off, so the channel-2 J1939 and CAN frames and the J1708 frame sent after
// them do not come back. The first message the host gets is channel 1's loop-back, carrying the
// node's address 0xF9.
TEST_F(SimLinkTest, LoopbackSkipsChannelsThatAreOff) {
  Adapter().SetLoopback(true);
  Send(mtChannelEnable, {2, 0});
  Send(mtChannelEnable, {3, 0});
  Send(mtJ1939, {2, 0x80, 0x00, 0xEF, 0x18, 0xA2});
  Send(mtCan, {2, 1, 0, 0, 0, 0xA2});
  Send(mtJ1708, {0, 8, 3, 0x80, 0x55, 0x2B});
  const SimMessage channel1{mtJ1939, {1, 0x80, 0x00, 0xEF, 0x18, 0xA1}};
  Send(channel1.type, channel1.data);
  EXPECT_EQ(host_.Next(), (SimMessage{mtJ1939, {1, 0xF9, 0x00, 0xEF, 0x18, 0xA1}}));
}

// Pass all and block entries, as the server pushes them: the adapter keeps back from the host what
// an entry matches, on that entry's channel and, for CAN, of its identifier length only. The
// loop-back is bus traffic like any other, so a blocked frame does not come back.
TEST_F(SimLinkTest, BlockEntriesKeepBackWhatTheyMatch) {
  Adapter().SetLoopback(true);
  // Entry data is the flags byte, then mask and value as four bytes each, low byte first. For
  // example, a mask of 0x7FF gives FF 07 00 00.
  auto entry = [](uint8_t flags, uint32_t mask, uint32_t value) {
    std::vector<uint8_t> data{flags};
    for (uint32_t word : {mask, value}) {
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return data;
  };
  // Each filter type is first set to pass all, then given its block entries.
  Send(mtJ1939Filter, {0x09});
  Send(mtJ1939Filter, entry(0x05, 0x00FFFF00, 0x00FEF100));  // PGN 0xFEF1 on channel 1
  Send(mtCanFilter, {0x09});
  Send(mtCanFilter, entry(0x15, 0x1FFFFFFF, 0x18FEF1AA));  // 29-bit 0x18FEF1AA
  Send(mtCanFilter, entry(0x05, 0x7FF, 0x123));            // 11-bit 0x123
  Send(mtJ1708Filter, {2});
  Send(mtJ1708Filter, {1, 0x81});
  const struct {
    const char* what;
    SimMessage sent;
    // nullopt marks a frame that the entries keep back.
    std::optional<SimMessage> back;
  } cases[] = {
      {"J1939 PGN 0xFEF1", {mtJ1939, {1, 0x80, 0xF1, 0xFE, 0x18, 1}}, std::nullopt},
      {"J1939 PGN 0xFEF2",
       {mtJ1939, {1, 0x80, 0xF2, 0xFE, 0x18, 1}},
       SimMessage{mtJ1939, {1, 0xF9, 0xF2, 0xFE, 0x18, 1}}},
      {"J1939 PGN 0xFEF1 on channel 2",
       {mtJ1939, {2, 0x80, 0xF1, 0xFE, 0x18, 1}},
       SimMessage{mtJ1939, {2, 0xF9, 0xF1, 0xFE, 0x18, 1}}},
      {"CAN 29-bit 0x18FEF1AA", {mtCan, {0x11, 0xAA, 0xF1, 0xFE, 0x18, 1}}, std::nullopt},
      {"CAN 29-bit 0x18FEF1AB",
       {mtCan, {0x11, 0xAB, 0xF1, 0xFE, 0x18, 1}},
       SimMessage{mtCan, {0x11, 0xAB, 0xF1, 0xFE, 0x18, 1}}},
      {"CAN 11-bit 0x1AA",
       {mtCan, {0x01, 0xAA, 0x01, 0, 0, 1}},
       SimMessage{mtCan, {0x01, 0xAA, 0x01, 0, 0, 1}}},
      {"CAN 11-bit 0x123", {mtCan, {0x01, 0x23, 0x01, 0, 0, 1}}, std::nullopt},
      {"CAN 29-bit 0x123",
       {mtCan, {0x11, 0x23, 0x01, 0, 0, 1}},
       SimMessage{mtCan, {0x11, 0x23, 0x01, 0, 0, 1}}},
      {"J1708 MID 0x81", {mtJ1708, {0, 8, 3, 0x81, 0x55, 0x2A}}, std::nullopt},
      {"J1708 MID 0x82",
       {mtJ1708, {0, 8, 3, 0x82, 0x55, 0x29}},
       SimMessage{mtJ1708, {0, 8, 2, 0x82, 0x55, 0x29}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Send(c.sent.type, c.sent.data);
    // A blocked frame is not waited for; the version request below still shows that it never
    // arrived.
    if (c.back) {
      EXPECT_EQ(host_.Next(), c.back);
    }
    EXPECT_EQ(Request(mtGetVersion), kVersionReply);  // nothing else came before the reply
  }
  // Pass all again forgets the entries.
  Send(mtJ1939Filter, {0x09});
  // The PGN 0xFEF1 frame that was blocked in the first case now comes back.
  EXPECT_EQ(Request(mtJ1939, {1, 0x80, 0xF1, 0xFE, 0x18, 1}),
            (SimMessage{mtJ1939, {1, 0xF9, 0xF1, 0xFE, 0x18, 1}}));
}

// With refusal on, each frame type is acknowledged with status 0 instead of being looped back.
// Turning refusal off brings the loop-back back, with the node's address in byte 1.
TEST_F(SimLinkTest, RefusedFramesAreAcknowledgedWithStatusZeroAndNotLooped) {
  Adapter().SetLoopback(true);
  Adapter().SetRefuseFrames(true);
  EXPECT_EQ(Request(mtCan, {1, 1, 0, 0, 0, 0xAA}), (SimMessage{mtAck, {mtCan, 0}}));
  EXPECT_EQ(Request(mtJ1939, {1, 0x80, 0, 0xEF, 0x18}), (SimMessage{mtAck, {mtJ1939, 0}}));
  EXPECT_EQ(Request(mtJ1708, {0, 8, 3, 0x80, 0x55, 0x2B}), (SimMessage{mtAck, {mtJ1708, 0}}));
  EXPECT_EQ(Request(mtGetVersion), kVersionReply);  // other requests are served as usual

  Adapter().SetRefuseFrames(false);
  EXPECT_EQ(Request(mtJ1939, {1, 0x80, 0, 0xEF, 0x18})->data.at(1), SimAdapter::kNodeAddress);
}

// While silent, the adapter counts what it receives but sends nothing: no version reply, no
// loop-back, no injected frame, and the traffic generator makes no frames.
TEST_F(SimLinkTest, SilentAdapterTakesFramesButSendsNothing) {
  Adapter().SetSilent(true);
  Adapter().SetLoopback(true);
  Send(mtGetVersion);
  Send(mtJ1939, {1, 0x80, 0, 0xEF, 0x18});
  // Inject reports false while the adapter is silent, so nothing is queued for later.
  EXPECT_FALSE(Adapter().Inject(mtJ1939, {1, 0x22, 0, 0xEF, 0x18}));
  Adapter().StartTraffic(10000);
  std::this_thread::sleep_for(20ms);  // lets the generator try; no result depends on how long
  Adapter().StopTraffic();

  Adapter().SetSilent(false);
  // The first message after the silence answers the first request after it: nothing was queued.
  const std::vector<uint8_t> status = Status();
  ASSERT_EQ(status.size(), 17u);
  EXPECT_EQ(status[1], 3);  // received: version, J1939, status
  EXPECT_EQ(status[5], 0);  // sent: nothing
  EXPECT_EQ(Adapter().GeneratedFrames(), 0u);
}

TEST_F(SimLinkTest, InjectedTrafficReachesTheHost) {
  // The host decoder should reject the broken frame once and still find the two frames after it.
  const uint8_t noise[] = {0x00, 0x7E, 0xA5, 0x30, 0x7E, 0x11, 0xA6};  // a broken frame first
  ASSERT_TRUE(Adapter().InjectBytes(noise, sizeof noise));
  // Its data repeats the bytes the garbage test uses for framing, so the frame must come through
  // them unbroken.
  const SimMessage j1939{mtJ1939, {1, 0x00, 0x00, 0xF0, 0x0C, 0x7E, 0x7E, 0xA5, 0xA6}};
  ASSERT_TRUE(Adapter().Inject(j1939.type, j1939.data));
  const SimMessage block{mtDeviceBlock, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(Adapter().Inject(block.type, block.data));
  EXPECT_EQ(host_.Next(), j1939);
  EXPECT_EQ(host_.Next(), block);
  EXPECT_EQ(host_.Errors(), 1);
}

// Generated frames are J1939 on channel 1 from 0xF9, with a 16-bit sequence in bytes 5-6, low byte
// first, then zeros and 0xFF padding. Sequence 258 gives 0x02, 0x01.
TEST_F(SimLinkTest, GeneratedTrafficCarriesARunningSequence) {
  Adapter().StartTraffic(5000);
  for (uint32_t sequence = 0; sequence < 200; ++sequence) {
    const std::vector<uint8_t> expected{1,
                                        0xF9,
                                        0x00,
                                        0xFF,
                                        0x18,
                                        static_cast<uint8_t>(sequence),
                                        static_cast<uint8_t>(sequence >> 8),
                                        0,
                                        0,
                                        0xFF,
                                        0xFF,
                                        0xFF,
                                        0xFF};
    // ASSERT stops at the first frame out of order, so one lost frame produces one failure rather
    // than 200.
    ASSERT_EQ(host_.Next(), (SimMessage{mtJ1939, expected})) << "frame " << sequence;
  }
  Adapter().StopTraffic();
  // The check is at least 200 because the generator may keep running between the last Next and
  // StopTraffic.
  EXPECT_GE(Adapter().GeneratedFrames(), 200u);
}

TEST_F(SimLinkTest, SurvivesGarbageFromTheHost) {
  // A fixed seed makes every run write the same garbage.
  std::mt19937 random(1939);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> chunk(1, 700);
  const uint8_t framing[] = {0x7E, 0x7E, 0xA5, 0xA6};
  std::vector<uint8_t> bytes;
  for (int total = 0; total < 300'000;) {
    bytes.resize(chunk(random));
    // Half framing bytes, so frames start, break and end all the time.
    for (uint8_t& b : bytes) b = byte(random) < 128 ? framing[byte(random) % 4] : byte(random);
    // Write's result is not checked here; what matters is that the link keeps working afterwards.
    link_.Write(bytes.data(), static_cast<int>(bytes.size()));
    total += static_cast<int>(bytes.size());
  }
  // Whatever frame the garbage left open is ended, so the next request is read as sent.
  WriteBytes({0x00, 0x7E, 0xA6});
  Send(mtGetStatus);
  // NextMatching skips anything the garbage made the adapter send, such as replies to frames that
  // happened to decode.
  EXPECT_TRUE(host_.NextMatching([](const SimMessage& m) { return m.type == mtStatus; }));
  // Some of the garbage frames must have ended with a wrong checksum.
  EXPECT_GT(Adapter().Counters().checksumErrors, 0);
}

// The observer sees each host message as it arrives and stops once set to nullptr. The adapter
// keeps its own list until ClearHostMessages, and WaitForHostMessage searches that list and then
// waits for new arrivals.
TEST_F(SimLinkTest, HostMessagesAreObservable) {
  std::vector<uint8_t> observed;
  Adapter().SetOnHostMessage([&](const SimMessage& message) { observed.push_back(message.type); });
  Send(mtGetVersion);
  Send(mtJ1939Filter, {0x0D});
  Adapter().SetOnHostMessage(nullptr);
  Send(mtGetStatus);
  EXPECT_EQ(observed, (std::vector<uint8_t>{mtGetVersion, mtJ1939Filter}));

  auto isFilter = [](const SimMessage& m) { return m.type == mtJ1939Filter; };
  SimMessage found;
  EXPECT_TRUE(Adapter().WaitForHostMessage(isFilter, 0ms, &found));  // already kept
  EXPECT_EQ(found, (SimMessage{mtJ1939Filter, {0x0D}}));

  Adapter().ClearHostMessages();
  auto isReset = [](const SimMessage& m) { return m.type == mtReset; };
  EXPECT_FALSE(Adapter().WaitForHostMessage(isReset, 0ms));
  // The reset may arrive before or during the wait below, and either way it must end the wait.
  std::thread later([this] { Send(mtReset); });
  EXPECT_TRUE(Adapter().WaitForHostMessage(isReset, test::kReplyTimeout));
  later.join();
  // Only the reset remains, because the clear dropped the earlier version, filter and status
  // messages.
  EXPECT_EQ(Adapter().HostMessages(), (std::vector<SimMessage>{{mtReset, {}}}));
}

// Unplugging closes the link once, however often it is repeated. An unplugged link refuses Open
// and takes no bytes, and whatever the adapter sends meanwhile is dropped rather than held for the
// replug.
TEST_F(SimLinkTest, UnpluggedLinkIsClosedUntilReplugged) {
  int closings = 0;
  link_.SetOnClosed([&] { ++closings; });
  link_.SetPluggedIn(false);
  link_.SetPluggedIn(false);
  EXPECT_EQ(closings, 1);  // told once, as a removal is
  link_.SetOnClosed(nullptr);
  EXPECT_FALSE(link_.IsOpen());
  EXPECT_FALSE(link_.Open("", ""));
  const std::vector<uint8_t> request = Frame(mtGetVersion);
  EXPECT_EQ(link_.Write(request.data(), static_cast<int>(request.size())), 0);
  ASSERT_TRUE(Adapter().Inject(mtDeviceBlock, {1, 2, 3, 4, 5, 6, 7, 8}));  // lost on the way
  link_.Close();

  link_.SetPluggedIn(true);
  ASSERT_TRUE(link_.Open("", ""));
  EXPECT_EQ(Request(mtGetVersion), kVersionReply);
  // Only the version request sent after the replug was received; the write made while unplugged
  // never reached the adapter.
  EXPECT_EQ(Adapter().Counters().packetsReceived, 1u);
}

// Once SetOnReceive(nullptr) or Close returns, the receive callback is not running and does not
// run again, even with the adapter sending as fast as it can.
TEST(SimConduit, NoCallbackAfterStopReturns) {
  // Each stopper gets a fresh link. The callback sleeps to make an overlap with the stop likely,
  // counts itself active while inside, and flags any entry made after stopped is set.
  const struct {
    const char* what;
    void (*stop)(SimConduit&);
  } stoppers[] = {
      {"SetOnReceive(nullptr)", [](SimConduit& link) { link.SetOnReceive(nullptr); }},
      {"Close", [](SimConduit& link) { link.Close(); }},
  };
  for (const auto& stopper : stoppers) {
    SCOPED_TRACE(stopper.what);
    SimConduit link;
    std::atomic<int> active{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    ASSERT_TRUE(link.Open("", ""));
    link.SetOnReceive([&](const uint8_t*, int) {
      ++active;
      if (stopped) late = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
      ++calls;
      --active;
    });
    link.Adapter().StartTraffic(20000);
    // Stop only once callbacks are known to be arriving steadily.
    ASSERT_TRUE(WaitUntil([&] { return calls >= 10; }));

    stopper.stop(link);
    stopped = true;
    // Nothing may still be inside the callback when the stop returns.
    EXPECT_EQ(active.load(), 0);
    const uint32_t sent = link.Adapter().GeneratedFrames();
    // Waiting for 200 more generated frames gives a late callback plenty of chances to show up.
    ASSERT_TRUE(WaitUntil([&] { return link.Adapter().GeneratedFrames() >= sent + 200; }));
    link.Adapter().StopTraffic();
    EXPECT_FALSE(late.load());
  }
}

// Two links share one adapter. Destroying the first, which was never opened, must leave the
// adapter sending to the second.
TEST(SimConduit, ReplacedLinkLeavesTheAdapterWithItsSuccessor) {
  auto adapter = std::make_shared<SimAdapter>();
  HostReceiver host;
  auto first = std::make_unique<SimConduit>(adapter);
  SimConduit second(adapter);
  ASSERT_TRUE(second.Open("", ""));
  second.SetOnReceive([&](const uint8_t* data, int count) { host.Feed(data, count); });

  first.reset();
  const SimMessage block{mtDeviceBlock, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(adapter->Inject(block.type, block.data));
  EXPECT_EQ(host.Next(), block);
}

// The adapter is shared, so it outlives the link scoped below. Once no link is left, Inject
// reports false.
TEST(SimConduit, AdapterOutlivesItsLink) {
  auto adapter = std::make_shared<SimAdapter>();
  adapter->StartTraffic(10000);
  {
    SimConduit link(adapter);
    ASSERT_TRUE(link.Open("", ""));
    ASSERT_TRUE(WaitUntil([&] { return adapter->GeneratedFrames() > 10; }));
  }
  EXPECT_FALSE(adapter->Inject(mtDeviceBlock, {1, 2, 3, 4, 5, 6, 7, 8}));  // nobody to send to
}

}  // namespace
}  // namespace tola::sim
