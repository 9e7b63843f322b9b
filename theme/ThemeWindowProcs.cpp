// The window procedures of TThemeManager: what each watched control family paints with the
// visual style, and which events go on to the control unchanged.
//
// Event mapping: a paint event carries both the erase and the paint of a window; an erase-only
// step paints first and lets the control paint on top; "pass it on first" runs the control's
// own handler from here, then paints over it. Control-colour, non-client size, UI-state and
// window-recreation messages, the list-view column fix and the track-bar custom draw have no
// counterpart in this toolkit and do nothing.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QCommandLinkButton>
#include <QGroupBox>
#include <QListWidget>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QToolButton>
#include <algorithm>

#include "theme/ButtonLayout.h"
#include "theme/Thememgr.h"
#include "theme/Themesrv.h"

namespace tola::theme {
namespace {

template <typename T>
TThemedElementDetails Details(T value) {
  return TThemeServices::GetElementDetails(value);
}

// The events a family acts on; everything else goes past without further work.
bool Interesting(TControlFamily family, QEvent::Type type) {
  switch (family) {
    case cfButtonControl:
    case cfSpeedButton:
      return type == QEvent::Paint || type == QEvent::Enter || type == QEvent::Leave;
    case cfGroupBox:
    case cfStatusBar:
    case cfTabSheet:
    case cfPanel:
    case cfCheckListBox:
    case cfWinControl:
      return type == QEvent::Paint;
    default:
      return false;
  }
}

QString WithoutMnemonics(const QString& text) {
  QString out;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The glyph of a button: its icon at its icon size, one image, greyed when the button is off.
QPixmap Glyph(const QAbstractButton* button) {
  if (button->icon().isNull()) return {};
  return button->icon().pixmap(button->iconSize(),
                               button->isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

// Whether the bitmap-button drawing represents the button: a push button with a caption (and at
// most its one icon), not flat, without a menu; a tool button with a caption and no icon, arrow
// or menu. Command links, icon-only and arrow tool buttons, menu indicators and flat buttons are
// features that drawing does not have: the toolkit paints those.
bool DrawnAsBitmapButton(const QAbstractButton* button) {
  if (button->text().isEmpty()) return false;
  if (const auto* push = qobject_cast<const QPushButton*>(button)) {
    return !push->isFlat() && push->menu() == nullptr &&
           qobject_cast<const QCommandLinkButton*>(push) == nullptr;
  }
  if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
    const QAction* action = tool->defaultAction();
    const bool menu = tool->menu() != nullptr || (action != nullptr && action->menu() != nullptr);
    return tool->icon().isNull() && tool->arrowType() == Qt::NoArrow && !menu;
  }
  return false;
}

void DrawButton(QAbstractButton* control, TThemedButton state, bool focused, QRect r,
                QPainter& dc) {
  TThemeServices& services = ThemeServices();
  auto* tool = qobject_cast<QToolButton*>(control);
  const bool flat = tool != nullptr && tool->autoRaise();
  // 1. Glyph image.
  const QPixmap glyph = Glyph(control);
  constexpr int kNumGlyphs = 1;
  const int imageWidth = GlyphImageWidth(glyph.width(), kNumGlyphs);
  const int image = tool != nullptr ? SpeedButtonGlyphIndex(kNumGlyphs, control->isEnabled(),
                                                            control->isDown(), control->isChecked())
                                    : BitBtnGlyphIndex(kNumGlyphs, control->isEnabled(), state);
  // 2.-3. Element and content.
  const TThemedElementDetails details = flat ? Details(FlatButtonElement(state)) : Details(state);
  services.DrawElement(&dc, details, r);
  r = services.ContentRect(&dc, details, r);
  // 4. Layout.
  dc.save();
  dc.setFont(control->font());
  const QString caption = control->text();
  constexpr int kTextFlags = Qt::AlignCenter | Qt::TextShowMnemonic;
  const QSize captionSize =
      caption.isEmpty()
          ? QSize()
          : dc.fontMetrics().boundingRect(QRect(0, 0, r.width(), 0), kTextFlags, caption).size();
  const QSize glyphSize = glyph.isNull() ? QSize(0, 0) : QSize(imageWidth, glyph.height());
  const TButtonLayout layout =
      tool != nullptr && tool->toolButtonStyle() == Qt::ToolButtonTextUnderIcon ? blGlyphTop
                                                                                : blGlyphLeft;
  const TGlyphCaptionLayout placed =
      LayoutGlyphAndCaption(r, glyphSize, captionSize.isValid() ? captionSize : QSize(0, 0), layout,
                            -1, 4, control->isRightToLeft());
  // 5. Caption, in the colours of the palette the face was drawn with.
  const QPalette palette = control->palette();
  dc.setPen(palette.color(control->isEnabled() ? palette.currentColorGroup() : QPalette::Disabled,
                          QPalette::ButtonText));
  if (!caption.isEmpty()) dc.drawText(placed.caption, kTextFlags, caption);
  // 6. Glyph (its own transparency serves as the mask).
  if (!glyph.isNull()) {
    dc.drawPixmap(placed.glyph, glyph, QRect(image * imageWidth, 0, imageWidth, glyph.height()));
  }
  dc.restore();
  // 7. Focus: a push button frames its content; a tool button takes the frame the toolkit's own
  // tool-button drawing gives it, 3 pixels inside its edge, so a keyboard user finds it as on an
  // unthemed one.
  if (focused) {
    QStyleOptionFocusRect option;
    option.initFrom(control);
    option.rect = tool != nullptr ? control->rect().adjusted(3, 3, -3, -3) : r;
    control->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &dc, control);
  }
}

void DrawBitBtn(QAbstractButton* button, QPainter& dc) {
  const bool focused = button->hasFocus();
  auto* push = qobject_cast<QPushButton*>(button);
  const bool defaulted = (push != nullptr && push->isDefault()) || focused;
  // A checked toggle stays pressed, as the toolkit draws it, so its state shows.
  const TThemedButton state =
      BitBtnState(button->isEnabled(), button->isDown() || button->isChecked(),
                  button->underMouse(), defaulted);
  DrawButton(button, state, focused, button->rect(), dc);
}

void DrawGroupBox(QGroupBox* box, QPainter& dc) {
  TThemeServices& services = ThemeServices();
  dc.setFont(box->font());
  const QString caption = WithoutMnemonics(box->title());
  QRect captionRect;
  if (!caption.isEmpty()) {
    const QFontMetrics metrics = dc.fontMetrics();
    const int width = metrics.horizontalAdvance(caption);
    captionRect =
        QRect(box->isRightToLeft() ? box->width() - width - 8 : 8, 0, width, metrics.height());
  }
  QRect frame = box->rect();
  frame.setTop(captionRect.height() / 2);
  dc.save();
  dc.setClipRegion(QRegion(box->rect()) - QRegion(captionRect));
  services.DrawElement(&dc, Details(box->isEnabled() ? tbGroupBoxNormal : tbGroupBoxDisabled),
                       frame);
  dc.restore();
  if (!caption.isEmpty()) {
    services.DrawText(&dc, Details(box->isEnabled() ? tbGroupBoxNormal : tbGroupBoxDisabled),
                      caption, captionRect, 0, 0);
  }
}

// The toolkit's 3-D frame: `width` rings, top-left in one colour, bottom-right in the other.
void Frame3D(QPainter& dc, QRect& r, const QColor& topLeft, const QColor& bottomRight, int width) {
  for (int i = 0; i < width; ++i) {
    dc.fillRect(QRect(r.left(), r.top(), r.width(), 1), topLeft);
    dc.fillRect(QRect(r.left(), r.top(), 1, r.height()), topLeft);
    dc.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    dc.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
    r.adjust(1, 1, -1, -1);
  }
}

bool ParentColor(const QWidget* control) {
  return !control->testAttribute(Qt::WA_SetPalette);
}

bool SameColorAsParent(const QWidget* control) {
  const QWidget* parent = control->parentWidget();
  return parent != nullptr &&
         parent->palette().window().color() == control->palette().window().color();
}

void DrawPanel(QFrame* panel, QPainter& dc) {
  TThemeServices& services = ThemeServices();
  QRect r = panel->rect();
  const bool bevel =
      (panel->frameShape() == QFrame::Panel || panel->frameShape() == QFrame::WinPanel) &&
      panel->frameShadow() != QFrame::Plain;
  if (bevel) {
    QColor light = panel->palette().color(QPalette::Light);
    QColor dark = panel->palette().color(QPalette::Dark);
    if (panel->frameShadow() == QFrame::Sunken) std::swap(light, dark);
    Frame3D(dc, r, light, dark, panel->lineWidth());
  }
  if (!ParentColor(panel) && !SameColorAsParent(panel)) {
    dc.fillRect(r, panel->palette().window());
  } else {
    const auto groupBox = Details(tbGroupBoxNormal);
    services.DrawParentBackground(panel, &dc, &groupBox, false, &r);
  }
  if (panel->frameShape() == QFrame::StyledPanel || panel->frameShape() == QFrame::Box) {
    services.DrawEdge(&dc, Details(trBandNormal), panel->rect(), EDGE_SUNKEN, BF_RECT);
  }
}

// Where the list takes a click on an item's check box: the style's indicator rectangle for the
// item as the list lays it out. The box is drawn there, so what is drawn is what is clicked.
QRect CheckIndicatorRect(QListWidget* box, QListWidgetItem* item, const QRect& itemRect) {
  QStyleOptionViewItem option;
  option.initFrom(box);
  option.rect = itemRect;
  option.font = box->font();
  option.fontMetrics = box->fontMetrics();
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.checkState = item->checkState();
  option.text = item->text();
  const QIcon icon = item->icon();
  if (!icon.isNull()) {
    option.features |= QStyleOptionViewItem::HasDecoration;
    option.icon = icon;
    const int small = box->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, box);
    option.decorationSize = box->iconSize().isValid() ? box->iconSize() : QSize(small, small);
  }
  return box->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, box);
}

void DrawCheckList(QListWidget* box, QPainter& dc, const QRect& update) {
  TThemeServices& services = ThemeServices();
  const int checkWidth = TThemeManager::CheckWidth();
  const int checkHeight = TThemeManager::CheckHeight();
  const bool rightToLeft = box->isRightToLeft();
  for (int index = 0; index < box->count(); ++index) {
    QListWidgetItem* item = box->item(index);
    QRect r = box->visualItemRect(item);
    if (!r.intersects(update)) continue;
    QRect check = CheckIndicatorRect(box, item, r);
    // Room for the check box: the column it stands in, at least the check width.
    if (rightToLeft) {
      r.setRight(check.isValid() ? std::min(check.left() - 1, r.right() - checkWidth)
                                 : r.right() - checkWidth);
    } else {
      r.setLeft(check.isValid() ? std::max(check.right() + 1, r.left() + checkWidth)
                                : r.left() + checkWidth);
    }
    if (!check.isValid()) check = CheckBoxRect(r, checkWidth, checkHeight, rightToLeft);
    dc.save();
    dc.setFont(box->font());
    QBrush brush = box->palette().base();
    QColor text = box->palette().color(QPalette::Text);
    if (item->isSelected()) {
      brush = box->palette().highlight();
      text = box->palette().color(QPalette::HighlightedText);
    }
    const bool enabled = box->isEnabled();
    TThemedButton element;
    switch (item->checkState()) {
      case Qt::Checked:
        element = enabled ? tbCheckBoxCheckedNormal : tbCheckBoxCheckedDisabled;
        break;
      case Qt::PartiallyChecked:
        element = enabled ? tbCheckBoxMixedNormal : tbCheckBoxMixedDisabled;
        break;
      default:
        element = enabled ? tbCheckBoxUncheckedNormal : tbCheckBoxUncheckedDisabled;
        break;
    }
    services.DrawElement(&dc, Details(element), check, &check);
    if (!enabled) text = box->palette().color(QPalette::Disabled, QPalette::Text);
    dc.fillRect(r, brush);
    dc.setPen(text);
    const QRect textRect = rightToLeft ? r.adjusted(0, 0, -2, 0) : r.adjusted(2, 0, 0, 0);
    dc.drawText(
        textRect,
        Qt::TextSingleLine | Qt::AlignVCenter | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft),
        item->text());
    if (box->currentItem() == item && box->hasFocus()) {
      QStyleOptionFocusRect option;
      option.initFrom(box);
      option.rect = r;
      box->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &dc, box);
    }
    dc.restore();
  }
}

// Runs the control's own handling of `event` now, ahead of what is painted over it.
void PassOn(QWidget* control, QEvent* event) {
  static_cast<QObject*>(control)->event(event);
}

}  // namespace

bool TThemeManager::WindowProc(TControlFamily family, QWidget* control, QEvent* event,
                               bool onViewport) {
  const QEvent::Type type = event->type();
  // A control added to or taken from a watched one: before anything else, themes on or off.
  if (type == QEvent::ChildPolished || type == QEvent::ChildRemoved) {
    // A child on its way out is no longer a widget; its own destruction lets it go.
    auto* widget = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
    if (widget != nullptr && !onViewport && HoldsControls(control)) {
      if (type == QEvent::ChildPolished) {
        if (!widget->isWindow()) {
          HandleControlChange(widget, true);
          if (!widget->children().isEmpty() && HoldsControls(widget)) CollectControls(widget);
        }
      } else {
        RemoveChildSubclassing(widget);
        HandleControlChange(widget, false);
      }
    }
  }
  if (HasListeners() && DoControlMessage(control, event)) return true;
  if (!Interesting(family, type)) return false;
  // A style sheet restyles a control beyond anything the themed drawing knows: the toolkit
  // paints it.
  if (control->style()->inherits("QStyleSheetStyle")) return false;
  TThemeServices& services = ThemeServices();
  if (family == cfPanel) {
    if (!((services.GetThemesEnabled() && ParentColor(control)) || SameColorAsParent(control))) {
      return false;
    }
  } else if (!services.GetThemesEnabled()) {
    return false;
  }

  switch (family) {
    case cfButtonControl: {
      auto* button = static_cast<QAbstractButton*>(control);
      const bool bitmapButton =
          qobject_cast<QPushButton*>(button) != nullptr && DrawnAsBitmapButton(button);
      if (type == QEvent::Enter || type == QEvent::Leave) {
        // Repaints the hot look; the event goes on, for status tips and the button's own
        // enter and leave handling.
        if (bitmapButton) button->update();
        return false;
      }
      if (!bitmapButton) return false;  // check and radio boxes and the rest draw themselves
      if (!OneElementShowsState(button->isEnabled(), button->isDown() || button->isChecked(),
                                button->underMouse(),
                                static_cast<QPushButton*>(button)->isDefault())) {
        return false;
      }
      QPainter dc(button);
      const auto normal = Details(tbPushButtonNormal);
      services.DrawParentBackground(button, &dc, &normal, true);
      DrawBitBtn(button, dc);
      return true;
    }
    case cfSpeedButton: {
      auto* button = static_cast<QToolButton*>(control);
      if (type == QEvent::Enter || type == QEvent::Leave) {
        if (!button->autoRaise() && button->isEnabled()) button->update();
        return false;
      }
      if (!DrawnAsBitmapButton(button) ||
          !OneElementShowsState(button->isEnabled(), button->isDown() || button->isChecked(),
                                button->underMouse(), false)) {
        return false;
      }
      QPainter dc(button);
      const TThemedButton state = SpeedButtonState(
          button->isEnabled(), button->isDown() || button->isChecked(), button->underMouse());
      DrawButton(button, state, button->hasFocus(), button->rect(), dc);
      return true;
    }
    case cfGroupBox: {
      auto* box = static_cast<QGroupBox*>(control);
      if (box->isCheckable()) return false;  // its check box is the toolkit's own
      QPainter dc(box);
      DrawGroupBox(box, dc);
      return true;
    }
    case cfPanel: {
      QPainter dc(control);
      DrawPanel(static_cast<QFrame*>(control), dc);
      return true;
    }
    case cfStatusBar: {
      {
        QPainter dc(control);
        services.DrawElement(&dc, Details(tsStatusRoot), control->rect());
      }
      return false;  // the bar paints its items on top
    }
    case cfTabSheet: {
      {
        QPainter dc(control);
        if (HasOption(toAlternateTabSheetDraw)) {
          services.DrawElement(&dc, Details(ttBody), control->rect());
        } else {
          services.DrawParentBackground(control, &dc, nullptr, false);
        }
      }
      return false;
    }
    case cfCheckListBox: {
      if (!onViewport) return false;
      auto* box = static_cast<QListWidget*>(control);
      if (box->count() == 0) return true;
      // A list whose items carry no check box is a plain list: the toolkit draws it.
      if (!box->item(0)->data(Qt::CheckStateRole).isValid()) return false;
      QPainter dc(box->viewport());
      DrawCheckList(box, dc, static_cast<QPaintEvent*>(event)->rect());
      return true;
    }
    case cfWinControl: {
      auto* frame = qobject_cast<QFrame*>(control);
      if (frame == nullptr) return false;
      if (qobject_cast<QScrollArea*>(control) != nullptr) {
        QPainter dc(control);
        services.DrawParentBackground(control, &dc, nullptr, false);
      }
      // Only a sunken frame gets a themed border; every other control paints as before, through
      // whatever else watches it.
      if (frame->frameShape() == QFrame::NoFrame || frame->frameShadow() != QFrame::Sunken) {
        return false;
      }
      PassOn(control, event);
      QPainter dc(control);
      services.PaintBorder(control, &dc, qobject_cast<QTableView*>(control) != nullptr);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tola::theme
