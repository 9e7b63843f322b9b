/*
 * Tests the pure helpers behind themed buttons: picking a button state from its flags, deciding
 * whether one element can show a combination of flags, choosing a glyph image, placing glyph and
 * caption in a rectangle, and placing a check box beside a column. Each test is table-driven. A
 * struct array pairs inputs with expected results and is walked with EXPECT_EQ. Where a row could
 * be ambiguous, the inputs are streamed into the failure message so the failing row can be
 * identified.
 */
#include "theme/ButtonLayout.h"

#include <gtest/gtest.h>

namespace tola::theme {
namespace {

// Each row clears the highest-priority flag still set, so the rows step down the order: disabled,
// pressed, hot, defaulted, normal.
TEST(ButtonStateTest, DisabledBeatsPressedBeatsHotBeatsDefaultedBeatsNormal) {
  const struct {
    bool enabled, selected, hot, defaulted;
    // SpeedButtonState takes no defaulted flag, so the defaulted row expects Defaulted from
    // BitBtnState but Normal from SpeedButtonState.
    TThemedButton bitBtn, speed;
  } cases[] = {
      {false, true, true, true, tbPushButtonDisabled, tbPushButtonDisabled},
      {true, true, true, true, tbPushButtonPressed, tbPushButtonPressed},
      {true, false, true, true, tbPushButtonHot, tbPushButtonHot},
      {true, false, false, true, tbPushButtonDefaulted, tbPushButtonNormal},
      {true, false, false, false, tbPushButtonNormal, tbPushButtonNormal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitBtnState(c.enabled, c.selected, c.hot, c.defaulted), c.bitBtn);
    EXPECT_EQ(SpeedButtonState(c.enabled, c.selected, c.hot), c.speed);
  }
  // Each push-button state maps to the tool-bar button element of the same name.
  EXPECT_EQ(FlatButtonElement(tbPushButtonNormal), ttbButtonNormal);
  EXPECT_EQ(FlatButtonElement(tbPushButtonHot), ttbButtonHot);
  EXPECT_EQ(FlatButtonElement(tbPushButtonPressed), ttbButtonPressed);
  EXPECT_EQ(FlatButtonElement(tbPushButtonDisabled), ttbButtonDisabled);
}

// The looks the toolkit combines: sunken and greyed, sunken or hot with the default ring.
TEST(ButtonStateTest, OneElementShowsEveryStateButTheToolkitsCombinedLooks) {
  const struct {
    // one says whether a single themed element can show the combination. The false rows are sunken
    // and greyed (disabled and pressed), and an enabled default that is also pressed or hot. A
    // disabled, hot default row stays true, because disabled overrides the rest.
    bool enabled, pressed, hot, isDefault, one;
  } cases[] = {
      {true, false, false, false, true}, {true, true, false, false, true},
      {true, true, true, false, true},   {true, false, true, false, true},
      {true, false, false, true, true},  {false, false, false, false, true},
      {false, false, true, true, true},  {false, true, false, false, false},
      {false, true, false, true, false}, {true, true, false, true, false},
      {true, false, true, true, false},
  };
  for (const auto& c : cases) {
    // The bools stream as digits, so a failing row prints as four 0/1 characters in argument
    // order.
    EXPECT_EQ(OneElementShowsState(c.enabled, c.pressed, c.hot, c.isDefault), c.one)
        << c.enabled << c.pressed << c.hot << c.isDefault;
  }
}

TEST(ButtonGlyphTest, TheImageFollowsStateAndCountAndNoCountDividesByZero) {
  const struct {
    // glyphs is the number of images in the strip; speed is the index SpeedButtonGlyphIndex should
    // return for that state.
    int glyphs;
    bool enabled, down, exclusive;
    int speed;
  } speedCases[] = {
      {4, true, false, true, 3}, {3, true, false, true, 0},   {4, true, true, false, 2},
      {2, true, true, false, 0}, {2, false, false, false, 1}, {1, false, false, false, 0},
      {0, false, true, true, 0},
  };
  // With 4 images, an enabled exclusive button that is up takes index 3 and a down one takes 2.
  // With too few images for the wanted index (3 images, or 2 when down), the result falls back to
  // 0. Disabled takes 1 when at least 2 images exist. A count of 0 gives 0.
  for (const auto& c : speedCases) {
    EXPECT_EQ(SpeedButtonGlyphIndex(c.glyphs, c.enabled, c.down, c.exclusive), c.speed)
        << c.glyphs << c.enabled << c.down << c.exclusive;
  }
  // For a bit button, the disabled image is index 1 and needs at least 2 images; pressed is index
  // 2 and needs at least 3. Otherwise, including a count of 0, the result is 0.
  EXPECT_EQ(BitBtnGlyphIndex(2, false, tbPushButtonDisabled), 1);
  EXPECT_EQ(BitBtnGlyphIndex(1, false, tbPushButtonDisabled), 0);
  EXPECT_EQ(BitBtnGlyphIndex(3, true, tbPushButtonPressed), 2);
  EXPECT_EQ(BitBtnGlyphIndex(2, true, tbPushButtonPressed), 0);
  EXPECT_EQ(BitBtnGlyphIndex(0, true, tbPushButtonPressed), 0);
  // One image's width is the strip width divided by the count, 64 / 4 = 16. A count of 0 is
  // treated as a single image, so no division by zero occurs.
  EXPECT_EQ(GlyphImageWidth(64, 4), 16);
  EXPECT_EQ(GlyphImageWidth(16, 0), 16);  // no count: one image
}

TEST(ButtonLayoutTest, GlyphAndCaptionPlacement) {
  // wide is 100x20 at the origin; tall is 40x60 at (10, 5), so that offsets are added to the
  // results.
  const QRect wide(0, 0, 100, 20);
  const QRect tall(10, 5, 40, 60);
  const QSize glyph(16, 16);
  const QSize caption(30, 12);
  const struct {
    QRect r;
    QSize glyph;
    TButtonLayout layout;
    int margin, spacing;
    bool rightToLeft;
    // expected holds the glyph's top-left point followed by the caption rectangle.
    TGlyphCaptionLayout expected;
  } cases[] = {
      {wide, glyph, blGlyphLeft, -1, 4, false, {{25, 2}, {45, 4, 30, 12}}},
      {wide, glyph, blGlyphRight, -1, 4, false, {{59, 2}, {25, 4, 30, 12}}},
      {wide, glyph, blGlyphLeft, -1, 4, true, {{59, 2}, {25, 4, 30, 12}}},
      {wide, glyph, blGlyphLeft, -1, -1, false, {{18, 2}, {52, 4, 30, 12}}},
      {wide, glyph, blGlyphLeft, 2, -1, false, {{2, 2}, {44, 4, 30, 12}}},
      {wide, glyph, blGlyphLeft, 3, 4, false, {{3, 2}, {23, 4, 30, 12}}},
      {wide, QSize(0, 0), blGlyphLeft, -1, 4, false, {{35, 10}, {35, 4, 30, 12}}},
      {tall, glyph, blGlyphTop, -1, 4, false, {{22, 19}, {15, 39, 30, 12}}},
      {tall, glyph, blGlyphBottom, -1, 4, false, {{22, 35}, {15, 19, 30, 12}}},
  };
  // Centred (margin -1, spacing 4): (100 - (16 + 4 + 30)) / 2 = 25 for the glyph, and the caption
  // at 25 + 16 + 4 = 45. Spacing -1 splits the spare 54 into three gaps of 18. Margin 2 centres
  // the caption in the 82 pixels past the glyph, at 18 + 26 = 44. An empty glyph drops the
  // spacing, giving (100 - 30) / 2 = 35. Tall rows stack vertically, giving 5 + (60 - 32) / 2 =
  // 19.
  for (const auto& c : cases) {
    EXPECT_EQ(
        LayoutGlyphAndCaption(c.r, c.glyph, caption, c.layout, c.margin, c.spacing, c.rightToLeft),
        c.expected)
        << c.layout << " " << c.margin << " " << c.spacing << " " << c.rightToLeft;
  }
}

TEST(CheckBoxRectTest, CentredInItsColumnByWidthAcrossAndHeightDown) {
  // Left to right, the box ends at the given rectangle's left edge, 20 - 13 = 7; vertically it is
  // (18 - 13) / 2 = 2.
  EXPECT_EQ(CheckBoxRect(QRect(20, 0, 100, 18), 13, 13, false), QRect(7, 2, 13, 13));
  // A check less tall than wide sits by its own height.
  EXPECT_EQ(CheckBoxRect(QRect(20, 0, 100, 30), 13, 10, false), QRect(7, 10, 13, 10));
  // Right to left, the box starts at the rectangle's right edge, 0 + 100 = 100, with top (30 - 10)
  // / 2 = 10.
  EXPECT_EQ(CheckBoxRect(QRect(0, 0, 100, 30), 13, 10, true), QRect(100, 10, 13, 10));
}

}  // namespace
}  // namespace tola::theme
