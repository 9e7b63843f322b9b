#include "flashtool/FirmwareFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/helpers/TempDirectory.h"
#include "wire/EncodeFrame.h"

namespace tola::flash {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> Lines(const TRecordLines& records) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < records.size(); ++i) lines.emplace_back(records[i]);
  return lines;
}

TEST(FirmwareFileTest, SectorsValuesReadAsTheFileFormatSays) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"0x0C", 12},
      {"0X0c", 12},
      {"$0C", 12},
      {"12", 12},
      {"+12", 12},
      {"-1", -1},
      {"0x7FF", 0x7FF},
      {"0xFFFFFFFF", -1},
      {"2048", 2048},
      {"-2147483648", INT32_MIN},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"0x123456789", std::nullopt},
      {"99999999999", std::nullopt},
      {"2147483648", std::nullopt},
      {"0xG1", std::nullopt},
      {"0x1G", std::nullopt},
      {"0x01 ; comment", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSectorsValue(c.text), c.value) << c.text;
}

TEST(FirmwareFileTest, EraseNamesEachMaskBitUpToTen) {
  EXPECT_EQ(EraseSectorsPayload(16), (Bytes{0x0B, 4, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(12), (Bytes{0x0B, 2, 3, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(0x7FF), (Bytes{0x0B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(2048), (Bytes{0x0B, 0xFF}));  // only bit 11: no sector
  EXPECT_EQ(EraseSectorsPayload(-1), EraseSectorsPayload(0x7FF));
  EXPECT_EQ(EraseSectorsPayload(0), (Bytes{0x0B, 4, 0xFF}));  // no value: the default sector
}

// The check and the erase read one mask: the erase names exactly the sectors the check passes.
TEST(FirmwareFileTest, TheEraseNamesTheSectorsTheCheckPasses) {
  for (const int32_t sectors : {0, 16, 12, 0x7FF, -1, 0x800, 0x810, INT32_MIN}) {
    const Bytes payload = EraseSectorsPayload(sectors);
    uint32_t named = 0;
    for (size_t i = 1; i + 1 < payload.size(); ++i) named |= 1u << payload[i];
    EXPECT_EQ(named, ErasedSectorMask(sectors)) << sectors;
  }
  EXPECT_EQ(ErasedSectorMask(0), static_cast<uint32_t>(kDefaultSectorMask));
  EXPECT_EQ(ErasedSectorMask(0x810), 0x010u);
}

Bytes Parse(const char* line) {
  std::array<uint8_t, 300> buffer{};
  const int n = ParseHexLine(line, buffer.data(), static_cast<int>(buffer.size()));
  return Bytes(buffer.begin(), buffer.begin() + n);
}

TEST(FirmwareFileTest, HexLinesGiveTheirBytePairs) {
  EXPECT_EQ(Parse(":0400000001020304F2"),
            (Bytes{0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF2}));
  EXPECT_EQ(Parse(":00000001FF"), (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(Parse(":"), Bytes{});
  EXPECT_EQ(Parse(":0"), Bytes{});
  EXPECT_EQ(Parse(":000"), Bytes{0x00});
  EXPECT_EQ(Parse(" :00000001FF"), Bytes{});
  EXPECT_EQ(Parse("0400"), Bytes{});

  std::array<uint8_t, 2> small{};
  EXPECT_EQ(ParseHexLine(":0102030405", small.data(), 2), 2);  // never past the buffer
}

TEST(FirmwareFileTest, ARecordLineBecomesTheProgramRecordFrame) {
  const auto frameOf = [](const char* line) {
    std::array<uint8_t, 300> message{0x11};
    const int n = ParseHexLine(line, message.data() + 2, 255);
    message[1] = static_cast<uint8_t>(n);
    std::array<uint8_t, 600> frame{};
    int length = 0;
    EXPECT_TRUE(EncodeFrame(message.data(), n + 2, frame.data(), 600, length));
    return Bytes(frame.begin(), frame.begin() + length);
  };
  EXPECT_EQ(frameOf(":0400000001020304F2"),
            (Bytes{0x7E, 0xA5, 0x11, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF2,
                   0xE6, 0x7E, 0xA6}));
  EXPECT_EQ(frameOf(":00000001FF"),
            (Bytes{0x7E, 0xA5, 0x11, 0x05, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xEA, 0x7E, 0xA6}));
}

TEST(FirmwareFileTest, RecordLinesAreCheckedAsIntelHex) {
  // 250 data bytes: 255 in all, the most mtProgramRecord's count byte carries.
  const std::string longest = ":FA000000" + std::string(500, '0') + "06";
  const struct {
    std::string line;
    const char* why;  // nullptr: the line can be sent
  } cases[] = {
      {":0400000001020304F2", nullptr},
      {":0400000001020304f2", nullptr},
      {":00000001FF", nullptr},
      {":020000040004F6", nullptr},
      {":020000021000EC", nullptr},
      {":0400000300001000E9", nullptr},
      {":04000G00", "not a hexadecimal digit"},
      {":04 00", "not a hexadecimal digit"},
      {":0400000001020304F2 ", "not a hexadecimal digit"},
      {":0400000001020304F", "odd number"},
      {":", "too short"},
      {":000", "odd number"},
      {":00000001", "too short"},
      {":0500000001020304F1", "count byte says 5 data bytes, but it holds 4"},
      {":0400000001020304F3", "checksum"},
      {":00000006FA", "record type 06"},
      {":00000007F9", "record type 07"},
      {":0100000400FB", "holds 2 data bytes, this one 1"},
      {":0100000155A9", "holds 0 data bytes, this one 1"},
      {longest, nullptr},
      {longest + "00", "more than 255 bytes"},
  };
  for (const auto& c : cases) {
    const auto why = CheckRecordLine(c.line);
    if (c.why == nullptr) {
      EXPECT_FALSE(why) << c.line << ": " << *why;
    } else {
      ASSERT_TRUE(why) << c.line;
      EXPECT_NE(why->find(c.why), std::string::npos) << c.line << ": " << *why;
    }
  }
}

class FirmwareFileLoadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    dir_.Write("fw.kbn", text);
    return dir_.File("fw.kbn");
  }
  test::TempDirectory dir_;
};

TEST_F(FirmwareFileLoadTest, HeaderAnywhereAndRecordsInFileOrderWithAnyLineEnding) {
  for (const std::string eol : {"\r\n", "\n", "\r"}) {
    // Sectors 2 and 3: a linear base of 0x0002, then a record that crosses into sector 3.
    const std::string path =
        Write("\xEF\xBB\xBF:020000040002F8" + eol + "; comment" + eol + eol + "  " + eol +
              ":10FFF80001010101010101010101010101010101E9" + eol + "[hex file information]" + eol +
              "ReleaseDate = \"2026-11-02\"" + eol + "FirmwareVersion=2.06" + eol + "Sectors=$0C" +
              eol + "[Other]" + eol + "Key=1" + eol + ":00000001FF" + eol);
    const auto file = TFirmwareFile::Load(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->HasHeader());
    EXPECT_EQ(file->Header().releaseDate, "2026-11-02");
    EXPECT_EQ(file->Header().firmwareVersion, "2.06");
    EXPECT_EQ(file->SectorMask(), 12);
    EXPECT_EQ(
        Lines(file->Records()),
        (std::vector<std::string>{":020000040002F8", ":10FFF80001010101010101010101010101010101E9",
                                  ":00000001FF"}));
    EXPECT_EQ(file->Check(), std::nullopt);

    const auto header = TFirmwareFile::ReadHeader(path);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->releaseDate, "2026-11-02");
    EXPECT_EQ(header->firmwareVersion, "2.06");
  }
}

// The bytes this process has read through read(2) and the like so far.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Every change of the file name reads the header: it stops once both values are found, so the
// records or header lines after them, up to the 16 MiB bound, are never read.
TEST_F(FirmwareFileLoadTest, TheHeaderReadStopsAtTheHeader) {
  const std::string header =
      "[Hex File Information]\r\nReleaseDate=2026-11-02\r\nFirmwareVersion=2.06\r\n";
  const struct {
    const char* what;
    std::string line;
  } tails[] = {{"records", ":0400100001020304E2\r\n"}, {"header lines", "k=1\r\n"}};
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail.what);
    std::string text = header;
    while (text.size() + tail.line.size() <= kMaxFirmwareFileBytes) text += tail.line;
    const std::string path = Write(text);
    const uint64_t before = BytesRead();
    const auto read = TFirmwareFile::ReadHeader(path);
    const uint64_t bytes = BytesRead() - before;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->releaseDate, "2026-11-02");
    EXPECT_EQ(read->firmwareVersion, "2.06");
    EXPECT_LT(bytes, 256u * 1024) << "of " << text.size();
  }
}

// The header read takes the file a block at a time: a line ending that straddles two blocks (a
// CR LF cut in two, a CR alone at a block's end) still ends one line, never two or none.
TEST_F(FirmwareFileLoadTest, TheHeaderReadsTheSameWhereverTheBlocksEnd) {
  constexpr size_t kBlock = 64 * 1024;
  for (const std::string eol : {"\r\n", "\r", "\n"}) {
    for (size_t end = kBlock - 3; end <= kBlock + 1; ++end) {
      SCOPED_TRACE(testing::Message() << "eol " << eol.size() << " byte, filler to " << end);
      // One comment line whose ending starts at byte `end`, then the header.
      const std::string text = "; " + std::string(end - 2, '-') + eol + "[Hex File Information]" +
                               eol + "ReleaseDate=2026" + eol + eol + "FirmwareVersion=2.06" + eol;
      const auto read = TFirmwareFile::ReadHeader(Write(text));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->releaseDate, "2026");
      EXPECT_EQ(read->firmwareVersion, "2.06");
    }
  }
}

// Which sectors a record needs: the default mask erases sector 4 alone; a segment base wraps the
// offset within its segment, a linear base carries it into the next sector.
TEST_F(FirmwareFileLoadTest, RecordsMustLieInTheSectorsTheUpdateErases) {
  const std::string atFFF8 = ":10FFF80001010101010101010101010101010101E9\n";
  const std::string eof = ":00000001FF\n";
  const struct {
    std::string text;
    const char* why;  // nullptr: the file can be used
  } cases[] = {
      {"[Hex File Information]\n:020000040004F6\n:0400100001020304E2\n" + eof, nullptr},
      {"[Hex File Information]\nSectors=\n:020000040004F6\n" + eof, nullptr},
      {"[Hex File Information]\nSectors=0\n:0400100001020304E2\n" + eof,
       "Line 3 of the firmware file cannot be sent: its data at 0x00010 lies in sector 0"},
      {"[Hex File Information]\nSectors=0x10\n:020000024000BC\n" + atFFF8 + eof, nullptr},
      {"[Hex File Information]\nSectors=0x10\n:020000040004F6\n" + atFFF8 + eof,
       "Line 4 of the firmware file cannot be sent: its data at 0x50000 lies in sector 5"},
      {"[Hex File Information]\nSectors=0x30\n:020000040004F6\n" + atFFF8 + eof, nullptr},
      {"[Hex File Information]\nSectors=-1\n:02000004000BEF\n:0400100001020304E2\n" + eof,
       "its data at 0xB0010 lies beyond the flash's last sector"},
  };
  for (const auto& c : cases) {
    const auto file = TFirmwareFile::Load(Write(c.text));
    ASSERT_TRUE(file) << c.text;
    const auto why = file->Check();
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(why) << c.text;
      EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    }
  }
}

TEST_F(FirmwareFileLoadTest, AFileThatCannotBeUsedIsRefusedWithItsReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {":00000001FF\n", "no \"Hex File Information\" section"},
      {"", "no \"Hex File Information\" section"},
      {"[Hex File Information]\nSectors=16\n", "holds no records"},
      {"[Hex File Information]\nSectors=16\n:04000X00\n", "Line 3 "},
      {"[Hex File Information]\nSectors=0x1G\n:00000001FF\n",
       "Line 2 of the firmware file gives \"Sectors\" the value \"0x1G\", which is not a number."},
      {"[Hex File Information]\n\n:00000001FF\n\tx\n",
       "Line 4 of the firmware file is neither blank, a header line nor a record."},
      {"[Hex File Information]\n\t:00000001FF\n",
       "Line 2 of the firmware file is a record line that begins with a blank."},
  };
  for (const auto& c : cases) {
    const auto file = TFirmwareFile::Load(Write(c.text));
    ASSERT_TRUE(file) << c.text;
    const auto why = file->Check();
    ASSERT_TRUE(why) << c.text;
    EXPECT_NE(why->find(c.reason), std::string::npos) << c.text << ": " << *why;
  }
}

// Intel HEX ends at its end-of-file record: a file without one was cut short (a download or copy
// that stopped at a line boundary), a record after it is not part of the image, and a flash byte
// written by two records cannot be programmed without an erase between them.
TEST_F(FirmwareFileLoadTest, OneEndOfFileRecordEndsTheImageAndEachByteIsWrittenOnce) {
  const std::string header = "[Hex File Information]\nSectors=0x10\n";  // lines 1 and 2
  const std::string base = ":020000040004F6\n";                         // line 3: 0x40000
  const std::string at10 = ":0400100001020304E2\n";                     // 0x40010..0x40013
  const std::string eof = ":00000001FF\n";
  const struct {
    const char* what;
    std::string text;
    const char* why;  // nullptr: the file can be used
  } cases[] = {
      {"whole", header + base + at10 + eof, nullptr},
      {"cut short", header + base + at10,
       "The firmware file ends early: after line 4 comes no end-of-file record (:00000001FF), so "
       "the file may be incomplete."},
      {"cut short, blank lines after", header + base + at10 + "\n\n", "after line 6 comes no"},
      {"cut short, header last", base + at10 + header, "The firmware file ends early"},
      {"data after the end", header + base + at10 + eof + ":02002000AABB79\n",
       "Line 6 of the firmware file is a record after the end-of-file record on line 5, where "
       "Intel HEX ends."},
      {"a second end", header + base + at10 + eof + "\n" + eof,
       "Line 7 of the firmware file is a record after the end-of-file record on line 5"},
      {"an address record after the end", header + base + at10 + eof + base, "Line 6 "},
      {"blank, comment and header after the end", base + at10 + eof + "\r\n; notes\n" + header,
       nullptr},
      {"the same byte again", header + base + at10 + ":02001200556631\n" + eof,
       "Line 5 of the firmware file writes the byte at 0x40012, which line 4 writes already: "
       "the flash cannot write a byte twice without an erase."},
      {"the same data again", header + base + at10 + ":020012000304E5\n" + eof,
       "Line 5 of the firmware file writes the byte at 0x40012, which line 4 writes already"},
      {"the same byte by another base",
       header + base + at10 + ":020000024000BC\n:0100100009E6\n" + eof,
       "Line 6 of the firmware file writes the byte at 0x40010, which line 4 writes already"},
      {"next to each other", header + base + at10 + ":020014000506DF\n" + eof, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = TFirmwareFile::Load(Write(c.text));
    ASSERT_TRUE(file);
    const auto why = file->Check();
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt) << *why;
    } else {
      const std::string said = why.value_or("(accepted)");
      EXPECT_NE(said.find(c.why), std::string::npos) << said;
    }
  }
}

// A file past the bound is no firmware file (a disk image, a log): it is refused by its size and
// never read, so neither the header read nor the load holds it in memory. 64 GiB, sparse on disk,
// more than this machine could hold.
TEST_F(FirmwareFileLoadTest, AFileLargerThanTheFlashCouldTakeIsRefusedUnread) {
  const struct {
    const char* name;
    uintmax_t size;
  } cases[] = {{"bound.kbn", kMaxFirmwareFileBytes + 1}, {"disk.img", uintmax_t{64} << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write(c.name, ":00000001FF\n");
    std::error_code error;
    std::filesystem::resize_file(dir_.File(c.name), c.size, error);
    ASSERT_FALSE(error) << error.message();

    EXPECT_FALSE(TFirmwareFile::ReadHeader(dir_.File(c.name)));
    const auto file = TFirmwareFile::Load(dir_.File(c.name));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Records().empty());
    const auto why = file->Check();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with(
        "The file is " +
        std::string(c.size > kMaxFirmwareFileBytes + 1 ? "68,719,476,736" : "16,777,217") +
        " bytes long: a firmware file for the adapter's 704 KiB of flash "
        "is at most 16 MiB (16,777,216 bytes) of Intel HEX text"))
        << *why;
  }
  // At the bound the file is read and checked as any other.
  dir_.Write("full.kbn", "[Hex File Information]\n:00000001FF\n");
  std::filesystem::resize_file(dir_.File("full.kbn"), kMaxFirmwareFileBytes);
  const auto file = TFirmwareFile::Load(dir_.File("full.kbn"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Check(),
            "Line 3 of the firmware file is neither blank, a header line nor a record.");
}

// The README's sample firmware file (its indented block from the header section on) is one the
// tool takes, with the values the README gives.
TEST_F(FirmwareFileLoadTest, TheReadmesSampleFileIsAGoodFirmwareFile) {
  std::ifstream readme(std::string(TOLA_SOURCE_DIR) + "/README.md");
  std::string line, sample;
  bool inSample = false;
  while (std::getline(readme, line)) {
    if (line == "    [Hex File Information]") inSample = true;
    if (!inSample) continue;
    if (!line.starts_with("    ")) break;
    sample += line.substr(4) + "\r\n";
  }
  ASSERT_FALSE(sample.empty());
  const auto file = TFirmwareFile::Load(Write(sample));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Check(), std::nullopt);
  EXPECT_EQ(file->Header().releaseDate, "2026-11-02");
  EXPECT_EQ(file->Header().firmwareVersion, "2.06");
  EXPECT_EQ(ErasedSectorMask(file->SectorMask()), 0x11u);
  EXPECT_EQ(file->Records().size(), 4u);
}

TEST_F(FirmwareFileLoadTest, AMissingFileHasNoHeaderAndCannotBeLoaded) {
  EXPECT_FALSE(TFirmwareFile::ReadHeader(dir_.File("none.kbn")));
  EXPECT_FALSE(TFirmwareFile::Load(dir_.File("none.kbn")));
  EXPECT_FALSE(TFirmwareFile::Load(dir_.Path()));  // a directory is no firmware file
  const auto header = TFirmwareFile::ReadHeader(Write(":00000001FF\n"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->releaseDate, "");
}

}  // namespace
}  // namespace tola::flash
