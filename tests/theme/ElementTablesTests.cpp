/*
 * Checks the table that turns each themed value into its element kind, part and state, and the
 * per-kind group sizes behind it. PrintTo lets gtest print a details triple when a comparison
 * fails. The first test spot-checks values across kinds. The second walks each kind's groups by
 * ordinal and checks the first and last value of every part. It also checks that the ordinal just
 * past the last group gives part 0, state 0.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "theme/Themesrv.h"

namespace tola::theme {

// This must be in the type's own namespace, not the anonymous one, for gtest's argument-dependent
// lookup to find it. Element is cast to int so the enum prints as a number.
void PrintTo(const TThemedElementDetails& d, std::ostream* out) {
  *out << "{" << int(d.Element) << ", " << d.Part << ", " << d.State << "}";
}

namespace {

using S = TThemeServices;

// Part 0 holds a kind's don't-care and root values, at states 1 and 2; numbered parts start at 1.
TEST(ElementTablesTest, ValuesGiveTheirElementPartAndState) {
  const struct {
    TThemedElementDetails actual, expected;
  } cases[] = {
      {S::GetElementDetails(tbButtonDontCare), {teButton, 0, 1}},
      {S::GetElementDetails(tbButtonRoot), {teButton, 0, 2}},
      {S::GetElementDetails(tbPushButtonNormal), {teButton, 1, 1}},
      {S::GetElementDetails(tbPushButtonDefaulted), {teButton, 1, 5}},
      {S::GetElementDetails(tbCheckBoxMixedDisabled), {teButton, 3, 12}},
      {S::GetElementDetails(tbGroupBoxDisabled), {teButton, 4, 2}},
      {S::GetElementDetails(tbUserButton), {teButton, 5, 1}},
      {S::GetElementDetails(teEditTextNormal), {teEdit, 1, 1}},
      {S::GetElementDetails(teEditCaret), {teEdit, 2, 1}},
      {S::GetElementDetails(trBandNormal), {teRebar, 3, 1}},
      {S::GetElementDetails(tebHeaderPinNormal), {teExplorerBar, 3, 1}},
      {S::GetElementDetails(tebHeaderPinSelectedPressed), {teExplorerBar, 3, 6}},
      {S::GetElementDetails(tsStatusRoot), {teStatus, 0, 2}},
      {S::GetElementDetails(ttBody), {teTab, 10, 1}},
      {S::GetElementDetails(ttbButtonPressed), {teToolBar, 1, 3}},
      {S::GetElementDetails(twSmallFrameBottomSizingTemplate), {teWindow, 37, 1}},
      {S::GetElementDetails(tsSizeBoxLeftAlign), {teScrollBar, 10, 2}},
  };
  // Each actual value is computed when the array is built, so every row is checked even after an
  // earlier one fails.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Each kind's groups, as sizes: a wrong size shows here, for its own kind only.
TEST(ElementTablesTest, GroupBoundariesOfEveryKind) {
  const struct {
    TThemedElement element;
    // sizes lists the number of states in each part, in part order.
    std::vector<int> sizes;
  } kinds[] = {
      {teButton, {5, 8, 12, 2, 1}},
      {teClock, {1}},
      {teComboBox, {4}},
      {teEdit, {7, 1}},
      {teExplorerBar, {3, 3, 6, 3, 1, 3, 3, 1, 1, 3, 3, 1}},
      {teHeader, {3, 3, 3, 2}},
      {teListView, {5, 1, 1, 1, 1}},
      {teMenu, {3, 1, 1, 1, 1, 1}},
      {tePage, {4, 4, 4, 4}},
      {teProgress, {1, 1, 1, 1}},
      {teRebar, {1, 1, 6, 4, 4}},
      {teScrollBar, {16, 4, 4, 4, 4, 4, 4, 4, 4, 2}},
      {teSpin, {4, 4, 4, 4}},
      {teStartPanel, {1, 1, 3, 1, 1, 1, 1, 1, 3, 1, 1}},
      {teStatus, {1, 1, 1}},
      {teTab, {5, 5, 5, 5, 5, 5, 5, 5, 1, 1}},
      {teTaskBand, {1, 1, 1}},
      {teTaskBar, {1}},
      {teToolBar, {6, 6, 6, 6, 6, 6}},
      {teToolTip, {2, 2, 2, 2, 3}},
      {teTrackBar, {1, 1, 5, 5, 5, 5, 5, 5, 1, 1}},
      {teTrayNotify, {1, 1}},
      {teTreeview, {5, 2, 1}},
      {teWindow, {3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4,
                  4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& kind : kinds) {
    // kElementGroups is indexed by the element enum; a wrong count stops this kind with ASSERT
    // before its sizes are read.
    const TElementGroups& groups = kElementGroups[kind.element];
    ASSERT_EQ(groups.count, static_cast<int>(kind.sizes.size())) << int(kind.element);
    // Part 1's first value is ordinal 2. For example, teEdit's part 1 spans ordinals 2 to 8, its
    // part 2 is ordinal 9, and ordinal 10 lies past the end.
    int ordinal = 2;
    for (size_t part = 0; part < kind.sizes.size(); ++part) {
      const int size = kind.sizes[part];
      EXPECT_EQ(groups.sizes[part], size);
      const int partNumber = static_cast<int>(part) + 1;
      // The first ordinal of a part must give that part with state 1, and the last must give state
      // size.
      EXPECT_EQ(ElementDetails(kind.element, static_cast<uint8_t>(ordinal)),
                (TThemedElementDetails{kind.element, partNumber, 1}));
      EXPECT_EQ(ElementDetails(kind.element, static_cast<uint8_t>(ordinal + size - 1)),
                (TThemedElementDetails{kind.element, partNumber, size}));
      ordinal += size;
    }
    // The ordinal after the last group must give part 0, state 0, not spill into another part.
    EXPECT_EQ(ElementDetails(kind.element, static_cast<uint8_t>(ordinal)),
              (TThemedElementDetails{kind.element, 0, 0}));  // past the last value
  }
  // kThemeClassNames is indexed by the same enum; the tree-view entry is spelled in lower case.
  EXPECT_EQ(std::u16string(kThemeClassNames[teTreeview]), u"treeview");
}

}  // namespace
}  // namespace tola::theme
