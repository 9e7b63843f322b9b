// libtola_uxtheme.so: the visual-styles library of this system. Draws the theme classes' parts
// with the toolkit's current style, so themed controls look like the rest of the desktop. Exports
// the functions the theme support calls; the rest of the binding table stays empty.

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <atomic>
#include <string>

#include "theme/VisualStylesApi.h"

using namespace tola::theme;

namespace {

// One open theme: the window it was opened for and the class name.
struct ThemeHandle {
  QWidget* window;
  std::u16string className;
};

std::atomic<uint32_t> appProperties{STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS |
                                    STAP_ALLOW_WEBCONTENT};

// Part and state numbers of the classes drawn here (the element tables' groups).
constexpr int kButtonPush = 1, kButtonRadio = 2, kButtonCheck = 3, kButtonGroupBox = 4;
constexpr int kTabPane = 9, kTabBody = 10;
constexpr int kToolBarButton = 1;

QRect ToQRect(const TRect& rect) {
  return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

QStyle* Style(const ThemeHandle* theme) {
  return theme && theme->window ? theme->window->style() : QApplication::style();
}

// The style option for a part's state: 1 normal, 2 hot, 3 pressed, 4 disabled, 5 defaulted (push
// buttons); radio and check boxes count four states per checked state.
void ApplyState(QStyleOption& option, const std::u16string& cls, int part, int state) {
  option.state = QStyle::State_Enabled;
  int phase = state;
  if (cls == u"button" && (part == kButtonRadio || part == kButtonCheck)) {
    const int checked = (state - 1) / 4;
    phase = (state - 1) % 4 + 1;
    option.state |= checked == 0   ? QStyle::State_Off
                    : checked == 1 ? QStyle::State_On
                                   : QStyle::State_NoChange;
  } else if (cls == u"button" && part == kButtonGroupBox) {
    phase = state == 2 ? 4 : 1;
  }
  if (phase == 2) option.state |= QStyle::State_MouseOver;
  if (phase == 3) option.state |= QStyle::State_Sunken;
  if (phase == 4) option.state &= ~QStyle::State_Enabled;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HTHEME OpenThemeData(QWidget* window, LPCWSTR classList) {
  if (classList == nullptr) return nullptr;
  return new ThemeHandle{window, std::u16string(classList)};
}

__attribute__((visibility("default"))) HRESULT CloseThemeData(HTHEME theme) {
  delete static_cast<ThemeHandle*>(theme);
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeBackground(HTHEME theme, QPainter* dc,
                                                                   int part, int state,
                                                                   const TRect* rect,
                                                                   const TRect* clip) {
  const auto* handle = static_cast<const ThemeHandle*>(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr) return E_FAIL;
  QStyle* style = Style(handle);
  dc->save();
  if (clip != nullptr) dc->setClipRect(ToQRect(*clip), Qt::IntersectClip);
  const std::u16string& cls = handle->className;
  QWidget* widget = handle->window;
  if (cls == u"button" && part == kButtonPush) {
    QStyleOptionButton option;
    option.rect = ToQRect(*rect);
    ApplyState(option, cls, part, state);
    if (state == 5) option.features |= QStyleOptionButton::DefaultButton;
    style->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, dc, widget);
  } else if (cls == u"button" && (part == kButtonRadio || part == kButtonCheck)) {
    QStyleOptionButton option;
    option.rect = ToQRect(*rect);
    ApplyState(option, cls, part, state);
    style->drawPrimitive(
        part == kButtonRadio ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox,
        &option, dc, widget);
  } else if (cls == u"button" && part == kButtonGroupBox) {
    QStyleOptionFrame option;
    option.rect = ToQRect(*rect);
    ApplyState(option, cls, part, state);
    option.lineWidth = 1;
    style->drawPrimitive(QStyle::PE_FrameGroupBox, &option, dc, widget);
  } else if (cls == u"toolbar" && part == kToolBarButton) {
    QStyleOption option;
    option.rect = ToQRect(*rect);
    ApplyState(option, cls, part, state);
    option.state |= QStyle::State_AutoRaise;
    if (state == 2 || state == 3)
      style->drawPrimitive(QStyle::PE_PanelButtonTool, &option, dc, widget);
  } else if (cls == u"edit") {
    QStyleOptionFrame option;
    option.rect = ToQRect(*rect);
    ApplyState(option, cls, part, state);
    option.lineWidth = 2;
    style->drawPrimitive(QStyle::PE_FrameLineEdit, &option, dc, widget);
  } else if (cls == u"tab" && (part == kTabPane || part == kTabBody)) {
    QStyleOptionTabWidgetFrame option;
    option.rect = ToQRect(*rect);
    option.state = QStyle::State_Enabled;
    if (part == kTabPane) {
      style->drawPrimitive(QStyle::PE_FrameTabWidget, &option, dc, widget);
    } else {
      dc->fillRect(option.rect, QApplication::palette().window());
    }
  } else if (cls == u"status") {
    QStyleOption option;
    option.rect = ToQRect(*rect);
    option.state = QStyle::State_Enabled;
    style->drawPrimitive(QStyle::PE_PanelStatusBar, &option, dc, widget);
  } else {
    dc->fillRect(ToQRect(*rect), QApplication::palette().window());
  }
  dc->restore();
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeText(HTHEME theme, QPainter* dc, int part,
                                                             int state, LPCWSTR text, int count,
                                                             uint32_t flags, uint32_t,
                                                             const TRect* rect) {
  const auto* handle = static_cast<const ThemeHandle*>(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr || text == nullptr) return E_FAIL;
  const QString string = count < 0 ? QString::fromUtf16(text) : QString::fromUtf16(text, count);
  int alignment = Qt::AlignLeft | Qt::AlignTop;
  if (flags & 0x1) alignment = (alignment & ~Qt::AlignLeft) | Qt::AlignHCenter;  // DT_CENTER
  if (flags & 0x2) alignment = (alignment & ~Qt::AlignLeft) | Qt::AlignRight;    // DT_RIGHT
  if (flags & 0x4) alignment = (alignment & ~Qt::AlignTop) | Qt::AlignVCenter;   // DT_VCENTER
  const bool disabled = (handle->className == u"button" && part == kButtonGroupBox && state == 2) ||
                        (handle->className == u"button" && part == kButtonPush && state == 4);
  dc->save();
  dc->setPen(QApplication::palette().color(disabled ? QPalette::Disabled : QPalette::Active,
                                           QPalette::WindowText));
  dc->drawText(ToQRect(*rect), alignment, string);
  dc->restore();
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT GetThemeBackgroundContentRect(
    HTHEME theme, QPainter*, int part, int, const TRect* bounds, TRect* content) {
  const auto* handle = static_cast<const ThemeHandle*>(theme);
  if (handle == nullptr || bounds == nullptr || content == nullptr) return E_FAIL;
  int inset = 2;
  if (handle->className == u"button" && part == kButtonPush) {
    inset = Style(handle)->pixelMetric(QStyle::PM_ButtonMargin) / 2 + 1;
  }
  *content = {bounds->left + inset, bounds->top + inset, bounds->right - inset,
              bounds->bottom - inset};
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeEdge(HTHEME theme, QPainter* dc, int, int,
                                                             const TRect* rect, uint32_t edge,
                                                             uint32_t, TRect* content) {
  const auto* handle = static_cast<const ThemeHandle*>(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr) return E_FAIL;
  QStyleOptionFrame option;
  option.rect = ToQRect(*rect);
  option.state = QStyle::State_Enabled | (edge == 10 ? QStyle::State_Sunken : QStyle::State_Raised);
  option.lineWidth = 2;
  Style(handle)->drawPrimitive(QStyle::PE_Frame, &option, dc, handle->window);
  if (content != nullptr)
    *content = {rect->left + 2, rect->top + 2, rect->right - 2, rect->bottom - 2};
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeIcon(HTHEME, QPainter*, int, int,
                                                             const TRect*, void*, int) {
  return E_NOTIMPL;  // the toolkit keeps no image lists of this kind
}

__attribute__((visibility("default"))) BOOL IsThemeBackgroundPartiallyTransparent(HTHEME theme,
                                                                                  int part, int) {
  const auto* handle = static_cast<const ThemeHandle*>(theme);
  // Buttons, boxes and group frames have rounded or open parts the parent shows through.
  return handle != nullptr && handle->className == u"button" && part >= kButtonPush &&
                 part <= kButtonGroupBox
             ? 1
             : 0;
}

__attribute__((visibility("default"))) COLORREF GetThemeSysColor(HTHEME, int colorIndex) {
  // The system colour indexes the toolkit's palette answers for.
  const QPalette palette = QApplication::palette();
  QColor color;
  switch (colorIndex) {
    case 15:  // button face
      color = palette.button().color();
      break;
    case 16:  // button shadow
      color = palette.mid().color();
      break;
    case 17:  // grey text
      color = palette.color(QPalette::Disabled, QPalette::WindowText);
      break;
    case 13:  // highlight
      color = palette.highlight().color();
      break;
    case 14:  // highlight text
      color = palette.highlightedText().color();
      break;
    case 20:  // button highlight
      color = palette.light().color();
      break;
    case 5:  // window
      color = palette.base().color();
      break;
    default:
      color = palette.windowText().color();
      break;
  }
  return static_cast<COLORREF>(color.red() | color.green() << 8 | color.blue() << 16);
}

__attribute__((visibility("default"))) BOOL IsThemeActive() {
  return QApplication::instance() != nullptr ? 1 : 0;
}

__attribute__((visibility("default"))) BOOL IsAppThemed() {
  return QApplication::instance() != nullptr ? 1 : 0;
}

__attribute__((visibility("default"))) HRESULT EnableThemeDialogTexture(QWidget* window, uint32_t) {
  return window != nullptr ? S_OK : E_FAIL;
}

__attribute__((visibility("default"))) uint32_t GetThemeAppProperties() {
  return appProperties.load();
}

__attribute__((visibility("default"))) void SetThemeAppProperties(uint32_t flags) {
  appProperties.store(flags & (STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT));
}

__attribute__((visibility("default"))) HRESULT DrawThemeParentBackground(QWidget* window,
                                                                         QPainter* dc,
                                                                         const TRect* rect) {
  if (window == nullptr || dc == nullptr) return E_FAIL;
  const QWidget* parent = window->parentWidget() ? window->parentWidget() : window;
  const QRect area = rect != nullptr ? ToQRect(*rect) : window->rect();
  dc->fillRect(area, parent->palette().brush(parent->backgroundRole()));
  return S_OK;
}

}  // extern "C"
