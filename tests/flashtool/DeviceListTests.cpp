/*
 * Checks the device list the search fills. Merge adds found devices stamped with a tick count and
 * refreshes the ones it already knows by path. Sweep drops entries 1200 or more ticks old and
 * mends the selection. ApplyReply fills in the selected entry's versions and mode from the
 * adapter's replies. The trace-line formatters keep fixed columns.
 */
#include "flashtool/DeviceList.h"

#include <gtest/gtest.h>

#include <vector>

namespace tola::flash {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DeviceListTest, ASearchAddsNewDevicesAndRefreshesKnownOnes) {
  TDeviceList list;
  list.Merge({{"Adapter", "/a", dkFileClass}, {"Adapter", "/b", dkWinUsb}}, 100);
  list.Select(1);
  // A version reply: type 0x05, then the boot major and minor, then the application major and
  // minor; 1,5 reads "1.05" and 2,6 reads "2.06".
  const Bytes version{0x05, 1, 5, 2, 6, 0, 0};
  ASSERT_TRUE(list.ApplyReply(version.data(), static_cast<int>(version.size())));
  // /b is matched by path, so its caption stays "Adapter" and its lastSeen moves to 900; /c is new
  // and starts with "?" versions.
  list.Merge({{"Renamed", "/b", dkWinUsb}, {"Third", "/c", dkFileClass}}, 900);

  ASSERT_EQ(list.Items().size(), 3u);
  const TDeviceItem& known = list.Items()[1];
  EXPECT_EQ(known.caption, "Adapter");  // kept, with its versions and the selection
  EXPECT_EQ(known.bootVersion, "1.05");
  EXPECT_EQ(known.appVersion, "2.06");
  EXPECT_EQ(known.kind, dkWinUsb);
  EXPECT_EQ(known.lastSeen, 900u);
  EXPECT_EQ(list.Selected(), 1u);
  EXPECT_EQ(list.Items()[2].appVersion, "?");
}

TEST(DeviceListTest, StaleNeighboursGoInOneSweepAndTheFirstIsSelected) {
  TDeviceList list;
  list.Merge({{"a", "/a"}, {"b", "/b"}, {"c", "/c"}, {"d", "/d"}}, 0xFFFFFF00u);  // near the wrap
  // 0x100 minus 0xFFFFFF00 wraps to 0x200, so a and d are 512 ticks newer than b and c.
  list.Merge({{"a", "/a"}, {"d", "/d"}}, 0x100);  // 512 ms later, across the wrap
  list.Select(2);
  // 0xFFFFFF00 + 1200 wraps to 944: b and c are 1200 ticks old and go, while a and d are 688 old
  // and stay. Sweep returns true because the selection changed from c to the first entry.
  EXPECT_TRUE(list.Sweep(0xFFFFFF00u + 1200));  // b and c stale; c was selected
  ASSERT_EQ(list.Items().size(), 2u);
  EXPECT_EQ(list.Items()[1].path, "/d");
  EXPECT_EQ(list.Selected(), 0u);

  list.Select(1);
  // At 1199 ticks past 0x100 nothing is stale; at 1200 both go, and the list empties together with
  // its selection.
  EXPECT_FALSE(list.Sweep(0x100 + 1199));
  EXPECT_EQ(list.Selected(), 1u);
  EXPECT_TRUE(list.Sweep(0x100 + 1200));
  EXPECT_TRUE(list.Empty());
  EXPECT_FALSE(list.Selected());
}

// A selection the user cleared stays cleared through the search's sweeps until the user selects
// again, or until every device has gone and one is found anew.
TEST(DeviceListTest, AClearedSelectionIsNotTakenBackBySweeps) {
  TDeviceList list;
  list.Merge({{"a", "/a"}, {"b", "/b"}}, 0);
  // A sweep with nothing selected picks the first entry.
  list.Sweep(0);
  ASSERT_EQ(list.Selected(), 0u);
  list.Deselect();
  list.Sweep(500);
  EXPECT_FALSE(list.Selected());

  list.Select(1);
  list.Merge({{"a", "/a"}}, 1000);
  EXPECT_TRUE(list.Sweep(1200));  // b, the selected one, went: the first is selected instead
  EXPECT_EQ(list.Selected(), 0u);

  list.Deselect();
  // Sweep returns whether the selection changed: a is removed, but nothing was selected, so the
  // result is false.
  EXPECT_FALSE(list.Sweep(2200));  // a went too
  EXPECT_TRUE(list.Empty());
  list.Merge({{"c", "/c"}}, 2300);
  // Once the list has been empty, the cleared selection no longer holds, and the newly found
  // device is selected again.
  list.Sweep(2300);
  EXPECT_EQ(list.Selected(), 0u);
}

TEST(DeviceListTest, RepliesOfTheSelectedDeviceShowItsVersionsAndMode) {
  const struct {
    const char* what;
    Bytes reply;
    std::string boot, app;
    TModeImage image;
  } cases[] = {
      {"versions", {0x05, 1, 0, 2, 5, 0, 0}, "1.00", "2.05", miUnknown},
      {"no application", {0x05, 1, 2, 0xFF, 0xFF}, "1.02", "Not Present", miUnknown},
      {"short version", {0x05, 1, 2, 3}, "?", "?", miUnknown},
      {"normal", {0x07, 0}, "?", "?", miNormal},
      {"reprogram", {0x07, 1}, "?", "?", miReprogram},
      {"test", {0x07, 2}, "?", "?", miTest},
      {"other mode", {0x07, 9}, "?", "?", miUnknown},
      {"status without data", {0x07}, "?", "?", miUnknown},
      {"device block", {0x13, 1, 2, 3, 4, 5, 6, 7, 8}, "?", "?", miUnknown},
  };
  // Each reply goes to a fresh one-entry list with that entry selected. A version reply needs five
  // bytes, and an application of 0xFF 0xFF reads "Not Present". A status reply maps mode byte 0, 1
  // or 2. Anything else leaves "?" and miUnknown.
  for (const auto& c : cases) {
    TDeviceList list;
    list.Merge({{"a", "/a"}}, 0);
    list.Select(0);
    list.ApplyReply(c.reply.data(), static_cast<int>(c.reply.size()));
    const TDeviceItem& item = list.Items()[0];
    EXPECT_EQ(item.bootVersion, c.boot) << c.what;
    EXPECT_EQ(item.appVersion, c.app) << c.what;
    EXPECT_EQ(item.image, c.image) << c.what;
  }
  TDeviceList unselected;
  unselected.Merge({{"a", "/a"}}, 0);
  const Bytes status{0x07, 1};
  // With no entry selected the reply is not applied, and ApplyReply returns false.
  EXPECT_FALSE(unselected.ApplyReply(status.data(), 2));
}

TEST(DeviceListTest, TraceLinesKeepTheirColumns) {
  const Bytes frame{0x7E, 0xA5, 0x04, 0xFC, 0x7E, 0xA6};
  // Direction mark, the length right-aligned in four places, the time in nine, then each byte as
  // two upper-case hex digits followed by a space.
  EXPECT_EQ(FormatSentLine(frame.data(), 6, 123456), ">> |   6|   123456| 7E A5 04 FC 7E A6 ");
  const Bytes ack{0x01, 0x10, 0x01};
  EXPECT_EQ(FormatReceivedLine(ack.data(), 3, 7), "<< |   3|        7| 01 10 01 ");
  // The first value as eight upper-case hex digits, the other three in decimal, then a newline.
  EXPECT_EQ(FormatWriteFailure(0xFFFFFFFFu, 7, 0, 0), "USB WRITE failed - FFFFFFFF, 7, 0, 0\n");
}

}  // namespace
}  // namespace tola::flash
