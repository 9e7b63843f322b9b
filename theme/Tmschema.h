/**
 * @brief The visual-style elements: the 24 element kinds with their theme class names, and per kind
 * the enumeration of its element values.
 *
 * Every enumeration starts with two general values; the rest fall into consecutive groups, one
 * group per part of the element's theme class. A value's part is the 1-based number of its group
 * (0 for the general values) and its state the 1-based position in the group (1 and 2 for the
 * general values). The groups are kept as data, one table of group sizes per kind, so each value's
 * part and state follow from its own kind's table alone:
 *   tbPushButtonNormal -> button, part 1, state 1
 *   tbGroupBoxDisabled -> button, part 4, state 2
 *   tbButtonRoot       -> button, part 0, state 2
 *   trBandNormal       -> rebar, part 3, state 1
 */
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace tola::theme {

// The kinds' values index kThemeClassNames, kElementGroups and the services' handle array, so all
// three must list the kinds in this order. A new kind needs an entry in each of them and a higher
// kThemedElementCount.
enum TThemedElement : uint8_t {
  teButton,
  teClock,
  teComboBox,
  teEdit,
  teExplorerBar,
  teHeader,
  teListView,
  teMenu,
  tePage,
  teProgress,
  teRebar,
  teScrollBar,
  teSpin,
  teStartPanel,
  teStatus,
  teTab,
  teTaskBand,
  teTaskBar,
  teToolBar,
  teToolTip,
  teTrackBar,
  teTrayNotify,
  teTreeview,
  teWindow,
};

// This sizes the class-name, group and handle arrays. It must equal the number of kinds above, 24,
// and each array initialiser gives exactly one entry per kind.
inline constexpr int kThemedElementCount = 24;

/// The theme class each element kind is opened under, in TThemedElement order.
inline constexpr std::array<const char16_t*, kThemedElementCount> kThemeClassNames{
    u"button",   u"clock",      u"combobox", u"edit",       u"explorerbar", u"header",
    u"listview", u"menu",       u"page",     u"progress",   u"rebar",       u"scrollbar",
    u"spin",     u"startpanel", u"status",   u"tab",        u"taskband",    u"taskbar",
    u"toolbar",  u"tooltip",    u"trackbar", u"traynotify", u"treeview",    u"window"};

// Button values run from ordinal 0 to 29. The general values take 0 and 1, so the first
// push-button value is ordinal 2, and each later group starts where the one before it ends.
enum TThemedButton : uint8_t {
  tbButtonDontCare,
  tbButtonRoot,
  // part 1
  tbPushButtonNormal,
  tbPushButtonHot,
  tbPushButtonPressed,
  tbPushButtonDisabled,
  tbPushButtonDefaulted,
  // part 2
  tbRadioButtonUncheckedNormal,
  tbRadioButtonUncheckedHot,
  tbRadioButtonUncheckedPressed,
  tbRadioButtonUncheckedDisabled,
  // tbRadioButtonCheckedNormal is ordinal 11. Its position 9 minus 5 leaves 4, which is under 8,
  // so it maps to part 2, state 5.
  tbRadioButtonCheckedNormal,
  tbRadioButtonCheckedHot,
  tbRadioButtonCheckedPressed,
  // Ordinal 14 gives position 12; minus 5 leaves 7, the last slot of the eight-value group, so
  // part 2, state 8.
  tbRadioButtonCheckedDisabled,
  // part 3
  tbCheckBoxUncheckedNormal,
  tbCheckBoxUncheckedHot,
  tbCheckBoxUncheckedPressed,
  tbCheckBoxUncheckedDisabled,
  tbCheckBoxCheckedNormal,
  tbCheckBoxCheckedHot,
  tbCheckBoxCheckedPressed,
  tbCheckBoxCheckedDisabled,
  tbCheckBoxMixedNormal,
  tbCheckBoxMixedHot,
  tbCheckBoxMixedPressed,
  tbCheckBoxMixedDisabled,
  // part 4
  tbGroupBoxNormal,
  tbGroupBoxDisabled,
  // part 5
  tbUserButton,
};

// There is a single one-value group, so tcTimeNormal, ordinal 2, maps to part 1, state 1 under the
// clock class.
enum TThemedClock : uint8_t {
  tcClockDontCare,
  tcClockRoot,
  // part 1
  tcTimeNormal,
};

// The only group holds four values, so tcDropDownButtonDisabled, ordinal 5, maps to part 1, state
// 4.
enum TThemedComboBox : uint8_t {
  tcComboBoxDontCare,
  tcComboBoxRoot,
  // part 1
  tcDropDownButtonNormal,
  tcDropDownButtonHot,
  tcDropDownButtonPressed,
  tcDropDownButtonDisabled,
};

// teEditTextNormal, ordinal 2, gives part 1, state 1, the details that PaintBorder draws its
// sunken border with.
enum TThemedEdit : uint8_t {
  teEditDontCare,
  teEditRoot,
  // part 1
  teEditTextNormal,
  teEditTextHot,
  teEditTextSelected,
  teEditTextDisabled,
  teEditTextFocused,
  teEditTextReadOnly,
  // Ordinal 8 gives position 6, the last of the seven-value group: part 1, state 7. The next
  // value, teEditCaret at ordinal 9, has position 7, which is not under 7; that leaves 0, so it
  // maps to part 2, state 1.
  teEditTextAssist,
  // part 2
  teEditCaret,
};

// There are twelve groups, with their sizes in kExplorerBarGroups, and 33 values counting the two
// general ones.
enum TThemedExplorerBar : uint8_t {
  tebExplorerBarDontCare,
  tebExplorerBarRoot,
  // part 1
  tebHeaderBackgroundNormal,
  tebHeaderBackgroundHot,
  tebHeaderBackgroundPressed,
  // part 2
  tebHeaderCloseNormal,
  tebHeaderCloseHot,
  tebHeaderClosePressed,
  // part 3
  tebHeaderPinNormal,
  tebHeaderPinHot,
  tebHeaderPinPressed,
  tebHeaderPinSelectedNormal,
  // tebHeaderPinSelectedHot is ordinal 12. Its position 10 minus 3 and 3 leaves 4, under the 6 of
  // the third group, so part 3, state 5.
  tebHeaderPinSelectedHot,
  tebHeaderPinSelectedPressed,
  // part 4
  tebIEBarMenuNormal,
  tebIEBarMenuHot,
  tebIEBarMenuPressed,
  // part 5
  tebNormalGroupBackground,
  // part 6
  tebNormalGroupCollapseNormal,
  tebNormalGroupCollapseHot,
  tebNormalGroupCollapsePressed,
  // part 7
  tebNormalGroupExpandNormal,
  tebNormalGroupExpandHot,
  tebNormalGroupExpandPressed,
  // part 8
  tebNormalGroupHead,
  // part 9
  tebSpecialGroupBackground,
  // part 10
  tebSpecialGroupCollapseSpecial,
  tebSpecialGroupCollapseHot,
  tebSpecialGroupCollapsePressed,
  // part 11
  tebSpecialGroupExpandSpecial,
  tebSpecialGroupExpandHot,
  // Ordinal 31 gives position 29. The first ten groups total 27, leaving 2, so it maps to part 11,
  // state 3.
  tebSpecialGroupExpandPressed,
  // part 12
  tebSpecialGroupHead,
};

// thHeaderSortArrowSortedDown is ordinal 12. Its position 10 passes three groups of 3 and leaves
// 1, so part 4, state 2.
enum TThemedHeader : uint8_t {
  thHeaderDontCare,
  thHeaderRoot,
  // part 1
  thHeaderItemNormal,
  thHeaderItemHot,
  thHeaderItemPressed,
  // part 2
  thHeaderItemLeftNormal,
  thHeaderItemLeftHot,
  thHeaderItemLeftPressed,
  // part 3
  thHeaderItemRightNormal,
  thHeaderItemRightHot,
  thHeaderItemRightPressed,
  // part 4
  thHeaderSortArrowSortedUp,
  thHeaderSortArrowSortedDown,
};

// After the five item values every group holds one value. tlEmptyText, ordinal 10, has position 8;
// minus 5 and three 1s leaves 0, so it maps to part 5, state 1.
enum TThemedListview : uint8_t {
  tlListviewDontCare,
  tlListviewRoot,
  // part 1
  tlListItemNormal,
  tlListItemHot,
  tlListItemSelected,
  tlListItemDisabled,
  tlListItemSelectedNotFocus,
  // part 2
  tlListGroup,
  // part 3
  tlListDetail,
  // part 4
  tlListSortDetail,
  // part 5
  tlEmptyText,
};

enum TThemedMenu : uint8_t {
  tmMenuDontCare,
  tmMenuRoot,
  // part 1
  tmMenuItemNormal,
  tmMenuItemSelected,
  // Ordinal 4 gives position 2 in the three-value group, so part 1, state 3. The single-value
  // groups after it follow one part per ordinal, up to tmSeparator at ordinal 9, which is part 6.
  tmMenuItemDemoted,
  // part 2
  tmMenuDropDown,
  // part 3
  tmMenuBarItem,
  // part 4
  tmMenuBarDropDown,
  // part 5
  tmChevron,
  // part 6
  tmSeparator,
};

// There are four groups of four, the same shape as the spin values.
enum TThemedPage : uint8_t {
  tpPageDontCare,
  tpPageRoot,
  // part 1
  tpUpNormal,
  tpUpHot,
  tpUpPressed,
  tpUpDisabled,
  // part 2
  tpDownNormal,
  tpDownHot,
  tpDownPressed,
  tpDownDisabled,
  // part 3
  tpUpHorzNormal,
  tpUpHorzHot,
  // tpUpHorzPressed is ordinal 12. Its position 10 minus 4 and 4 leaves 2, so part 3, state 3.
  tpUpHorzPressed,
  tpUpHorzDisabled,
  // part 4
  tpDownHorzNormal,
  tpDownHorzHot,
  tpDownHorzPressed,
  tpDownHorzDisabled,
};

// Every group holds one value, so each value past the general ones has state 1 and its part is its
// ordinal minus 1; tpChunk, ordinal 4, is part 3.
enum TThemedProgress : uint8_t {
  tpProgressDontCare,
  tpProgressRoot,
  // part 1
  tpBar,
  // part 2
  tpBarVert,
  // part 3
  tpChunk,
  // part 4
  tpChunkVert,
};

// Here the group sizes differ within one kind: two single values come first, then a six-value
// group.
enum TThemedRebar : uint8_t {
  trRebarDontCare,
  trRebarRoot,
  // part 1
  trGripper,
  // part 2
  trGripperVert,
  // part 3
  trBandNormal,
  trBandHot,
  trBandPressed,
  trBandDisabled,
  trBandChecked,
  trBandHotChecked,
  // part 4
  trChevronNormal,
  trChevronHot,
  trChevronPressed,
  trChevronDisabled,
  // part 5
  trChevronVertNormal,
  // trChevronVertHot is ordinal 15. Its position 13 minus 1, 1, 6 and 4 leaves 1, so part 5, state
  // 2.
  trChevronVertHot,
  trChevronVertPressed,
  trChevronVertDisabled,
};

// The first group holds sixteen values, four arrow directions of four each, so its state numbers
// run on across directions.
enum TThemedScrollBar : uint8_t {
  tsScrollBarDontCare,
  tsScrollBarRoot,
  // part 1
  tsArrowBtnUpNormal,
  tsArrowBtnUpHot,
  tsArrowBtnUpPressed,
  tsArrowBtnUpDisabled,
  tsArrowBtnDownNormal,
  tsArrowBtnDownHot,
  tsArrowBtnDownPressed,
  tsArrowBtnDownDisabled,
  tsArrowBtnLeftNormal,
  tsArrowBtnLeftHot,
  // tsArrowBtnLeftPressed is ordinal 12. Its position 10 is under 16, so it maps to part 1, state
  // 11.
  tsArrowBtnLeftPressed,
  tsArrowBtnLeftDisabled,
  tsArrowBtnRightNormal,
  tsArrowBtnRightHot,
  tsArrowBtnRightPressed,
  tsArrowBtnRightDisabled,
  // part 2
  tsThumbBtnHorzNormal,
  tsThumbBtnHorzHot,
  tsThumbBtnHorzPressed,
  tsThumbBtnHorzDisabled,
  // part 3
  tsThumbBtnVertNormal,
  tsThumbBtnVertHot,
  tsThumbBtnVertPressed,
  tsThumbBtnVertDisabled,
  // part 4
  tsLowerTrackHorzNormal,
  tsLowerTrackHorzHot,
  tsLowerTrackHorzPressed,
  tsLowerTrackHorzDisabled,
  // part 5
  tsUpperTrackHorzNormal,
  tsUpperTrackHorzHot,
  tsUpperTrackHorzPressed,
  tsUpperTrackHorzDisabled,
  // part 6
  tsLowerTrackVertNormal,
  tsLowerTrackVertHot,
  tsLowerTrackVertPressed,
  tsLowerTrackVertDisabled,
  // part 7
  tsUpperTrackVertNormal,
  tsUpperTrackVertHot,
  tsUpperTrackVertPressed,
  tsUpperTrackVertDisabled,
  // part 8
  tsGripperHorzNormal,
  tsGripperHorzHot,
  tsGripperHorzPressed,
  tsGripperHorzDisabled,
  // part 9
  tsGripperVertNormal,
  tsGripperVertHot,
  tsGripperVertPressed,
  tsGripperVertDisabled,
  // part 10
  tsSizeBoxRightAlign,
  // Ordinal 51 gives position 49. The first nine groups total 48, leaving 1, so part 10, state 2.
  // This is the last scroll-bar value; ordinal 52 and up get state 0.
  tsSizeBoxLeftAlign,
};

enum TThemedSpin : uint8_t {
  tsSpinDontCare,
  tsSpinRoot,
  // part 1
  tsUpNormal,
  tsUpHot,
  tsUpPressed,
  tsUpDisabled,
  // part 2
  tsDownNormal,
  tsDownHot,
  tsDownPressed,
  tsDownDisabled,
  // part 3
  tsUpHorzNormal,
  tsUpHorzHot,
  tsUpHorzPressed,
  tsUpHorzDisabled,
  // part 4
  tsDownHorzNormal,
  tsDownHorzHot,
  tsDownHorzPressed,
  // tsDownHorzDisabled is ordinal 17. Its position 15 minus three groups of 4 leaves 3, so part 4,
  // state 4.
  tsDownHorzDisabled,
};

// Eleven groups mix single values with two three-value groups, whose members share a part and
// differ in state.
enum TThemedStartPanel : uint8_t {
  tspStartPanelDontCare,
  tspStartPanelRoot,
  // part 1
  tspUserPane,
  // part 2
  tspMorePrograms,
  // part 3
  tspMoreProgramsArrowNormal,
  tspMoreProgramsArrowHot,
  tspMoreProgramsArrowPressed,
  // part 4
  tspProgList,
  // part 5
  tspProgListSeparator,
  // part 6
  tspPlacesList,
  // part 7
  tspPlacesListSeparator,
  // part 8
  tspLogOff,
  // part 9
  tspLogOffButtonsNormal,
  tspLogOffButtonsHot,
  // Ordinal 14 gives position 12. The first eight groups total 10, leaving 2, so part 9, state 3.
  tspLogOffButtonsPressed,
  // part 10
  tspUserPicture,
  // part 11
  tspPreview,
};

// tsGripper is ordinal 4 and maps to part 3, state 1.
enum TThemedStatus : uint8_t {
  tsStatusDontCare,
  tsStatusRoot,
  // part 1
  tsPane,
  // part 2
  tsGripperPane,
  // part 3
  tsGripper,
};

// There are eight five-value groups followed by two single ones.
enum TThemedTab : uint8_t {
  ttTabDontCare,
  ttTabRoot,
  // part 1
  ttTabItemNormal,
  ttTabItemHot,
  ttTabItemSelected,
  ttTabItemDisabled,
  ttTabItemFocused,
  // part 2
  ttTabItemLeftEdgeNormal,
  ttTabItemLeftEdgeHot,
  ttTabItemLeftEdgeSelected,
  ttTabItemLeftEdgeDisabled,
  ttTabItemLeftEdgeFocused,
  // part 3
  ttTabItemRightEdgeNormal,
  ttTabItemRightEdgeHot,
  ttTabItemRightEdgeSelected,
  ttTabItemRightEdgeDisabled,
  ttTabItemRightEdgeFocused,
  // part 4
  ttTabItemBothEdgeNormal,
  ttTabItemBothEdgeHot,
  ttTabItemBothEdgeSelected,
  ttTabItemBothEdgeDisabled,
  ttTabItemBothEdgeFocused,
  // part 5
  ttTopTabItemNormal,
  ttTopTabItemHot,
  // ttTopTabItemSelected is ordinal 24. Its position 22 minus four groups of 5 leaves 2, so part
  // 5, state 3.
  ttTopTabItemSelected,
  ttTopTabItemDisabled,
  ttTopTabItemFocused,
  // part 6
  ttTopTabItemLeftEdgeNormal,
  ttTopTabItemLeftEdgeHot,
  ttTopTabItemLeftEdgeSelected,
  ttTopTabItemLeftEdgeDisabled,
  ttTopTabItemLeftEdgeFocused,
  // part 7
  ttTopTabItemRightEdgeNormal,
  ttTopTabItemRightEdgeHot,
  ttTopTabItemRightEdgeSelected,
  ttTopTabItemRightEdgeDisabled,
  ttTopTabItemRightEdgeFocused,
  // part 8
  ttTopTabItemBothEdgeNormal,
  ttTopTabItemBothEdgeHot,
  ttTopTabItemBothEdgeSelected,
  ttTopTabItemBothEdgeDisabled,
  ttTopTabItemBothEdgeFocused,
  // part 9
  ttPane,
  // part 10
  ttBody,
};

// Each of the three parts holds one value, so ordinal 4 maps to part 3, state 1 under the taskband
// class.
enum TThemedTaskBand : uint8_t {
  ttbTaskBandDontCare,
  ttbTaskBandRoot,
  // part 1
  ttbGroupCount,
  // part 2
  ttbFlashButton,
  // part 3
  ttpFlashButtonGroupMenu,
};

// ttbTimeNormal is ordinal 2 and maps to part 1, state 1, opened under the taskbar class rather
// than the clock class.
enum TThemedTaskBar : uint8_t {
  ttTaskBarDontCare,
  ttTaskBarRoot,
  // part 1
  ttbTimeNormal,
};

// There are six groups of six values each.
enum TThemedToolBar : uint8_t {
  ttbToolBarDontCare,
  ttbToolBarRoot,
  // part 1
  ttbButtonNormal,
  ttbButtonHot,
  ttbButtonPressed,
  ttbButtonDisabled,
  ttbButtonChecked,
  ttbButtonCheckedHot,
  // part 2
  ttbDropDownButtonNormal,
  ttbDropDownButtonHot,
  ttbDropDownButtonPressed,
  ttbDropDownButtonDisabled,
  ttbDropDownButtonChecked,
  ttbDropDownButtonCheckedHot,
  // part 3
  ttbSplitButtonNormal,
  ttbSplitButtonHot,
  ttbSplitButtonPressed,
  ttbSplitButtonDisabled,
  ttbSplitButtonChecked,
  ttbSplitButtonCheckedHot,
  // part 4
  ttbSplitButtonDropDownNormal,
  ttbSplitButtonDropDownHot,
  ttbSplitButtonDropDownPressed,
  ttbSplitButtonDropDownDisabled,
  ttbSplitButtonDropDownChecked,
  // Ordinal 25 gives position 23; minus three groups of 6 leaves 5, so part 4, state 6.
  ttbSplitButtonDropDownCheckedHot,
  // part 5
  ttbSeparatorNormal,
  ttbSeparatorHot,
  ttbSeparatorPressed,
  ttbSeparatorDisabled,
  ttbSeparatorChecked,
  ttbSeparatorCheckedHot,
  // part 6
  ttbSeparatorVertNormal,
  ttbSeparatorVertHot,
  ttbSeparatorVertPressed,
  ttbSeparatorVertDisabled,
  ttbSeparatorVertChecked,
  ttbSeparatorVertCheckedHot,
};

// There are four two-value groups and a final three-value group.
enum TThemedToolTip : uint8_t {
  tttToolTipDontCare,
  tttToolTipRoot,
  // part 1
  tttStandardNormal,
  tttStandardLink,
  // part 2
  tttStandardTitleNormal,
  tttStandardTitleLink,
  // part 3
  tttBaloonNormal,
  tttBaloonLink,
  // part 4
  tttBaloonTitleNormal,
  tttBaloonTitleLink,
  // part 5
  tttCloseNormal,
  tttCloseHot,
  // tttClosePressed is ordinal 12. Its position 10 minus four groups of 2 leaves 2, so part 5,
  // state 3.
  tttClosePressed,
};

enum TThemedTrackBar : uint8_t {
  ttbTrackBarDontCare,
  ttbTrackBarRoot,
  // part 1
  ttbTrack,
  // part 2
  ttbTrackVert,
  // part 3
  ttbThumbNormal,
  ttbThumbHot,
  ttbThumbPressed,
  ttbThumbFocused,
  ttbThumbDisabled,
  // part 4
  ttbThumbBottomNormal,
  ttbThumbBottomHot,
  ttbThumbBottomPressed,
  // ttbThumbBottomFocused is ordinal 12. Its position 10 minus 1, 1 and 5 leaves 3, so part 4,
  // state 4.
  ttbThumbBottomFocused,
  ttbThumbBottomDisabled,
  // part 5
  ttbThumbTopNormal,
  ttbThumbTopHot,
  ttbThumbTopPressed,
  ttbThumbTopFocused,
  ttbThumbTopDisabled,
  // part 6
  ttbThumbVertNormal,
  ttbThumbVertHot,
  ttbThumbVertPressed,
  ttbThumbVertFocused,
  ttbThumbVertDisabled,
  // part 7
  ttbThumbLeftNormal,
  ttbThumbLeftHot,
  ttbThumbLeftPressed,
  ttbThumbLeftFocused,
  ttbThumbLeftDisabled,
  // part 8
  ttbThumbRightNormal,
  ttbThumbRightHot,
  ttbThumbRightPressed,
  ttbThumbRightFocused,
  ttbThumbRightDisabled,
  // part 9
  ttbThumbTics,
  // part 10
  ttbThumbTicsVert,
};

// ttnAnimBackground is ordinal 3 and maps to part 2, state 1.
enum TThemedTrayNotify : uint8_t {
  ttnTrayNotifyDontCare,
  ttnTrayNotifyRoot,
  // part 1
  ttnBackground,
  // part 2
  ttnAnimBackground,
};

enum TThemedTreeview : uint8_t {
  ttTreeviewDontCare,
  ttTreeviewRoot,
  // part 1
  ttItemNormal,
  ttItemHot,
  ttItemSelected,
  ttItemDisabled,
  ttItemSelectedNotFocus,
  // part 2
  ttGlyphClosed,
  // ttGlyphOpened is ordinal 8. Its position 6 minus 5 leaves 1, so part 2, state 2.
  ttGlyphOpened,
  // part 3
  ttBranch,
};

// This is the largest enumeration, with 105 values, which still fits the uint8_t that
// GetElementDetails casts to.
enum TThemedWindow : uint8_t {
  twWindowDontCare,
  twWindowRoot,
  // part 1
  twCaptionActive,
  twCaptionInactive,
  twCaptionDisabled,
  // part 2
  twSmallCaptionActive,
  twSmallCaptionInactive,
  twSmallCaptionDisabled,
  // part 3
  twMinCaptionActive,
  twMinCaptionInactive,
  twMinCaptionDisabled,
  // part 4
  twSmallMinCaptionActive,
  twSmallMinCaptionInactive,
  twSmallMinCaptionDisabled,
  // part 5
  twMaxCaptionActive,
  twMaxCaptionInactive,
  twMaxCaptionDisabled,
  // part 6
  twSmallMaxCaptionActive,
  twSmallMaxCaptionInactive,
  twSmallMaxCaptionDisabled,
  // part 7
  twFrameLeftActive,
  twFrameLeftInactive,
  // part 8
  twFrameRightActive,
  twFrameRightInactive,
  // part 9
  twFrameBottomActive,
  // twFrameBottomInactive is ordinal 25. Its position 23 minus six groups of 3 leaves 5, and minus
  // two groups of 2 leaves 1, so part 9, state 2.
  twFrameBottomInactive,
  // part 10
  twSmallFrameLeftActive,
  twSmallFrameLeftInactive,
  // part 11
  twSmallFrameRightActive,
  twSmallFrameRightInactive,
  // part 12
  twSmallFrameBottomActive,
  twSmallFrameBottomInactive,
  // part 13
  twSysButtonNormal,
  twSysButtonHot,
  twSysButtonPushed,
  twSysButtonDisabled,
  // part 14
  twMDISysButtonNormal,
  twMDISysButtonHot,
  twMDISysButtonPushed,
  twMDISysButtonDisabled,
  // part 15
  twMinButtonNormal,
  twMinButtonHot,
  twMinButtonPushed,
  twMinButtonDisabled,
  // part 16
  twMDIMinButtonNormal,
  twMDIMinButtonHot,
  twMDIMinButtonPushed,
  twMDIMinButtonDisabled,
  // part 17
  twMaxButtonNormal,
  twMaxButtonHot,
  twMaxButtonPushed,
  twMaxButtonDisabled,
  // part 18
  twCloseButtonNormal,
  // twCloseButtonHot is ordinal 53. Its position 51 minus 18 and 12 leaves 21, and minus five
  // groups of 4 leaves 1, so part 18, state 2.
  twCloseButtonHot,
  twCloseButtonPushed,
  twCloseButtonDisabled,
  // part 19
  twSmallCloseButtonNormal,
  twSmallCloseButtonHot,
  twSmallCloseButtonPushed,
  twSmallCloseButtonDisabled,
  // part 20
  twMDICloseButtonNormal,
  twMDICloseButtonHot,
  twMDICloseButtonPushed,
  twMDICloseButtonDisabled,
  // part 21
  twRestoreButtonNormal,
  twRestoreButtonHot,
  twRestoreButtonPushed,
  twRestoreButtonDisabled,
  // part 22
  twMDIRestoreButtonNormal,
  twMDIRestoreButtonHot,
  twMDIRestoreButtonPushed,
  twMDIRestoreButtonDisabled,
  // part 23
  twHelpButtonNormal,
  twHelpButtonHot,
  twHelpButtonPushed,
  twHelpButtonDisabled,
  // part 24
  twMDIHelpButtonNormal,
  twMDIHelpButtonHot,
  twMDIHelpButtonPushed,
  twMDIHelpButtonDisabled,
  // part 25
  twHorzScrollNormal,
  twHorzScrollHot,
  twHorzScrollPushed,
  twHorzScrollDisabled,
  // part 26
  twHorzThumbNormal,
  twHorzThumbHot,
  twHorzThumbPushed,
  twHorzThumbDisabled,
  // part 27
  twVertScrollNormal,
  twVertScrollHot,
  twVertScrollPushed,
  twVertScrollDisabled,
  // part 28
  twVertThumbNormal,
  twVertThumbHot,
  twVertThumbPushed,
  twVertThumbDisabled,
  // part 29
  twDialog,
  // part 30
  twCaptionSizingTemplate,
  // part 31
  twSmallCaptionSizingTemplate,
  // part 32
  twFrameLeftSizingTemplate,
  // part 33
  twSmallFrameLeftSizingTemplate,
  // part 34
  twFrameRightSizingTemplate,
  // part 35
  twSmallFrameRightSizingTemplate,
  // part 36
  twFrameBottomSizingTemplate,
  // part 37
  twSmallFrameBottomSizingTemplate,
};

/// The sizes of the part groups of each element kind, in TThemedElement order.
inline constexpr uint8_t kButtonGroups[] = {5, 8, 12, 2, 1};
// Each table must list, in part order, how many values follow each part comment of its
// enumeration. A wrong size shifts the part and state of every later value of that kind.
inline constexpr uint8_t kClockGroups[] = {1};
inline constexpr uint8_t kComboBoxGroups[] = {4};
inline constexpr uint8_t kEditGroups[] = {7, 1};
// The sizes sum to 31, which with the two general values gives the 33 values of
// TThemedExplorerBar.
inline constexpr uint8_t kExplorerBarGroups[] = {3, 3, 6, 3, 1, 3, 3, 1, 1, 3, 3, 1};
inline constexpr uint8_t kHeaderGroups[] = {3, 3, 3, 2};
inline constexpr uint8_t kListviewGroups[] = {5, 1, 1, 1, 1};
inline constexpr uint8_t kMenuGroups[] = {3, 1, 1, 1, 1, 1};
inline constexpr uint8_t kPageGroups[] = {4, 4, 4, 4};
inline constexpr uint8_t kProgressGroups[] = {1, 1, 1, 1};
inline constexpr uint8_t kRebarGroups[] = {1, 1, 6, 4, 4};
// 16, plus eight 4s, plus 2 sums to 50, so scroll-bar ordinals 2 to 51 are mapped.
inline constexpr uint8_t kScrollBarGroups[] = {16, 4, 4, 4, 4, 4, 4, 4, 4, 2};
inline constexpr uint8_t kSpinGroups[] = {4, 4, 4, 4};
inline constexpr uint8_t kStartPanelGroups[] = {1, 1, 3, 1, 1, 1, 1, 1, 3, 1, 1};
inline constexpr uint8_t kStatusGroups[] = {1, 1, 1};
inline constexpr uint8_t kTabGroups[] = {5, 5, 5, 5, 5, 5, 5, 5, 1, 1};
inline constexpr uint8_t kTaskBandGroups[] = {1, 1, 1};
inline constexpr uint8_t kTaskBarGroups[] = {1};
inline constexpr uint8_t kToolBarGroups[] = {6, 6, 6, 6, 6, 6};
inline constexpr uint8_t kToolTipGroups[] = {2, 2, 2, 2, 3};
inline constexpr uint8_t kTrackBarGroups[] = {1, 1, 5, 5, 5, 5, 5, 5, 1, 1};
inline constexpr uint8_t kTrayNotifyGroups[] = {1, 1};
inline constexpr uint8_t kTreeviewGroups[] = {5, 2, 1};
// The groups hold 18 + 12 + 64 + 9 = 103 values across 37 parts, covering window ordinals 2 to
// 104.
inline constexpr uint8_t kWindowGroups[] = {3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4,
                                            4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Holds one kind's group sizes. sizes points at the first of count entries, and ElementDetails
// reads only those entries.
struct TElementGroups {
  const uint8_t* sizes;
  int count;
};

// This array is indexed by TThemedElement. Its counts come from std::size of each table, so they
// follow any edit to the tables.
inline constexpr std::array<TElementGroups, kThemedElementCount> kElementGroups{{
    {kButtonGroups, static_cast<int>(std::size(kButtonGroups))},
    {kClockGroups, static_cast<int>(std::size(kClockGroups))},
    {kComboBoxGroups, static_cast<int>(std::size(kComboBoxGroups))},
    {kEditGroups, static_cast<int>(std::size(kEditGroups))},
    {kExplorerBarGroups, static_cast<int>(std::size(kExplorerBarGroups))},
    {kHeaderGroups, static_cast<int>(std::size(kHeaderGroups))},
    {kListviewGroups, static_cast<int>(std::size(kListviewGroups))},
    {kMenuGroups, static_cast<int>(std::size(kMenuGroups))},
    {kPageGroups, static_cast<int>(std::size(kPageGroups))},
    {kProgressGroups, static_cast<int>(std::size(kProgressGroups))},
    {kRebarGroups, static_cast<int>(std::size(kRebarGroups))},
    {kScrollBarGroups, static_cast<int>(std::size(kScrollBarGroups))},
    {kSpinGroups, static_cast<int>(std::size(kSpinGroups))},
    {kStartPanelGroups, static_cast<int>(std::size(kStartPanelGroups))},
    {kStatusGroups, static_cast<int>(std::size(kStatusGroups))},
    {kTabGroups, static_cast<int>(std::size(kTabGroups))},
    {kTaskBandGroups, static_cast<int>(std::size(kTaskBandGroups))},
    {kTaskBarGroups, static_cast<int>(std::size(kTaskBarGroups))},
    {kToolBarGroups, static_cast<int>(std::size(kToolBarGroups))},
    {kToolTipGroups, static_cast<int>(std::size(kToolTipGroups))},
    {kTrackBarGroups, static_cast<int>(std::size(kTrackBarGroups))},
    {kTrayNotifyGroups, static_cast<int>(std::size(kTrayNotifyGroups))},
    {kTreeviewGroups, static_cast<int>(std::size(kTreeviewGroups))},
    {kWindowGroups, static_cast<int>(std::size(kWindowGroups))},
}};

/// Which element kind an element-value enumeration belongs to.
template <typename T>
struct TElementKindOf;
// Each specialization ties an enumeration to its kind, which GetElementDetails passes to
// ElementDetails together with the value's ordinal.
template <>
struct TElementKindOf<TThemedButton> : std::integral_constant<TThemedElement, teButton> {};
template <>
struct TElementKindOf<TThemedClock> : std::integral_constant<TThemedElement, teClock> {};
template <>
struct TElementKindOf<TThemedComboBox> : std::integral_constant<TThemedElement, teComboBox> {};
template <>
struct TElementKindOf<TThemedEdit> : std::integral_constant<TThemedElement, teEdit> {};
template <>
struct TElementKindOf<TThemedExplorerBar> : std::integral_constant<TThemedElement, teExplorerBar> {
};
template <>
struct TElementKindOf<TThemedHeader> : std::integral_constant<TThemedElement, teHeader> {};
template <>
struct TElementKindOf<TThemedListview> : std::integral_constant<TThemedElement, teListView> {};
template <>
struct TElementKindOf<TThemedMenu> : std::integral_constant<TThemedElement, teMenu> {};
template <>
struct TElementKindOf<TThemedPage> : std::integral_constant<TThemedElement, tePage> {};
template <>
struct TElementKindOf<TThemedProgress> : std::integral_constant<TThemedElement, teProgress> {};
template <>
struct TElementKindOf<TThemedRebar> : std::integral_constant<TThemedElement, teRebar> {};
template <>
struct TElementKindOf<TThemedScrollBar> : std::integral_constant<TThemedElement, teScrollBar> {};
template <>
struct TElementKindOf<TThemedSpin> : std::integral_constant<TThemedElement, teSpin> {};
template <>
struct TElementKindOf<TThemedStartPanel> : std::integral_constant<TThemedElement, teStartPanel> {};
template <>
struct TElementKindOf<TThemedStatus> : std::integral_constant<TThemedElement, teStatus> {};
template <>
struct TElementKindOf<TThemedTab> : std::integral_constant<TThemedElement, teTab> {};
template <>
struct TElementKindOf<TThemedTaskBand> : std::integral_constant<TThemedElement, teTaskBand> {};
template <>
struct TElementKindOf<TThemedTaskBar> : std::integral_constant<TThemedElement, teTaskBar> {};
template <>
struct TElementKindOf<TThemedToolBar> : std::integral_constant<TThemedElement, teToolBar> {};
template <>
struct TElementKindOf<TThemedToolTip> : std::integral_constant<TThemedElement, teToolTip> {};
template <>
struct TElementKindOf<TThemedTrackBar> : std::integral_constant<TThemedElement, teTrackBar> {};
template <>
struct TElementKindOf<TThemedTrayNotify> : std::integral_constant<TThemedElement, teTrayNotify> {};
template <>
struct TElementKindOf<TThemedTreeview> : std::integral_constant<TThemedElement, teTreeview> {};
template <>
struct TElementKindOf<TThemedWindow> : std::integral_constant<TThemedElement, teWindow> {};

// Only types with a TElementKindOf specialization satisfy this. The primary template is only
// declared, so naming its value fails for any other type, and GetElementDetails rejects such
// arguments at compile time, plain integers and TThemedElement included.
template <typename T>
concept ThemedElementValue = requires {
  TElementKindOf<T>::value;
};

}  // namespace tola::theme
