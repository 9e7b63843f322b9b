/*
 * Tests EncodeFrame and TFrameDecoder against a table of worked frames and edge cases, against
 * length limits for both decoder buffer sizes, and against long random streams. Recorder copies
 * each delivered payload because the decoder hands out pointers into its own buffers, which it
 * reuses in turn. Every decoding test feeds the same bytes both whole and in pieces, so the bulk
 * path of Feed is checked against byte-by-byte decoding. Fixed random seeds make each run repeat
 * the same traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wire/EncodeFrame.h"
#include "wire/FrameDecoder.h"

namespace tola {
namespace {

using Bytes = std::vector<uint8_t>;

// Each limit test runs once per decoder buffer size.
constexpr int kSizes[] = {TFrameDecoder::kServerBufferSize, TFrameDecoder::kToolBufferSize};

// The largest payload a decoder with buffers of `bufferSize` bytes delivers (payload plus checksum
// fill all but one byte).
int MaxPayload(int bufferSize) {
  return bufferSize - 2;
}

// Copies what a decoder delivers.
struct Recorder {
  // Copies, not pointers: a delivered buffer is overwritten once the decoder comes back round to
  // it.
  std::vector<Bytes> frames;
  int errors = 0;

  explicit Recorder(TFrameDecoder& decoder) {
    decoder.OnFrame = [this](const uint8_t* payload, int length) {
      frames.emplace_back(payload, payload + length);
    };
    // The decoder reports only one error code here; any other fails the test.
    decoder.OnError = [this](int code) {
      EXPECT_EQ(code, TFrameDecoder::kFrameError);
      ++errors;
    };
  }
};

// Sized for the worst case by MaxEncodedSize, then cut to the length EncodeFrame reports.
Bytes Encode(const Bytes& payload) {
  Bytes frame(static_cast<size_t>(MaxEncodedSize(static_cast<int>(payload.size()))));
  int length = 0;
  EXPECT_TRUE(EncodeFrame(payload.data(), static_cast<int>(payload.size()), frame.data(),
                          static_cast<int>(frame.size()), length));
  frame.resize(static_cast<size_t>(length));
  return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct WorkedFrame {
  Bytes payload;
  Bytes frame;
};

// Each entry pairs a payload with the exact frame bytes; several have a payload or checksum byte
// equal to a marker value, so escaping is covered both ways.
const std::vector<WorkedFrame> kWorkedFrames = {
    {{0x04}, {0x7E, 0xA5, 0x04, 0xFC, 0x7E, 0xA6}},
    {{0x06}, {0x7E, 0xA5, 0x06, 0xFA, 0x7E, 0xA6}},
    {{0x10, 0x01}, {0x7E, 0xA5, 0x10, 0x01, 0xEF, 0x7E, 0xA6}},
    {{0x10, 0x00}, {0x7E, 0xA5, 0x10, 0x00, 0xF0, 0x7E, 0xA6}},
    {{0x01, 0x03, 0x01}, {0x7E, 0xA5, 0x01, 0x03, 0x01, 0xFB, 0x7E, 0xA6}},
    {{0x20, 0x7E}, {0x7E, 0xA5, 0x20, 0x7E, 0x7E, 0x62, 0x7E, 0xA6}},
    {{0x02, 0x80}, {0x7E, 0xA5, 0x02, 0x80, 0x7E, 0x7E, 0x7E, 0xA6}},  // checksum 7E
    {{0x7E}, {0x7E, 0xA5, 0x7E, 0x7E, 0x82, 0x7E, 0xA6}},              // escape first
    {{0x30, 0xA5, 0xA6}, {0x7E, 0xA5, 0x30, 0xA5, 0xA6, 0x85, 0x7E, 0xA6}},
};

// Every worked frame decodes alone, and each edge case gives the listed frames and error count.
TEST(FrameDecoder, DecodesTable) {
  struct Case {
    std::string name;
    Bytes input;
    std::vector<Bytes> frames;
    int errors;
  };
  const Bytes f04 = kWorkedFrames[0].frame;
  const Bytes f06 = kWorkedFrames[1].frame;
  std::vector<Case> cases;
  for (const WorkedFrame& worked : kWorkedFrames) {
    cases.push_back({"worked frame", worked.frame, {worked.payload}, 0});
  }
  // A broken frame costs one error and the decoder resynchronises, so the frame after it is still
  // delivered; a frame with no payload at all, or with only its checksum, counts as an error; a
  // frame still missing its end waits silently.
  const std::vector<Case> edges = {
      {"frames back to back", Concat({f04, f06}), {{0x04}, {0x06}}, 0},
      {"bytes before the start and extra 7E ignored",
       Concat({{0x00, 0xA5, 0xA6, 0x7E, 0x00, 0x7E, 0x7E, 0x7E}, f04}),
       {{0x04}},
       0},
      {"end marker or A5 outside a frame ignored",
       {0x7E, 0xA6, 0x04, 0xFC, 0x7E, 0xA6, 0xA5, 0x04, 0xFC, 0x7E, 0xA6},
       {},
       0},
      {"wrong checksum, next frame decoded",
       Concat({{0x7E, 0xA5, 0x04, 0xFD, 0x7E, 0xA6}, f06}),
       {{0x06}},
       1},
      {"lone 7E then another byte, next frame decoded",
       Concat({{0x7E, 0xA5, 0x04, 0x7E, 0x00, 0xFC, 0x7E, 0xA6}, f06}),
       {{0x06}},
       1},
      {"frame starting right after a broken one is kept",
       Concat({{0x7E, 0xA5, 0x04}, f06}),
       {{0x06}},
       1},
      {"no bytes at all", {0x7E, 0xA5, 0x7E, 0xA6}, {}, 1},
      {"checksum but no type byte", {0x7E, 0xA5, 0x00, 0x7E, 0xA6}, {}, 1},
      {"unfinished frame waits", {0x7E, 0xA5, 0x04, 0xFC, 0x7E}, {}, 0},
  };
  cases.insert(cases.end(), edges.begin(), edges.end());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In one piece and a byte per call: the bulk paths must agree with the byte-wise one.
    for (const size_t piece : {c.input.size(), size_t{1}}) {
      TFrameDecoder decoder;
      Recorder got(decoder);
      // The last piece is cut to what remains, so a one-byte step ends exactly at the input's end.
      for (size_t at = 0; at < c.input.size(); at += piece) {
        decoder.Feed(c.input.data() + at, static_cast<int>(std::min(piece, c.input.size() - at)));
      }
      // The piece size is printed on failure to show which feeding path disagreed.
      EXPECT_EQ(got.frames, c.frames) << "piece " << piece;
      EXPECT_EQ(got.errors, c.errors) << "piece " << piece;
    }
  }
}

// A payload one byte over MaxPayload is dropped without an error, and the frame after it still
// arrives.
TEST(FrameDecoder, LongestFrameIsDeliveredOneMoreIsDroppedSilently) {
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    // Every third byte 7E, so the escape path meets the bound too; no A5, so nothing after the
    // point where an oversized frame is dropped can look like a frame start.
    auto payloadOf = [](int length) {
      Bytes payload(static_cast<size_t>(length));
      for (int i = 0; i < length; ++i)
        payload[i] = i % 3 == 1 ? 0x7E : static_cast<uint8_t>(i % 91);
      return payload;
    };
    // For a buffer of size N the longest payload is N - 2 bytes; N - 1 is the first length
    // dropped.
    const Bytes longest = payloadOf(MaxPayload(size));
    // i % 91 stays below 0xA5, so the payload never holds that byte.
    const Bytes tooLong = payloadOf(MaxPayload(size) + 1);
    const Bytes stream = Concat({Encode(longest), Encode(tooLong), kWorkedFrames[0].frame});

    TFrameDecoder decoder(size);
    Recorder got(decoder);
    decoder.Feed(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(got.frames, (std::vector<Bytes>{longest, kWorkedFrames[0].payload}));
    EXPECT_EQ(got.errors, 0);
  }
}

// Each delivered pointer stays valid until kBufferCount more frames have been decoded.
TEST(FrameDecoder, UsesTenBuffersInTurn) {
  TFrameDecoder decoder;
  std::vector<std::pair<const uint8_t*, int>> delivered;
  decoder.OnFrame = [&](const uint8_t* payload, int length) {
    delivered.emplace_back(payload, length);
  };
  // Each payload holds a 7E to exercise escaping, and n makes each one different.
  auto payloadOf = [](int n) { return Bytes{0x30, static_cast<uint8_t>(n), 0x7E, 0x55}; };
  for (int n = 0; n < TFrameDecoder::kBufferCount; ++n) {
    const Bytes frame = Encode(payloadOf(n));
    decoder.Feed(frame.data(), static_cast<int>(frame.size()));
  }
  ASSERT_EQ(delivered.size(), size_t{TFrameDecoder::kBufferCount});
  std::set<const uint8_t*> distinct;
  for (int n = 0; n < TFrameDecoder::kBufferCount; ++n) {
    // Each payload is still intact after the nine frames that followed it.
    const auto [payload, length] = delivered[n];
    EXPECT_EQ(Bytes(payload, payload + length), payloadOf(n)) << n;
    distinct.insert(payload);
  }
  // Ten distinct pointers show that no buffer was reused within the turn.
  EXPECT_EQ(distinct.size(), size_t{TFrameDecoder::kBufferCount});

  const Bytes eleventh = Encode(payloadOf(10));
  decoder.Feed(eleventh.data(), static_cast<int>(eleventh.size()));
  ASSERT_EQ(delivered.size(), size_t{TFrameDecoder::kBufferCount + 1});
  // The eleventh frame goes back into the first buffer.
  EXPECT_EQ(delivered.back().first, delivered.front().first);
}

// Payload bytes rich in the three marker values.
uint8_t WireByte(std::mt19937& rng) {
  static constexpr uint8_t kMarkers[] = {0x7E, 0xA5, 0xA6};
  // r below 3 picks a marker, so about 3 bytes in 16 are marker values.
  const unsigned r = rng() % 16;
  return r < 3 ? kMarkers[r] : static_cast<uint8_t>(rng());
}

// Bytes between frames that leave the decoder hunting: anything but 7E, or a run of 7E ended by a
// byte that starts nothing (neither 7E nor A5).
void AppendGarbage(std::mt19937& rng, Bytes& out) {
  for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
    if (rng() % 4 != 0) {
      uint8_t b;
      do b = WireByte(rng);
      while (b == 0x7E);
      out.push_back(b);
    } else {
      // One to three 7E bytes, followed by a byte that is neither 7E nor A5, so no frame start is
      // formed.
      out.insert(out.end(), 1 + rng() % 3, 0x7E);
      uint8_t b;
      do b = WireByte(rng);
      while (b == 0x7E || b == 0xA5);
      out.push_back(b);
    }
  }
}

// Feeds `stream` in pieces of random size, empty pieces included.
void FeedInPieces(std::mt19937& rng, TFrameDecoder& decoder, const Bytes& stream) {
  for (size_t at = 0; at < stream.size();) {
    // Half the pieces are 0 to 8 bytes, zero included; the rest are up to 2999, cut to what
    // remains.
    const size_t piece = std::min<size_t>(rng() % 2 ? rng() % 9 : rng() % 3000, stream.size() - at);
    decoder.Feed(stream.data() + at, static_cast<int>(piece));
    at += piece;
  }
}

TEST(FrameDecoder, RoundTripsRandomTrafficFedInRandomPieces) {
  // A fixed seed so a failure repeats.
  std::mt19937 rng(20240611);
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int n = 0; n < 400; ++n) {
      const int max = MaxPayload(size);
      // Every tenth payload is exactly the maximum length; the others are 1 to 20 bytes or 1 to
      // the maximum.
      const int length = n % 10 == 0 ? max : 1 + static_cast<int>(rng() % (rng() % 2 ? 20 : max));
      Bytes payload(static_cast<size_t>(length));
      for (uint8_t& b : payload) b = WireByte(rng);
      // Garbage before each frame must be skipped without an error.
      AppendGarbage(rng, stream);
      const Bytes frame = Encode(payload);
      stream.insert(stream.end(), frame.begin(), frame.end());
      sent.push_back(std::move(payload));
    }

    TFrameDecoder decoder(size);
    Recorder got(decoder);
    FeedInPieces(rng, decoder, stream);
    EXPECT_EQ(got.errors, 0);
    ASSERT_EQ(got.frames.size(), sent.size());
    for (size_t n = 0; n < sent.size(); ++n) ASSERT_EQ(got.frames[n], sent[n]) << "frame " << n;
  }
}

// A few million bytes of framed, broken, oversized and random traffic. Under AddressSanitizer this
// shows that nothing is written outside the buffers; in any build that every delivered length is
// within bounds and that Feed in pieces agrees with DecodeByte byte by byte.
TEST(FrameDecoder, SurvivesRandomBytes) {
  std::mt19937 rng(7);
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    Bytes stream;
    // Reserves room past the 3,000,000 target, since the last item can overshoot it.
    stream.reserve(3'100'000);
    while (stream.size() < 3'000'000) {
      // Kinds 0 and 1 are random bytes, 2 to 4 sound frames, 5 a frame with one byte overwritten,
      // 6 a truncated frame, and 7 a payload from MaxPayload - 1 to MaxPayload + 2 bytes.
      const unsigned kind = rng() % 8;
      if (kind < 2) {
        for (int n = 1 + static_cast<int>(rng() % 64); n > 0; --n) stream.push_back(WireByte(rng));
        continue;
      }
      const int length = kind == 7 ? MaxPayload(size) - 1 + static_cast<int>(rng() % 4)
                                   : 1 + static_cast<int>(rng() % (rng() % 2 ? 20 : size + 8));
      Bytes payload(static_cast<size_t>(length));
      for (uint8_t& b : payload) b = WireByte(rng);
      Bytes frame = Encode(payload);
      // Index 2 or later, so the frame's first two bytes stay as encoded.
      if (kind == 5) frame[2 + rng() % (frame.size() - 2)] = static_cast<uint8_t>(rng());
      if (kind == 6) frame.resize(rng() % frame.size());
      stream.insert(stream.end(), frame.begin(), frame.end());
    }

    // An event is a payload's length and hash, or -1 for an error.
    using Events = std::vector<std::pair<int, uint64_t>>;
    // Records a 64-bit FNV-1a hash instead of a copy, so the two event lists stay small while
    // still telling payloads apart.
    auto record = [size](TFrameDecoder& decoder, Events& events) {
      decoder.OnFrame = [&events, size](const uint8_t* payload, int length) {
        // Every delivered length must lie between 1 and MaxPayload, even in broken traffic.
        ASSERT_GE(length, 1);
        ASSERT_LE(length, MaxPayload(size));
        uint64_t hash = 14695981039346656037u;
        for (int i = 0; i < length; ++i) hash = (hash ^ payload[i]) * 1099511628211u;
        events.emplace_back(length, hash);
      };
      decoder.OnError = [&events](int) { events.emplace_back(-1, 0); };
    };
    TFrameDecoder bulk(size);
    TFrameDecoder bytewise(size);
    Events bulkEvents;
    Events bytewiseEvents;
    record(bulk, bulkEvents);
    record(bytewise, bytewiseEvents);
    FeedInPieces(rng, bulk, stream);
    // The reference decoder is driven one byte at a time through DecodeByte.
    for (const uint8_t b : stream) bytewise.DecodeByte(b);

    const auto frames = std::count_if(bulkEvents.begin(), bulkEvents.end(),
                                      [](const auto& event) { return event.first > 0; });
    EXPECT_GT(frames, 1000);  // the stream did exercise delivery
    // Errors and other non-frame events also passed 1000, so the error paths ran too.
    EXPECT_GT(bulkEvents.size() - static_cast<size_t>(frames), 1000u);
    EXPECT_TRUE(bulkEvents == bytewiseEvents);
  }
}

// An exact-size buffer succeeds; one byte less fails, reports length 0 and leaves the buffer
// untouched.
TEST(EncodeFrame, WritesWorkedFramesAndNothingWhenTheyDoNotFit) {
  for (const WorkedFrame& worked : kWorkedFrames) {
    SCOPED_TRACE(testing::PrintToString(worked.frame));
    const int length = static_cast<int>(worked.payload.size());
    const int exact = static_cast<int>(worked.frame.size());
    // The 0xCC fill shows any byte written beyond what is expected.
    Bytes out(static_cast<size_t>(exact), 0xCC);
    int outLength = -1;
    ASSERT_TRUE(EncodeFrame(worked.payload.data(), length, out.data(), exact, outLength));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength), worked.frame);

    std::fill(out.begin(), out.end(), 0xCC);
    outLength = -1;
    EXPECT_FALSE(EncodeFrame(worked.payload.data(), length, out.data(), exact - 1, outLength));
    EXPECT_EQ(outLength, 0);
    EXPECT_EQ(out, Bytes(out.size(), 0xCC));
  }
}

TEST(EncodeFrame, RefusesBadArguments) {
  const uint8_t payload[] = {0x04};
  uint8_t out[16] = {};
  int outLength = -1;
  // A null payload, a null output and a negative length are each refused with outLength set to 0.
  EXPECT_FALSE(EncodeFrame(nullptr, 1, out, sizeof out, outLength));
  EXPECT_EQ(outLength, 0);
  outLength = -1;
  EXPECT_FALSE(EncodeFrame(payload, 1, nullptr, sizeof out, outLength));
  EXPECT_EQ(outLength, 0);
  outLength = -1;
  EXPECT_FALSE(EncodeFrame(payload, -1, out, sizeof out, outLength));
  EXPECT_EQ(outLength, 0);
  // The output is never written when an argument is refused.
  EXPECT_EQ(out[0], 0);
}

}  // namespace
}  // namespace tola
