/**
 * @brief The pure parts of themed button painting: the state a button is drawn in, which glyph
 * image it shows, and where its glyph and caption go. No widgets, so they test as tables.
 */
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include "theme/Tmschema.h"

namespace tola::theme {

/// A bitmap button's draw state: disabled > pressed > hot > defaulted > normal.
TThemedButton BitBtnState(bool enabled, bool selected, bool hot, bool defaulted);
/// A speed (tool) button's draw state: disabled > pressed (down or exclusive) > hot > normal.
TThemedButton SpeedButtonState(bool enabled, bool downOrExclusive, bool hot);
/**
 * Whether one push-button element shows the button as the toolkit draws it. The toolkit shows two
 * looks at once where the elements have one each: a pressed or checked button that is disabled
 * (sunken and greyed), and a default button that is pressed, checked or hot (its ring stays).
 * Such a button is left to the toolkit; any other is drawn with the element of BitBtnState or
 * SpeedButtonState.
 *   (enabled, pressed, hot, default) -> (false, true, -, -) false, (true, true, -, true) false,
 *   (true, false, true, true) false, (false, false, -, -) true, (true, true, true, false) true
 * @param[in] pressed down or checked
 * @param[in] isDefault the toolkit's default button (a tool button never is)
 */
bool OneElementShowsState(bool enabled, bool pressed, bool hot, bool isDefault);

/// The tool-bar element a flat speed button uses for a push-button state.
TThemedToolBar FlatButtonElement(TThemedButton state);

/// The glyph image a bitmap button shows. A count of 0 counts as 1 (one image).
int BitBtnGlyphIndex(int numGlyphs, bool enabled, TThemedButton state);
/// The glyph image a speed button shows (`down`: its state is down; `exclusive`: exclusive).
int SpeedButtonGlyphIndex(int numGlyphs, bool enabled, bool down, bool exclusive);
/// The width of one glyph image in a bitmap holding `numGlyphs` images side by side.
int GlyphImageWidth(int bitmapWidth, int numGlyphs);

enum TButtonLayout { blGlyphLeft = 0, blGlyphRight = 1, blGlyphTop = 2, blGlyphBottom = 3 };

struct TGlyphCaptionLayout {
  QPoint glyph;   ///< top-left of the glyph
  QRect caption;  ///< where the caption is drawn (centred in it)
  bool operator==(const TGlyphCaptionLayout&) const = default;
};

/// Places glyph and caption inside `r`. `margin` and `spacing` of -1 are automatic;
/// `rightToLeft` swaps glyph left and right. Divisions truncate toward zero.
TGlyphCaptionLayout LayoutGlyphAndCaption(const QRect& r, QSize glyph, QSize caption,
                                          TButtonLayout layout, int margin, int spacing,
                                          bool rightToLeft);

/// The check box of a check-list item, centred in the check column next to `item`:
/// horizontally by the check's width, vertically by its height.
QRect CheckBoxRect(const QRect& item, int checkWidth, int checkHeight, bool rightToLeft);

}  // namespace tola::theme
