/*
 * Tests the logger's line formats and its file appends. FormatHexDump and FormatLogTimeStamp are
 * checked as pure functions. LoggerTest gives each test a log file in a temporary folder and reads
 * it back with Lines. The concurrent test checks that four threads each produce whole lines.
 */
#include "wire/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDirectory folder;
  // A path inside the temporary folder, so each test starts without a log file.
  std::string file = folder.File("TOLALog.txt");
};

// Direction letter, byte count in hex, then each byte as two hex digits and a space; a null
// pointer is dumped as zero bytes whatever the count.
TEST(LoggerFormat, HexDumpLines) {
  std::vector<uint8_t> many(300, 0xAB);
  const uint8_t frame[] = {0x7E, 0xA5, 0x04};
  struct Case {
    const uint8_t* data;
    int count;
    bool received;
    std::string expected;
  } cases[] = {
      {frame, 3, true, "R 03 | 7E A5 04 "},
      {frame, 0, false, "T 00 | "},
      {frame, 1, false, "T 01 | 7E "},
      {nullptr, 5, true, "R 00 | "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHexDump(c.data, c.count, c.received), c.expected);
  }
  const std::string big = FormatHexDump(many.data(), 300, false);
  // 300 bytes give the count 12C; the prefix is 8 characters and each byte adds 3.
  EXPECT_EQ(big.substr(0, 8), "T 12C | ");
  EXPECT_EQ(big.size(), 8u + 3 * 300);
}

TEST(LoggerFormat, TimeStampHasFixedWidthFields) {
  EXPECT_EQ(FormatLogTimeStamp(2026, 12, 8, 6, 10, 13, 250), "2026/12/08 06:10:13.250");
  EXPECT_EQ(FormatLogTimeStamp(2027, 1, 31, 23, 59, 5, 7), "2027/01/31 23:59:05.007");
}

TEST_F(LoggerTest, AppendsTimeStampedLines) {
  ASSERT_TRUE(LogToFile("first", file));
  const uint8_t frame[] = {0x7E, 0xA5, 0x04};
  ASSERT_TRUE(LogHexDump(frame, 3, true, file));

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A stamp is 23 characters plus a space, so the text begins at offset 24.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(lines[0].substr(24), "first");
  EXPECT_EQ(lines[1].substr(24), "R 03 | 7E A5 04 ");
}

TEST_F(LoggerTest, UnwritableTargetsReportFalse) {
  EXPECT_FALSE(LogToFile("x", ""));
  EXPECT_FALSE(LogToFile("x", folder.File("missing/log.txt")));
  EXPECT_FALSE(LogHexDump(nullptr, 0, true, folder.File("missing/log.txt")));
  // A folder path cannot be opened as a file, so the call returns false.
  EXPECT_FALSE(LogToFile("x", folder.Path()));  // a folder, not a file
}

TEST_F(LoggerTest, ConcurrentWritersNeverSplitALine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::vector<uint8_t> payload(600, 0x5A);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Even threads log received dumps and odd ones transmitted, so lines start with either
      // letter.
      for (int i = 0; i < kLines; ++i) LogHexDump(payload.data(), 600, t % 2 == 0, file);
    });
  }
  for (auto& writer : writers) writer.join();

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Skips the stamp, its space and the direction letter (24 + 1 = 25) so both directions compare
  // with one body.
  const std::string body = FormatHexDump(payload.data(), 600, true).substr(1);
  for (const auto& line : lines) ASSERT_EQ(line.substr(25), body) << line.substr(0, 40);
}

}  // namespace
}  // namespace tola
