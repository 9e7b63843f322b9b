// The serial detection's parts that need no adapter: the registry values, the candidate list,
// the probe frames and the reply matcher.

#include "links/DetectionThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/helpers/ConfigFolders.h"
#include "tests/links/LinkTestSupport.h"

namespace tola {

// Lets GoogleTest print settings that failed a comparison.
void PrintTo(const TDetectionSettings& s, std::ostream* out) {
  *out << "{DevicePort \"" << s.DevicePort << "\", PreviousPort \"" << s.PreviousPort
       << "\", AutoPortScan " << s.AutoPortScan << ", AutoBaud " << s.AutoBaud << ", Fixed "
       << int{s.FixedBaudIndex} << ", Max " << int{s.MaxBaudIndex} << "}";
}

namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// Builds settings in TDetectionSettings' field order: device port, previous port, port scan,
// automatic baud, fixed baud index, highest baud index.
TDetectionSettings Make(std::string device, std::string previous, bool scan, bool autoBaud,
                        uint8_t fixed, uint8_t highest) {
  return {std::move(device), std::move(previous), scan, autoBaud, fixed, highest};
}

TEST(DetectionSettings, RegistryValuesAndTheirDefaults) {
  test::LinkSandbox sandbox;
  // With no values, the port scan and automatic baud are on, the fixed index is 0 and the highest
  // index is 4.
  const TDetectionSettings defaults = Make("", "", true, true, 0, 4);
  const struct {
    const char* lines;  // the key's values, registry-export syntax
    TDetectionSettings expected;
  } cases[] = {
      {"", defaults},
      {"\"DevicePort\"=\"/dev/ttyUSB1\"\n\"PreviousPort\"=\"/dev/ttyS0\"\n",
       Make("/dev/ttyUSB1", "/dev/ttyS0", true, true, 0, 4)},
      {"\"AutoPortScan\"=dword:00000000\n", Make("", "", false, true, 0, 4)},
      {"\"AutoPortScan\"=dword:00000002\n", defaults},  // any non-zero value is true
      {"\"FixedBaudRate\"=dword:00004b00\n", Make("", "", true, false, 1, 4)},  // 19200
      {"\"FixedBaudRate\"=dword:00003039\n", Make("", "", true, false, 0, 4)},  // 12345: 9600
      {"\"MaxBaudRate\"=dword:0000e100\n", Make("", "", true, true, 0, 3)},     // 57600
      {"\"MaxBaudRate\"=dword:00003039\n", defaults},                           // 12345: 115200
      // Values of the wrong type take the defaults.
      {"\"DevicePort\"=dword:00000001\n\"PreviousPort\"=dword:00000002\n", defaults},
      {"\"AutoPortScan\"=\"0\"\n\"FixedBaudRate\"=\"19200\"\n\"MaxBaudRate\"=\"57600\"\n",
       defaults},
  };
  // Each case writes the user key's file and reads the settings back through ReadSettings, as
  // detection does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    test::ConfigFolders::WriteRaw(
        test::ConfigFolders::User(),
        "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n" + std::string(c.lines));
    EXPECT_EQ(TDetectionThread::ReadSettings(), c.expected);
  }
  // Only the current user's key counts.
  std::filesystem::remove(test::ConfigFolders::User().FilePath());
  test::ConfigFolders::WriteRaw(test::ConfigFolders::Machine(),
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA]\n"
                                "\"DevicePort\"=\"/dev/ttyS3\"\n");
  EXPECT_EQ(TDetectionThread::ReadSettings(), defaults);
}

// BuildCandidates puts the device port first, then the previous port, then the listed ports. It
// drops repeats and the name USB, and it skips the listed ports when scanning is off.
TEST(DetectionCandidates, DevicePortThenPreviousPortThenListedPorts) {
  test::LinkSandbox sandbox;
  const struct {
    const char* name;
    TDetectionSettings settings;
    std::vector<std::string> listed;
    std::vector<std::string> expected;
  } cases[] = {
      {"order",
       Make("/dev/ttyS1", "/dev/ttyS2", true, true, 0, 4),
       {"/dev/ttyA", "/dev/ttyB"},
       {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyA", "/dev/ttyB"}},
      // A port named twice is probed once, at its first place, whatever name leads to it.
      {"named twice", Make("COM5", "", true, true, 0, 4), {"COM1", "COM5"}, {"COM5", "COM1"}},
      {"previous port among the listed ones",
       Make("", "/tmp/adapter", true, true, 0, 4),
       {"/dev/ttyA", "/tmp/adapter"},
       {"/tmp/adapter", "/dev/ttyA"}},
      {"one device under two names",
       Make("ttyS0", "COM1", true, true, 0, 4),
       {"/dev/ttyS0", "/dev/ttyS1"},
       {"ttyS0", "/dev/ttyS1"}},
      {"USB is no port", Make("USB", "USB", true, true, 0, 4), {"/dev/ttyA"}, {"/dev/ttyA"}},
      {"the comparison is exact",
       Make("usb", "USB ", false, true, 0, 4),
       {"/dev/ttyA"},
       {"usb", "USB "}},
      {"no scan", Make("", "/dev/ttyS2", false, true, 0, 4), {"/dev/ttyA"}, {"/dev/ttyS2"}},
      {"nothing at all", Make("", "", false, true, 0, 4), {"/dev/ttyA"}, {}},
      {"no ports", Make("", "", true, true, 0, 4), {}, {}},
  };
  // SetPorts gives the sandbox the port list that BuildCandidates sees for this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LinkSandbox::SetPorts(c.listed);
    EXPECT_EQ(TDetectionThread::BuildCandidates(c.settings), c.expected);
  }
}

// In each set-baud frame, the bytes between 7E A5 and 7E A6 add up to 0x100. For index 3 that is
// 0x03 + 3 + 0xFA = 0x100, so the checksum byte falls by one for each step of the index.
TEST(DetectionFrames, SetBaudFramesAndTheAcknowledgement) {
  const Bytes expected[] = {{0x7E, 0xA5, 0x03, 0, 0xFD, 0x7E, 0xA6},
                            {0x7E, 0xA5, 0x03, 1, 0xFC, 0x7E, 0xA6},
                            {0x7E, 0xA5, 0x03, 2, 0xFB, 0x7E, 0xA6},
                            {0x7E, 0xA5, 0x03, 3, 0xFA, 0x7E, 0xA6},
                            {0x7E, 0xA5, 0x03, 4, 0xF9, 0x7E, 0xA6}};
  for (uint8_t index = 0; index <= 4; ++index) {
    const auto frame = SetBaudFrame(index);
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected[index]) << int{index};
  }
  // The acknowledgement keeps the same sum rule: 0x01 + 0x03 + 0x01 + 0xFB = 0x100.
  EXPECT_EQ(Bytes(ackSetBaudRate.begin(), ackSetBaudRate.end()),
            (Bytes{0x7E, 0xA5, 0x01, 0x03, 0x01, 0xFB, 0x7E, 0xA6}));
  EXPECT_EQ(RateToBaudIndex(57600), 3);
  // Only the rates in the table have an index; 56000 has none.
  EXPECT_EQ(RateToBaudIndex(56000), std::nullopt);
}

const Bytes kAck(ackSetBaudRate.begin(), ackSetBaudRate.end());

// Joins byte sequences in order, so a test can build one read from several frames.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The matcher must see an acknowledgement however the serial reads cut it, as long as it is armed
// first.
TEST(ReplyMatcher, FindsTheAcknowledgementInAnySlicing) {
  // The first eight bytes differ from the acknowledgement only in the status byte (00) and its
  // checksum (FC), followed by stray bytes.
  const Bytes garbage = {0x7E, 0xA5, 0x01, 0x03, 0x00, 0xFC, 0x7E, 0xA6, 0x7E, 0x7E, 0x11};
  const struct {
    const char* name;
    std::vector<Bytes> reads;
    uint8_t state;
  } cases[] = {
      {"whole", {kAck}, TReplyMatcher::rsSeen},
      {"five then three",
       {Bytes(kAck.begin(), kAck.begin() + 5), Bytes(kAck.begin() + 5, kAck.end())},
       TReplyMatcher::rsSeen},
      {"byte by byte",
       {{0x7E}, {0xA5}, {0x01}, {0x03}, {0x01}, {0xFB}, {0x7E}, {0xA6}},
       TReplyMatcher::rsSeen},
      {"behind other frames", {Concat({garbage, kAck, garbage})}, TReplyMatcher::rsSeen},
      {"a refusal is no acknowledgement", {garbage}, TReplyMatcher::rsWaiting},
      {"seven bytes of it", {Bytes(kAck.begin(), kAck.end() - 1)}, TReplyMatcher::rsWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReplyMatcher matcher;
    matcher.Arm();
    for (const Bytes& read : c.reads) matcher.Append(read.data(), static_cast<int>(read.size()));
    EXPECT_EQ(matcher.State(), c.state);
  }
}

// Bytes appended while idle are neither kept nor scanned, and arming always starts from an empty
// buffer at scan position 0.
TEST(ReplyMatcher, OnlyCollectsWhileWaiting) {
  TReplyMatcher matcher;
  matcher.Append(kAck.data(), 8);
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsIdle);
  EXPECT_EQ(matcher.FillLength(), 0);

  matcher.Arm();
  const Bytes noise(100, 0x55);
  matcher.Append(noise.data(), 100);
  matcher.Disarm();
  matcher.Append(kAck.data(), 8);
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsIdle);
  matcher.Arm();  // starts empty
  EXPECT_EQ(matcher.FillLength(), 0);
  EXPECT_EQ(matcher.ScanPosition(), 0);
}

// The 1000 stored bytes leave 24 free, which implies a buffer of 1024 bytes.
TEST(ReplyMatcher, AReadThatDoesNotFitIsDroppedWhole) {
  TReplyMatcher matcher;
  matcher.Arm();
  const Bytes stored(1000, 0x55);
  matcher.Append(stored.data(), 1000);
  ASSERT_EQ(matcher.FillLength(), 1000);
  // 1000 − 8 + 1 = 993 is the first place an eight-byte acknowledgement could no longer start.
  EXPECT_EQ(matcher.ScanPosition(), 993);  // scanned as far as 8 bytes remain

  // 24 bytes of space: a read of 30 is dropped, acknowledgement and all; so is one of exactly 24.
  const Bytes big = Concat({Bytes(22, 0x55), kAck});
  // Here the 30 bytes are 22 filler bytes plus the whole acknowledgement. Dropping them means a
  // match that does not fit is lost.
  matcher.Append(big.data(), 30);
  // These 24 bytes are the filler plus the acknowledgement's first two bytes.
  matcher.Append(big.data(), 24);
  EXPECT_EQ(matcher.FillLength(), 1000);
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsWaiting);

  // What does fit is still looked at.
  matcher.Append(kAck.data(), 8);
  EXPECT_EQ(matcher.FillLength(), 1008);
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsSeen);
}

// Garbage and partial frames in every slicing never take the buffer past its size (the sanitizers
// watch the writes) and never pass for an acknowledgement.
TEST(ReplyMatcher, GarbageNeverOverflowsNorMatches) {
  // A fixed seed makes every run feed the same reads, so a failure repeats.
  std::mt19937 random(1939);
  // A cut-off acknowledgement, and a byte that keeps the next read from completing it.
  const Bytes partial = Concat({Bytes(kAck.begin(), kAck.end() - 1), {0x00}});
  TReplyMatcher matcher;
  matcher.Arm();
  for (int read = 0; read < 20000; ++read) {
    Bytes bytes(random() % 200);
    // At least one byte in three is 0x7E, so frame-start and frame-end patterns come up often.
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % 3 == 0 ? 0x7E : random());
    // Every third read ends in the cut-off frame, which tests the seams between reads.
    if (read % 3 == 0) bytes.insert(bytes.end(), partial.begin(), partial.end());
    matcher.Append(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_LE(matcher.FillLength(), TReplyMatcher::kBufferSize);
    ASSERT_LE(matcher.ScanPosition(), matcher.FillLength());
    // Re-arming every 500 reads empties the buffer, so appends keep landing in it instead of all
    // being dropped once it is full.
    if (read % 500 == 0) matcher.Arm();
  }
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsWaiting);
  // A null pointer with a negative length must change nothing.
  matcher.Append(nullptr, -5);
  EXPECT_EQ(matcher.State(), TReplyMatcher::rsWaiting);
}

}  // namespace
}  // namespace tola
