// Message conversions in both directions, and the byte ring that carries the results.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rp1210/ByteRing.h"
#include "rp1210/MessageConversion.h"

namespace tola {
namespace {

using Bytes = std::vector<uint8_t>;

// The stamp handed to every record conversion; the tests compare records against kStampBytes, so
// ToReceiveRecord and ToEchoRecord write it most significant byte first.
constexpr uint32_t kStamp = 0x0012D687;
const Bytes kStampBytes{0x00, 0x12, 0xD6, 0x87};

// Joins byte vectors in order, so an expected record reads as stamp, optional echo byte, then
// body.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives n bytes counting up from first and wrapping past 0xFF, so a misplaced or wrapped byte
// shows up in a failing comparison.
Bytes Count(int n, uint8_t first = 1) {
  Bytes bytes(n);
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

struct SendCase {
  const char* name;
  ProtocolKind kind;
  int channel;
  Bytes message;
  Bytes expected;  // the TApiMessage
};

TEST(ConversionTest, ApplicationMessagesBecomeClientLibraryMessages) {
  const SendCase cases[] = {
      {"J1708", ProtocolKind::pkJ1708, 1, {8, 0x80, 0x11}, {3, 8, 0x80, 0x11}},
      {"J1939 ch1",
       ProtocolKind::pkJ1939,
       1,
       {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 1, 2},
       {2, 0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 1, 2}},
      {"J1939 ch2",
       ProtocolKind::pkJ1939,
       2,
       {0, 0xEA, 0, 6, 0x80, 0x21},
       {5, 0, 0xEA, 0, 6, 0x80, 0x21}},
      {"CAN 11-bit ch1",
       ProtocolKind::pkCan,
       1,
       {0, 0x07, 0xE8, 0xAA},
       {0x81, 0xE8, 0x07, 0, 0, 0xAA}},
      {"CAN 11-bit ch2", ProtocolKind::pkCan, 2, {0, 0x01, 0x23}, {0x84, 0x23, 0x01, 0, 0}},
      {"CAN 29-bit ch1",
       ProtocolKind::pkCan,
       1,
       {1, 0x18, 0xFE, 0xF1, 0x00, 0xAA, 0xBB},
       {1, 0x00, 0xF1, 0xFE, 0x18, 0xAA, 0xBB}},
      {"CAN 29-bit ch2",
       ProtocolKind::pkCan,
       2,
       {1, 0x18, 0xFE, 0xF1, 0x00},
       {4, 0x00, 0xF1, 0xFE, 0x18}},
      {"CAN 11-bit, largest id", ProtocolKind::pkCan, 1, {0, 0x07, 0xFF}, {0x81, 0xFF, 0x07, 0, 0}},
      {"CAN 29-bit, largest id",
       ProtocolKind::pkCan,
       1,
       {1, 0x1F, 0xFF, 0xFF, 0xFF},
       {1, 0xFF, 0xFF, 0xFF, 0x1F}},
  };
  // The first output byte tells protocol and channel apart: J1708 gets 3, J1939 gets 2 on channel
  // 1 and 5 on channel 2. CAN gets 0x81 or 0x84 for an 11-bit identifier and 1 or 4 for a 29-bit
  // one. The CAN identifier is then written least significant byte first over four bytes, so
  // 0x07E8 becomes E8 07 00 00.
  for (const SendCase& c : cases) {
    uint8_t out[kMaxSendApiMessage];
    int length = -1;
    EXPECT_EQ(ToApiMessage(c.kind, c.channel, c.message.data(),
                           static_cast<int32_t>(c.message.size()), out, length),
              0)
        << c.name;
    EXPECT_EQ(Bytes(out, out + length), c.expected) << c.name;
  }
}

// Each bound is checked at its edge. For CAN, type 0 has one type byte, two identifier bytes and 0
// to 8 data bytes, which gives 3 to 11; type 1 has four identifier bytes, which gives 5 to 13.
TEST(ConversionTest, LengthsOutsideEachProtocolsLimitsAreRefused) {
  struct Limit {
    ProtocolKind kind;
    uint8_t first;  // CAN type byte
    int shortest, longest;
  };
  const Limit limits[] = {
      {ProtocolKind::pkJ1708, 8, 3, 506},  // priority, MID and at least one data byte
      {ProtocolKind::pkJ1939, 0, 6, 1791},
      {ProtocolKind::pkCan, 0, 3, 11},
      {ProtocolKind::pkCan, 1, 5, 13},
  };
  // A zero-filled buffer longer than any limit, so every tested length reads inside it and only
  // the length argument decides the outcome.
  const Bytes big(4000, 0);
  for (const Limit& limit : limits) {
    Bytes message = big;
    message[0] = limit.first;
    uint8_t out[kMaxSendApiMessage];
    int length = 0;
    const auto convert = [&](int32_t n) {
      return ToApiMessage(limit.kind, 1, message.data(), n, out, length);
    };
    SCOPED_TRACE(testing::Message() << int(limit.kind) << "/" << int(limit.first));
    EXPECT_EQ(convert(limit.longest), 0);
    EXPECT_EQ(convert(limit.shortest), 0);
    // Too long and too short are told apart: only overlength gives kErrMessageTooLong, while
    // short, negative and null input all give kErrInvalidParameters.
    EXPECT_EQ(convert(limit.longest + 1), kErrMessageTooLong);
    EXPECT_EQ(convert(limit.shortest - 1), kErrInvalidParameters);
    EXPECT_EQ(convert(-5), kErrInvalidParameters);
    EXPECT_EQ(ToApiMessage(limit.kind, 1, nullptr, limit.shortest, out, length),
              kErrInvalidParameters);
  }
}

// Other connections read bit 31 of an 11-bit identifier as the 29-bit mark: nothing beyond its
// length leaves, and no type byte but 0 and 1.
TEST(ConversionTest, CanIdentifiersBeyondTheirLengthAndUnknownTypesAreRefused) {
  // In order: identifier 0x800 is one past the 11-bit maximum 0x7FF, 0xFFFF is far past it, and
  // 0x20000000 is one past the 29-bit maximum 0x1FFFFFFF. The last three are all ones, then type
  // bytes 2 and 0xFF.
  const Bytes refused[] = {
      {0, 0x08, 0x00},
      {0, 0xFF, 0xFF, 1},
      {1, 0x20, 0x00, 0x00, 0x00},
      {1, 0xFF, 0xFF, 0xFF, 0xFF},
      {2, 0x18, 0xFE, 0xF1, 0x00},
      {0xFF, 0x00, 0x00, 0x01, 0x23},
  };
  for (const Bytes& message : refused) {
    uint8_t out[kMaxSendApiMessage];
    int length = -1;
    EXPECT_EQ(ToApiMessage(ProtocolKind::pkCan, 1, message.data(),
                           static_cast<int32_t>(message.size()), out, length),
              kErrInvalidParameters)
        << testing::PrintToString(message);
    // A refused conversion also resets the output length to 0, replacing the -1 set above.
    EXPECT_EQ(length, 0);
  }
}

struct ReceiveCase {
  const char* name;
  ProtocolKind kind;
  int channel;
  Bytes message;  // the TApiMessage
  // An empty body means ToReceiveRecord must return 0, whatever the echo setting.
  Bytes body;     // the record after stamp and echo byte; empty: not for this client
};

TEST(ConversionTest, ReceivedMessagesBecomeStampedRecordsForTheirOwnClientOnly) {
  // A tag byte, six header bytes and eight data bytes make 15 bytes; the record keeps all but the
  // tag.
  const Bytes j1939 = Cat({{2, 0xF1, 0xFE, 0x00, 6, 0x00, 0xFF}, Count(8)});
  const ReceiveCase cases[] = {
      {"J1939", ProtocolKind::pkJ1939, 1, j1939, Bytes(j1939.begin() + 1, j1939.end())},
      {"J1939 of channel 2 at a channel 1 client",
       ProtocolKind::pkJ1939,
       1,
       {5, 0xF1, 0xFE, 0, 6, 0, 0xFF},
       {}},
      {"CAN at a J1939 client", ProtocolKind::pkJ1939, 1, {1, 0, 0xF1, 0xFE, 0x18}, {}},
      {"J1939 header cut short", ProtocolKind::pkJ1939, 1, {2, 0xF1, 0xFE, 0, 6, 0}, {}},
      {"J1708", ProtocolKind::pkJ1708, 1, {3, 0xFF, 0x80, 0x11, 0x22}, {0x80, 0x11, 0x22}},
      {"J1708 without MID", ProtocolKind::pkJ1708, 1, {3, 0xFF}, {}},
      {"CAN 29-bit",
       ProtocolKind::pkCan,
       1,
       {1, 0x00, 0xF1, 0xFE, 0x18, 0xAA},
       {1, 0x18, 0xFE, 0xF1, 0x00, 0xAA}},
      {"CAN 11-bit ch2",
       ProtocolKind::pkCan,
       2,
       {0x84, 0xE8, 0x07, 0, 0, 0xAA},
       {0, 0x07, 0xE8, 0xAA}},
      {"CAN of channel 1 at a channel 2 client", ProtocolKind::pkCan, 2, {1, 0, 0, 0, 0}, {}},
      {"raw server reply", ProtocolKind::pkJ1939, 1, {0x20, 0x01, 0x34, 1}, {}},
  };
  // The two echo settings differ only by a 0 byte after the stamp. A message for another channel,
  // another protocol, a short header or an unknown tag such as 0x20 yields nothing.
  for (const ReceiveCase& c : cases) {
    for (const bool echo : {false, true}) {
      uint8_t out[kMaxRecord];
      const int length = ToReceiveRecord(c.kind, c.channel, c.message.data(),
                                         static_cast<int>(c.message.size()), kStamp, echo, out);
      Bytes expected;
      if (!c.body.empty()) expected = Cat({kStampBytes, echo ? Bytes{0} : Bytes{}, c.body});
      EXPECT_EQ(Bytes(out, out + length), expected) << c.name << (echo ? " echo on" : "");
    }
  }
  // The J1939 record of the example: 18 bytes with echo off, 19 with echo on.
  uint8_t out[kMaxRecord];
  // 4 stamp bytes plus 14 bytes after the tag give 18; the echo byte makes 19.
  EXPECT_EQ(ToReceiveRecord(ProtocolKind::pkJ1939, 1, j1939.data(), 15, kStamp, false, out), 18);
  EXPECT_EQ(ToReceiveRecord(ProtocolKind::pkJ1939, 1, j1939.data(), 15, kStamp, true, out), 19);
}

// An echo record marks byte 4 with 1, not 0, and converts what was sent the same way as reception.
// For J1708 the priority byte is also dropped: 3, 8, 0x80, 0x11 becomes 0x80, 0x11.
TEST(ConversionTest, EchoesRepeatWhatWasSentAsARecordMarkedOne) {
  const struct {
    Bytes sent, body;
  } cases[] = {
      {{1, 0x00, 0xF1, 0xFE, 0x18, 0xAA}, {1, 0x18, 0xFE, 0xF1, 0x00, 0xAA}},
      {{0x81, 0xE8, 0x07, 0, 0, 0xAA}, {0, 0x07, 0xE8, 0xAA}},
      {{3, 8, 0x80, 0x11}, {0x80, 0x11}},  // the priority is dropped
      {{2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 9}, {0xF1, 0xFE, 0, 6, 0x80, 0xFF, 9}},
  };
  for (const auto& c : cases) {
    uint8_t out[kMaxRecord];
    const int length = ToEchoRecord(c.sent.data(), static_cast<int>(c.sent.size()), kStamp, out);
    EXPECT_EQ(Bytes(out, out + length), Cat({kStampBytes, {1}, c.body}));
  }
}

// Each message costs a two-byte length prefix, and at least one byte must stay free. In a 20-byte
// ring, 5 bytes use 7 and leave 13, so an 11-byte push needing 13 is refused and a 10-byte push
// needing 12 fits.
TEST(ByteRingTest, APushNeedsTwoBytesMoreThanItsLengthAndTheRingNeverFills) {
  ByteRing ring(20);
  const Bytes five = Count(5);
  EXPECT_EQ(ring.Push(five.data(), 5), 5);  // 7 bytes used, 13 free
  const Bytes ten = Count(10);
  EXPECT_EQ(ring.Push(ten.data(), 11 - 0), 0) << "11 + 2 == 13 free: refused";
  EXPECT_EQ(ring.Push(ten.data(), 10), 10);
  uint8_t out[16];
  // A pop into a buffer too small returns -1 and leaves the message in place for a later pop with
  // room.
  EXPECT_EQ(ring.Pop(out, 4), -1) << "longer than the buffer: stays";
  EXPECT_EQ(ring.Pop(out, 5), 5);
  EXPECT_EQ(Bytes(out, out + 5), five);
  EXPECT_EQ(ring.Pop(out, 16), 10);
  EXPECT_EQ(Bytes(out, out + 10), ten);
  // An empty ring pops 0; zero-length and null pushes are refused with 0.
  EXPECT_EQ(ring.Pop(out, 16), 0);
  EXPECT_EQ(ring.Push(ten.data(), 0), 0);
  EXPECT_EQ(ring.Push(nullptr, 3), 0);
}

// Since 3 and 23 share no factor, k from 0 to 22 puts the start at 3k mod 23, which takes every
// offset once.
TEST(ByteRingTest, MessagesWrapByteByByteLengthBytesIncluded) {
  // One-byte messages take 3 bytes each, so k of them move the start through every offset of a
  // 23-byte ring: the length prefix and the data each split at every point.
  for (int k = 0; k < 23; ++k) {
    ByteRing ring(23);
    uint8_t out[32];
    for (int i = 0; i < k; ++i) {
      const uint8_t one = 0xEE;
      ASSERT_EQ(ring.Push(&one, 1), 1);
      ASSERT_EQ(ring.Pop(out, 32), 1);
    }
    const Bytes message = Count(17, static_cast<uint8_t>(k));
    ASSERT_EQ(ring.Push(message.data(), 17), 17) << k;
    // Peek leaves the message in the ring and reports through position where it ends;
    // Drop(position) then removes it, and the ring is empty after.
    uint32_t position = 0;
    EXPECT_EQ(ring.Peek(out, 32, position), 17);
    ring.Drop(position);
    EXPECT_EQ(Bytes(out, out + 17), message) << k;
    EXPECT_TRUE(ring.Empty());
  }
}

// The position from a Peek taken before Clear must not count against b, which was pushed after
// Clear; b must still pop whole.
TEST(ByteRingTest, ADropAfterAClearNeverRemovesALaterMessage) {
  ByteRing ring(64);
  const Bytes a = Count(4), b = Count(6, 9);
  ring.Push(a.data(), 4);
  uint8_t out[16];
  uint32_t position = 0;
  ASSERT_EQ(ring.Peek(out, 16, position), 4);
  ring.Clear();
  ring.Push(b.data(), 6);
  ring.Drop(position);
  EXPECT_EQ(ring.Pop(out, 16), 6);
}

// Six header bytes plus 1785 data bytes give the 1791-byte maximum; the tag byte makes 1792.
TEST(ByteRingTest, TheLargestJ1939MessageCrossesTheRingsBothWays) {
  // Sending: application message -> TApiMessage -> transmit ring of the smallest size.
  Bytes message = Cat({{0x00, 0xEF, 0x00, 6, 0x80, 0x21}, Count(1785)});
  uint8_t api[kMaxSendApiMessage];
  int apiLength = 0;
  ASSERT_EQ(ToApiMessage(ProtocolKind::pkJ1939, 1, message.data(), 1791, api, apiLength), 0);
  ASSERT_EQ(apiLength, 1792);
  // kMaxRecord + 3 leaves room for the largest record, its two-byte prefix and the byte that stays
  // free.
  ByteRing transmit(kMaxRecord + 3);
  ASSERT_EQ(transmit.Push(api, apiLength), apiLength);
  uint8_t taken[kMaxApiMessage];
  ASSERT_EQ(transmit.Pop(taken, kMaxApiMessage), apiLength);

  // Receiving the same message back, with echo on: the largest record of a J1939 client.
  uint8_t record[kMaxRecord] = {};
  const int length =
      ToReceiveRecord(ProtocolKind::pkJ1939, 1, taken, apiLength, kStamp, true, record);
  // 4 stamp bytes, 1 echo byte and 1791 message bytes.
  ASSERT_EQ(length, 4 + 1 + 1791);
  ByteRing receive(kMaxRecord + 3);
  ASSERT_EQ(receive.Push(record, length), length);
  uint8_t read[kMaxRecord];
  ASSERT_EQ(receive.Pop(read, kMaxRecord), length);
  EXPECT_EQ(Bytes(read + 5, read + length), message);
  // The largest record any message can give still fits a ring of the smallest size.
  EXPECT_EQ(receive.Push(record, kMaxRecord), kMaxRecord);
}

// The reader may start waiting before or after the push; either way it returns the 3 bytes.
TEST(ByteRingTest, AWaiterWakesForAPushForItsStopFlagAndAtItsLimit) {
  ByteRing ring(64);
  std::atomic<bool> stop{false};
  int popped = -2;
  uint8_t out[16];
  std::thread reader([&] { popped = ring.PopWait(out, 16, stop, 60000); });
  const Bytes message = Count(3);
  ring.Push(message.data(), 3);
  reader.join();
  EXPECT_EQ(popped, 3);

  std::thread waiter([&] { popped = ring.PopWait(out, 16, stop, 60000); });
  // Setting stop alone is not enough: Wake rouses the waiter, which then sees the flag and returns
  // 0.
  stop.store(true);
  ring.Wake();
  waiter.join();
  EXPECT_EQ(popped, 0);

  std::atomic<bool> running{false};
  // A flag that stays false plus a 10 ms limit: an empty ring returns 0 once the limit passes.
  EXPECT_EQ(ring.PopWait(out, 16, running, 10), 0) << "nothing came within the limit";
}

}  // namespace
}  // namespace tola
