#include "flashtool/FirmwareFile.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "server/EncodeFrame.h"
#include "tests/helpers/TempDirectory.h"

namespace tola::flash {
namespace {

using Bytes = std::vector<uint8_t>;

struct SectorsCase {
  const char* text;
  int32_t value;
};

TEST(FirmwareFileTest, SectorsValuesReadAsTheFileFormatSays) {
  const SectorsCase cases[] = {
      {"0x0C", 12},
      {"0X0c", 12},
      {"$0C", 12},
      {"12", 12},
      {"+12", 12},
      {"-1", -1},
      {"0x7FF", 0x7FF},
      {"0xFFFFFFFF", -1},
      {"2048", 2048},
      {"0x", 0},
      {"abc", 0},
      {"12a", 0},
      {"", 0},
      {"$", 0},
      {"-", 0},
      {"0x123456789", 0},
      {"99999999999", 0},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"0xG1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSectorsValue(c.text), c.value) << c.text;
}

TEST(FirmwareFileTest, EraseNamesEachMaskBitUpToTen) {
  EXPECT_EQ(EraseSectorsPayload(16), (Bytes{0x0B, 4, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(12), (Bytes{0x0B, 2, 3, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(0x7FF), (Bytes{0x0B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}));
  EXPECT_EQ(EraseSectorsPayload(2048), (Bytes{0x0B, 0xFF}));  // only bit 11: no sector
  EXPECT_EQ(EraseSectorsPayload(-1), EraseSectorsPayload(0x7FF));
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

TEST(FirmwareFileTest, RecordLinesAreCheckedBeforeUse) {
  EXPECT_FALSE(CheckRecordLine(":0400000001020304F2"));
  EXPECT_FALSE(CheckRecordLine(":"));
  EXPECT_FALSE(CheckRecordLine(":000"));
  EXPECT_TRUE(CheckRecordLine(":04000G00"));
  EXPECT_TRUE(CheckRecordLine(":04 00"));
  EXPECT_FALSE(CheckRecordLine(":" + std::string(511, 'A')));  // 255 bytes, the last digit left
  EXPECT_TRUE(CheckRecordLine(":" + std::string(512, 'A')));   // 256 bytes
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
    const std::string path =
        Write(":10000000AA" + eol + "; comment" + eol + eol + " :00000001FF" + eol +
              "[hex file information]" + eol + "ReleaseDate = \"2026-11-02\"" + eol +
              "FirmwareVersion=2.06" + eol + "Sectors=$0C" + eol + ":00000001FF" + eol);
    const auto file = TFirmwareFile::Load(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->HasHeader());
    EXPECT_EQ(file->Header().releaseDate, "2026-11-02");
    EXPECT_EQ(file->Header().firmwareVersion, "2.06");
    EXPECT_EQ(file->SectorMask(), 12);
    EXPECT_EQ(file->Records(), (std::vector<std::string>{":10000000AA", ":00000001FF"}));
    EXPECT_FALSE(file->Check());

    const auto header = TFirmwareFile::ReadHeader(path);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->firmwareVersion, "2.06");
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
      {"[Hex File Information]\n:0400000001020304F2\n:04000X00\n", "Line 3 "},
  };
  for (const auto& c : cases) {
    const auto file = TFirmwareFile::Load(Write(c.text));
    ASSERT_TRUE(file) << c.text;
    const auto why = file->Check();
    ASSERT_TRUE(why) << c.text;
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
  }
  const auto tooLong =
      TFirmwareFile::Load(Write("[Hex File Information]\n:" + std::string(600, '0')));
  ASSERT_TRUE(tooLong);
  EXPECT_NE(tooLong->Check()->find("more than 255 bytes"), std::string::npos);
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
