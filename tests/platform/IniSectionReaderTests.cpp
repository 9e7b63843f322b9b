// Reading a section's keys line by line: the same values IniFile reads, and a stop as soon as the
// rest of the text cannot change them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace tola {
namespace {

struct Read {
  std::vector<std::string> values;  // "-" for a missing key
  size_t linesFed = 0;              // lines taken before the reader said stop
  bool hasSection = false;
};

Read ReadSection(std::string_view text) {
  IniSectionReader reader("Info", {"Date", "Version"});
  Read read;
  for (size_t position = 0; position < text.size();) {
    ++read.linesFed;
    if (!reader.Feed(NextLine(text, position))) break;
  }
  for (size_t key = 0; key < 2; ++key) read.values.push_back(reader.Value(key).value_or("-"));
  read.hasSection = reader.HasSection();
  return read;
}

TEST(IniSectionReaderTest, ReadsWhatIniFileReadsAndStopsWhenNothingCanChange) {
  const struct {
    const char* text;
    std::vector<std::string> values;
    size_t linesFed;
  } cases[] = {
      {"[Info]\nDate=1\nVersion=2\nmore\nlines\n", {"1", "2"}, 3},
      {"[Other]\nDate=0\n[ info ]\n date = \" 1 \" \n; Version=x\nVERSION='2'\n[Info]\nDate=3\n",
       {" 1 ", "2"},
       6},
      {"[Info]\nDate=1\n[Next]\nVersion=2\n[Info]\nVersion=3\n", {"1", "-"}, 3},
      {"Date=1\n[Info]\n\n:0400100001020304E2\nVersion=2\n", {"-", "2"}, 5},
      {"[Info]\nDate=1\nDate=2\n", {"1", "-"}, 3},
      {"no section\n", {"-", "-"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Read read = ReadSection(c.text);
    EXPECT_EQ(read.values, c.values);
    EXPECT_EQ(read.linesFed, c.linesFed);
    const IniFile ini("test.ini", c.text);
    EXPECT_EQ(read.hasSection, ini.HasSection("Info"));
    EXPECT_EQ(read.values[0], ini.ReadString("Info", "Date", "-"));
    EXPECT_EQ(read.values[1], ini.ReadString("Info", "Version", "-"));
  }
}

TEST(IniSectionReaderTest, KeepsTheLineOfEachKeyAndCutsLongValues) {
  IniSectionReader reader("Hex", {"Sectors"}, 4);
  for (const char* line : {"", "[hex]", "Sectors = 0x0123456"}) reader.Feed(line);
  EXPECT_EQ(reader.Value(0), "0x01");
  EXPECT_EQ(reader.KeyLine(0), 3u);
}

}  // namespace
}  // namespace tola
