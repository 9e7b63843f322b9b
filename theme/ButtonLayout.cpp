/*
 * Maps button flags to themed draw states, picks which glyph image a button shows, and places the
 * glyph, caption and check box inside their rectangles. The state functions test their flags in a
 * fixed priority order. Both glyph-index functions treat a glyph count below one as one image.
 * LayoutGlyphAndCaption mirrors the left and right layouts for right-to-left text, centres both
 * parts across the layout axis, and resolves automatic margin and spacing. It then positions the
 * parts along the axis and shifts both by the top-left of r.
 */
#include "theme/ButtonLayout.h"

namespace tola::theme {

TThemedButton BitBtnState(bool enabled, bool selected, bool hot, bool defaulted) {
  if (!enabled) return tbPushButtonDisabled;
  if (selected) return tbPushButtonPressed;
  if (hot) return tbPushButtonHot;
  if (defaulted) return tbPushButtonDefaulted;
  return tbPushButtonNormal;
}

TThemedButton SpeedButtonState(bool enabled, bool downOrExclusive, bool hot) {
  if (!enabled) return tbPushButtonDisabled;
  if (downOrExclusive) return tbPushButtonPressed;
  if (hot) return tbPushButtonHot;
  return tbPushButtonNormal;
}

bool OneElementShowsState(bool enabled, bool pressed, bool hot, bool isDefault) {
  // A disabled pressed button needs a sunken and a greyed look at once, which no single element
  // has. An enabled default button that is pressed or hot keeps its ring as well.
  if (!enabled) return !pressed;
  return !(isDefault && (pressed || hot));
}

TThemedToolBar FlatButtonElement(TThemedButton state) {
  switch (state) {
    case tbPushButtonHot:
      return ttbButtonHot;
    case tbPushButtonPressed:
      return ttbButtonPressed;
    case tbPushButtonDisabled:
      return ttbButtonDisabled;
    default:
      // Normal, defaulted and every other state all map to the normal tool-bar button.
      return ttbButtonNormal;
  }
}

namespace {
int Images(int numGlyphs) {
  return numGlyphs < 1 ? 1 : numGlyphs;
}
}  // namespace

int BitBtnGlyphIndex(int numGlyphs, bool enabled, TThemedButton state) {
  const int images = Images(numGlyphs);
  // With one image (a numGlyphs of 0 or 1), the index is always 0.
  if (!enabled && images > 1) return 1;
  if (state == tbPushButtonPressed && images > 2) return 2;
  return 0;
}

int SpeedButtonGlyphIndex(int numGlyphs, bool enabled, bool down, bool exclusive) {
  const int images = Images(numGlyphs);
  if (!enabled && images >= 2) return 1;
  if (down && images > 2) return 2;
  // Index 3 needs at least four images.
  if (exclusive && images > 3) return 3;
  return 0;
}

int GlyphImageWidth(int bitmapWidth, int numGlyphs) {
  return bitmapWidth / Images(numGlyphs);
}

TGlyphCaptionLayout LayoutGlyphAndCaption(const QRect& r, QSize glyph, QSize caption,
                                          TButtonLayout layout, int margin, int spacing,
                                          bool rightToLeft) {
  if (rightToLeft) {
    if (layout == blGlyphLeft) {
      layout = blGlyphRight;
    } else if (layout == blGlyphRight) {
      layout = blGlyphLeft;
    }
  }
  const int w = r.width();
  const int h = r.height();
  const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
  QPoint glyphPos;
  QPoint textPos;
  // Across the layout axis both are centred.
  if (horizontal) {
    // The +1 rounds the centring offset up: for h=20 and a glyph height of 15, (20-15+1)/2 = 3.
    glyphPos.setY((h - glyph.height() + 1) / 2);
    textPos.setY((h - caption.height() + 1) / 2);
  } else {
    glyphPos.setX((w - glyph.width() + 1) / 2);
    textPos.setX((w - caption.width() + 1) / 2);
  }
  // When the glyph or the caption is missing, no gap is left between them.
  if (caption.width() == 0 || glyph.width() == 0) spacing = 0;
  const int available = horizontal ? w : h;
  const int glyphSize = horizontal ? glyph.width() : glyph.height();
  const int captionSize = horizontal ? caption.width() : caption.height();
  if (margin == -1) {
    if (spacing == -1) {
      // For example, with available=100, glyph=16 and caption=40, margin is 14 and spacing is 14.
      // The glyph goes at 14 and the text at 44.
      margin = (available - glyphSize - captionSize) / 3;
      spacing = margin;
    } else {
      // With spacing=4, margin is (100-60+1)/2 = 20, which centres the group.
      margin = (available - (glyphSize + spacing + captionSize) + 1) / 2;
    }
  } else if (spacing == -1) {
    // With a fixed margin, spacing is half of what remains after the margin, glyph and caption.
    spacing = ((available - (margin + glyphSize)) - captionSize) / 2;
  }
  switch (layout) {
    case blGlyphLeft:
      glyphPos.setX(margin);
      textPos.setX(margin + glyphSize + spacing);
      break;
    case blGlyphRight:
      glyphPos.setX(w - margin - glyphSize);
      // The caption ends a spacing's width before the glyph, which is anchored margin pixels from
      // the right edge.
      textPos.setX(glyphPos.x() - spacing - captionSize);
      break;
    case blGlyphTop:
      glyphPos.setY(margin);
      textPos.setY(margin + glyphSize + spacing);
      break;
    case blGlyphBottom:
      glyphPos.setY(h - margin - glyphSize);
      textPos.setY(glyphPos.y() - spacing - captionSize);
      break;
  }
  const QPoint origin = r.topLeft();
  return {glyphPos + origin, QRect(textPos + origin, caption)};
}

QRect CheckBoxRect(const QRect& item, int checkWidth, int checkHeight, bool rightToLeft) {
  // The column sits just outside the item, to its left, or to its right for right-to-left. The
  // column is exactly checkWidth wide, so only the vertical centring moves the box: an item height
  // of 20 with checkHeight=13 gives an offset of 3.
  const int left = rightToLeft ? item.right() + 1 : item.left() - checkWidth;
  const QRect column(left, item.top(), checkWidth, item.height());
  return QRect(column.left() + (column.width() - checkWidth) / 2,
               column.top() + (column.height() - checkHeight) / 2, checkWidth, checkHeight);
}

}  // namespace tola::theme
