/*
 * Tests the simulated flash, which takes mode, erase and program-record messages and returns the
 * acknowledgement status: 1 for accepted, 0 for refused, or nullopt when it sends no reply. Its
 * state carries over from call to call. Programming is accepted only in mode 1 and only into
 * erased sectors, records follow Intel HEX with base records placing the data, and Image holds the
 * programmed bytes by address. SetReply overrides the answer for one message type.
 */
#include "sim/SimFlash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "wire/MessageTable.h"

namespace tola::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// mtProgramRecord's data: the count byte, then the record.
Bytes Record(const Bytes& record) {
  // Fills every byte with the count, then overwrites all but the first with the record, so
  // endOfFile gives {5, 0x00, 0x00, 0x00, 0x01, 0xFF}.
  Bytes data(record.size() + 1, static_cast<uint8_t>(record.size()));
  std::copy(record.begin(), record.end(), data.begin() + 1);
  return data;
}

TEST(SimFlashTest, ProgramsErasedSectorsInReprogramModeOnly) {
  SimFlash flash;
  const Bytes data{0x04, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0xE2};  // 4 bytes at 0x0010
  const Bytes endOfFile{0x00, 0x00, 0x00, 0x01, 0xFF};
  // The steps run in order on one flash. The record checksum is the two's complement of the byte
  // sum: 4 + 0x10 + 1 + 2 + 3 + 4 = 0x1E gives 0xE2, while the bad case sums to 0x76 and so needs
  // 0x8A, not 0x00.
  const struct {
    const char* what;
    uint8_t type;
    Bytes data;
    std::optional<uint8_t> status;
  } steps[] = {
      {"program in normal mode", mtProgramRecord, Record(data), 0},
      {"erase in normal mode", mtEraseSectors, {0, 0xFF}, 0},
      {"reprogram mode", mtSetMode, {1}, 1},
      {"program before the erase", mtProgramRecord, Record(data), 0},
      {"erase sector 0", mtEraseSectors, {0, 0xFF}, 1},
      {"erase sector 11", mtEraseSectors, {11, 0xFF}, 0},
      {"program", mtProgramRecord, Record(data), 1},
      {"bad checksum", mtProgramRecord, Record({0x01, 0x00, 0x20, 0x00, 0x55, 0x00}), 0},
      {"count disagrees", mtProgramRecord, {9, 0x00, 0x00, 0x00, 0x01, 0xFF}, 0},
      {"linear base 0x0001 (sector 1, not erased)", mtProgramRecord,
       Record({0x02, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF9}), 1},
      {"data into sector 1", mtProgramRecord, Record({0x01, 0x00, 0x00, 0x00, 0x55, 0xAA}), 0},
      {"end of file", mtProgramRecord, Record(endOfFile), 1},
      {"normal mode", mtSetMode, {0}, 1},
      {"unknown mode", mtSetMode, {3}, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(flash.Handle(step.type, step.data), step.status) << step.what;
  }
  EXPECT_EQ(flash.Image(),
            (std::map<uint32_t, uint8_t>{{0x10, 1}, {0x11, 2}, {0x12, 3}, {0x13, 4}}));
  EXPECT_EQ(flash.Records().size(), 3u);
  EXPECT_EQ(flash.Records().back(), endOfFile);
  EXPECT_EQ(flash.Mode(), 0);
}

// Sector 0 gets 0x11 at 0x0, then a linear base of 1 moves writing to 0x10000 in sector 1 for
// 0x22. Erasing sector 1 drops only that byte, and Records ends empty.
TEST(SimFlashTest, AnEraseDropsOnlyItsSectors) {
  SimFlash flash;
  flash.Handle(mtSetMode, {1});
  flash.Handle(mtEraseSectors, {0, 1, 0xFF});
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record({0x01, 0x00, 0x00, 0x00, 0x11, 0xEE})), 1);
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record({0x02, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF9})), 1);
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record({0x01, 0x00, 0x00, 0x00, 0x22, 0xDD})), 1);
  flash.Handle(mtEraseSectors, {1, 0xFF});
  EXPECT_EQ(flash.Image(), (std::map<uint32_t, uint8_t>{{0x0, 0x11}}));
  EXPECT_TRUE(flash.Records().empty());
}

// A linear base (type 04) carries an offset past 0xFFFF into the next 64 KiB; a segment base
// (type 02) wraps it within its segment.
TEST(SimFlashTest, ExtendedAddressesFollowIntelHex) {
  SimFlash flash;
  flash.Handle(mtSetMode, {1});
  flash.Handle(mtEraseSectors, {4, 5, 0xFF});
  Bytes data{0x10, 0xFF, 0xF8, 0x00};
  for (uint8_t i = 0; i < 16; ++i) data.push_back(i);
  data.push_back(0x81);
  // A linear base of 4 gives 0x40000, so offset 0xFFF8 plus 16 bytes runs from 0x4FFF8 to 0x50007,
  // across sectors 4 and 5.
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record({0x02, 0x00, 0x00, 0x04, 0x00, 0x04, 0xF6})), 1);
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record(data)), 1);
  std::map<uint32_t, uint8_t> image;
  for (uint8_t i = 0; i < 16; ++i) image[0x4FFF8 + i] = i;
  EXPECT_EQ(flash.Image(), image);

  flash.Handle(mtEraseSectors, {4, 5, 0xFF});
  // A segment base of 0x4800 times 16 gives 0x48000. The offset reaches 0xFFFF at 0x57FFF and
  // wraps to 0x0000, so the last 8 bytes land from 0x48000.
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record({0x02, 0x00, 0x00, 0x02, 0x48, 0x00, 0xB4})), 1);
  ASSERT_EQ(flash.Handle(mtProgramRecord, Record(data)), 1);
  image.clear();
  for (uint8_t i = 0; i < 16; ++i) image[i < 8 ? 0x57FF8 + i : 0x48000 + i - 8] = i;
  EXPECT_EQ(flash.Image(), image);
}

// Refuse answers 0 without applying the mode, Silent gives no reply, and Answer restores normal
// handling. mtGetStatus is not a flash message, so it gets nullopt.
TEST(SimFlashTest, RepliesCanBeRefusedOrWithheld) {
  SimFlash flash;
  flash.SetReply(mtSetMode, SimFlash::Reply::Refuse);
  EXPECT_EQ(flash.Handle(mtSetMode, {1}), 0);
  EXPECT_EQ(flash.Mode(), 0);
  flash.SetReply(mtSetMode, SimFlash::Reply::Silent);
  EXPECT_EQ(flash.Handle(mtSetMode, {1}), std::nullopt);
  flash.SetReply(mtSetMode, SimFlash::Reply::Answer);
  EXPECT_EQ(flash.Handle(mtSetMode, {1}), 1);
  EXPECT_EQ(flash.Handle(mtGetStatus, {}), std::nullopt);
}

}  // namespace
}  // namespace tola::sim
