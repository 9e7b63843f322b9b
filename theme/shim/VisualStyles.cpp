// libtola_uxtheme.so: the visual-styles library of this system. Draws the theme classes' parts
// with the toolkit's current style, so themed controls look like the rest of the desktop. Exports
// the functions the theme support calls; the rest of the binding table stays empty.

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "theme/VisualStylesApi.h"

using namespace tola::theme;

namespace {

// One open theme: the window it was opened for and the class name. The window may go first (its
// handles stay open); the pointer then reads null and drawing falls back to the application's
// style.
struct ThemeHandle {
  QPointer<QWidget> window;
  std::u16string className;
};

// The handles open now, by id. A handle given out is an id, never an address, and ids are never
// reused: a closed, stale or foreign handle finds nothing and is refused, even after new themes
// are opened (an address could come back with the next allocation).
struct OpenHandles {
  std::mutex lock;
  uintptr_t lastId = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<const ThemeHandle>> live;
};

OpenHandles& Handles() {
  static OpenHandles handles;
  return handles;
}

// Shared, so a handle closed on another thread stays whole while a call draws with it.
std::shared_ptr<const ThemeHandle> Lookup(HTHEME theme) {
  OpenHandles& handles = Handles();
  std::lock_guard lock(handles.lock);
  const auto found = handles.live.find(reinterpret_cast<uintptr_t>(theme));
  return found != handles.live.end() ? found->second : nullptr;
}

std::atomic<uint32_t> appProperties{STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS |
                                    STAP_ALLOW_WEBCONTENT};

// Part and state numbers of the classes drawn here (the element tables' groups).
constexpr int kButtonPush = 1, kButtonRadio = 2, kButtonCheck = 3, kButtonGroupBox = 4;
constexpr int kTabPane = 9, kTabBody = 10;
constexpr int kToolBarButton = 1;
// No state number of any class comes near this; larger ones are clamped before any arithmetic.
constexpr int kMaxState = 64;
// Coordinates beyond a million pixels are clamped, so a width or height never overflows.
constexpr int64_t kCoordinateLimit = 1 << 20;

int32_t Coordinate(int32_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, -kCoordinateLimit, kCoordinateLimit));
}

QRect ToQRect(const TRect& rect) {
  const int32_t left = Coordinate(rect.left), top = Coordinate(rect.top);
  return QRect(left, top, Coordinate(rect.right) - left, Coordinate(rect.bottom) - top);
}

// `area` shrunk by `inset` on every side, as a theme rectangle (right and bottom outside).
TRect Inset(const QRect& area, int inset) {
  return {area.left() + inset, area.top() + inset, area.left() + area.width() - inset,
          area.top() + area.height() - inset};
}

// The part of `area` that can show on the painter's device, with a margin: a rectangle far larger
// than the device is cut down so a style never makes a buffer for pixels nobody sees, and the
// cut edges stay out of sight.
QRect Drawable(QPainter* dc, const QRect& area) {
  constexpr int kMargin = 64;
  const QPaintDevice* device = dc->device();
  bool invertible = false;
  const QTransform toLogical = dc->transform().inverted(&invertible);
  if (device == nullptr || !invertible) return area;
  const QRect visible = toLogical.mapRect(QRect(0, 0, device->width(), device->height()))
                            .adjusted(-kMargin, -kMargin, kMargin, kMargin);
  return visible.contains(area) ? area : area.intersected(visible);
}

// The widget being painted: the painter's device when it is one (the window a device context
// belongs to), else the window the theme was opened for; null when neither is there.
QWidget* PaintedWidget(QPainter* dc, const ThemeHandle* theme) {
  QPaintDevice* device = dc != nullptr ? dc->device() : nullptr;
  if (device != nullptr && device->devType() == QInternal::Widget) {
    return static_cast<QWidget*>(device);
  }
  return theme->window.data();
}

// Nothing is drawn without the toolkit's application object: there is no style to draw with.
bool HaveApplication() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QStyle* Style(QWidget* widget) {
  if (!HaveApplication()) return nullptr;
  return widget != nullptr ? widget->style() : QApplication::style();
}

QPalette Palette(QWidget* widget) {
  return widget != nullptr ? widget->palette() : QApplication::palette();
}

// The style option for a part's state: 1 normal, 2 hot, 3 pressed, 4 disabled, 5 defaulted (push
// buttons); radio and check boxes count four states per checked state. Face, frame and text take
// the painted widget's palette, so a caption drawn in that widget's colours stays readable.
void ApplyState(QStyleOption& option, QWidget* widget, const std::u16string& cls, int part,
                int state) {
  option.palette = Palette(widget);
  if (widget != nullptr) {
    option.direction = widget->layoutDirection();
    option.fontMetrics = widget->fontMetrics();
  }
  option.state = QStyle::State_Enabled;
  state = std::clamp(state, 0, kMaxState);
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
  // Styles that draw a bevel only for a raised button (the "Windows" style among them) need the
  // flag; a pressed button is sunken instead.
  option.state |= phase == 3 ? QStyle::State_Sunken : QStyle::State_Raised;
  if (phase == 4) {
    option.state &= ~QStyle::State_Enabled;
    option.palette.setCurrentColorGroup(QPalette::Disabled);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HTHEME OpenThemeData(QWidget* window, LPCWSTR classList) {
  if (classList == nullptr) return nullptr;
  auto handle = std::make_shared<const ThemeHandle>(ThemeHandle{window, classList});
  OpenHandles& handles = Handles();
  std::lock_guard lock(handles.lock);
  const uintptr_t id = ++handles.lastId;  // 64 bits: never wraps back to a used id
  handles.live.emplace(id, std::move(handle));
  return reinterpret_cast<HTHEME>(id);
}

__attribute__((visibility("default"))) HRESULT CloseThemeData(HTHEME theme) {
  OpenHandles& handles = Handles();
  std::lock_guard lock(handles.lock);
  return handles.live.erase(reinterpret_cast<uintptr_t>(theme)) != 0 ? S_OK : E_HANDLE;
}

__attribute__((visibility("default"))) HRESULT DrawThemeBackground(HTHEME theme, QPainter* dc,
                                                                   int part, int state,
                                                                   const TRect* rect,
                                                                   const TRect* clip) {
  const std::shared_ptr<const ThemeHandle> handle = Lookup(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr) return E_FAIL;
  QWidget* widget = PaintedWidget(dc, handle.get());
  QStyle* style = Style(widget);
  if (style == nullptr) return E_FAIL;
  dc->save();
  if (clip != nullptr) dc->setClipRect(ToQRect(*clip), Qt::IntersectClip);
  const std::u16string& cls = handle->className;
  const QRect area = Drawable(dc, ToQRect(*rect));
  if (cls == u"button" && part == kButtonPush) {
    QStyleOptionButton option;
    option.rect = area;
    ApplyState(option, widget, cls, part, state);
    if (state == 5) option.features |= QStyleOptionButton::DefaultButton;
    style->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, dc, widget);
  } else if (cls == u"button" && (part == kButtonRadio || part == kButtonCheck)) {
    QStyleOptionButton option;
    option.rect = area;
    ApplyState(option, widget, cls, part, state);
    style->drawPrimitive(
        part == kButtonRadio ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox,
        &option, dc, widget);
  } else if (cls == u"button" && part == kButtonGroupBox) {
    QStyleOptionFrame option;
    option.rect = area;
    ApplyState(option, widget, cls, part, state);
    option.lineWidth = 1;
    style->drawPrimitive(QStyle::PE_FrameGroupBox, &option, dc, widget);
  } else if (cls == u"toolbar" && part == kToolBarButton) {
    QStyleOption option;
    option.rect = area;
    ApplyState(option, widget, cls, part, state);
    option.state |= QStyle::State_AutoRaise;
    if (state == 2 || state == 3)
      style->drawPrimitive(QStyle::PE_PanelButtonTool, &option, dc, widget);
  } else if (cls == u"edit") {
    QStyleOptionFrame option;
    option.rect = area;
    ApplyState(option, widget, cls, part, state);
    option.lineWidth = 2;
    style->drawPrimitive(QStyle::PE_FrameLineEdit, &option, dc, widget);
  } else if (cls == u"tab" && (part == kTabPane || part == kTabBody)) {
    QStyleOptionTabWidgetFrame option;
    option.rect = area;
    option.palette = Palette(widget);
    option.state = QStyle::State_Enabled;
    if (part == kTabPane) {
      style->drawPrimitive(QStyle::PE_FrameTabWidget, &option, dc, widget);
    } else {
      dc->fillRect(option.rect, option.palette.window());
    }
  } else if (cls == u"status") {
    QStyleOption option;
    option.rect = area;
    option.palette = Palette(widget);
    option.state = QStyle::State_Enabled;
    style->drawPrimitive(QStyle::PE_PanelStatusBar, &option, dc, widget);
  } else {
    dc->fillRect(area, Palette(widget).window());
  }
  dc->restore();
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeText(HTHEME theme, QPainter* dc, int part,
                                                             int state, LPCWSTR text, int count,
                                                             uint32_t flags, uint32_t,
                                                             const TRect* rect) {
  const std::shared_ptr<const ThemeHandle> handle = Lookup(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr || text == nullptr) return E_FAIL;
  if (!HaveApplication()) return E_FAIL;
  const QString string = count < 0 ? QString::fromUtf16(text) : QString::fromUtf16(text, count);
  int alignment = Qt::AlignLeft | Qt::AlignTop;
  if (flags & 0x1) alignment = (alignment & ~Qt::AlignLeft) | Qt::AlignHCenter;  // DT_CENTER
  if (flags & 0x2) alignment = (alignment & ~Qt::AlignLeft) | Qt::AlignRight;    // DT_RIGHT
  if (flags & 0x4) alignment = (alignment & ~Qt::AlignTop) | Qt::AlignVCenter;   // DT_VCENTER
  const bool disabled = (handle->className == u"button" && part == kButtonGroupBox && state == 2) ||
                        (handle->className == u"button" && part == kButtonPush && state == 4);
  // The painted widget's own text colour, so the caption matches the face drawn for it.
  const QPalette palette = Palette(PaintedWidget(dc, handle.get()));
  dc->save();
  dc->setPen(palette.color(disabled ? QPalette::Disabled : palette.currentColorGroup(),
                           QPalette::WindowText));
  dc->drawText(ToQRect(*rect), alignment, string);
  dc->restore();
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT GetThemeBackgroundContentRect(
    HTHEME theme, QPainter* dc, int part, int, const TRect* bounds, TRect* content) {
  const std::shared_ptr<const ThemeHandle> handle = Lookup(theme);
  if (handle == nullptr || bounds == nullptr || content == nullptr) return E_FAIL;
  const QRect area = ToQRect(*bounds);
  int inset = 2;
  if (handle->className == u"button" && part == kButtonPush) {
    QStyle* style = Style(PaintedWidget(dc, handle.get()));
    if (style == nullptr) return E_FAIL;
    inset = style->pixelMetric(QStyle::PM_ButtonMargin) / 2 + 1;
  }
  *content = Inset(area, inset);
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeEdge(HTHEME theme, QPainter* dc, int, int,
                                                             const TRect* rect, uint32_t edge,
                                                             uint32_t, TRect* content) {
  const std::shared_ptr<const ThemeHandle> handle = Lookup(theme);
  if (handle == nullptr || dc == nullptr || rect == nullptr) return E_FAIL;
  QWidget* widget = PaintedWidget(dc, handle.get());
  QStyle* style = Style(widget);
  if (style == nullptr) return E_FAIL;
  const QRect area = ToQRect(*rect);
  QStyleOptionFrame option;
  option.rect = Drawable(dc, area);
  option.palette = Palette(widget);
  option.state = QStyle::State_Enabled | (edge == 10 ? QStyle::State_Sunken : QStyle::State_Raised);
  option.lineWidth = 2;
  style->drawPrimitive(QStyle::PE_Frame, &option, dc, widget);
  if (content != nullptr) *content = Inset(area, 2);
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DrawThemeIcon(HTHEME, QPainter*, int, int,
                                                             const TRect*, void*, int) {
  return E_NOTIMPL;  // the toolkit keeps no image lists of this kind
}

__attribute__((visibility("default"))) BOOL IsThemeBackgroundPartiallyTransparent(HTHEME theme,
                                                                                  int part, int) {
  const std::shared_ptr<const ThemeHandle> handle = Lookup(theme);
  // Buttons, boxes and group frames have rounded or open parts the parent shows through.
  return handle != nullptr && handle->className == u"button" && part >= kButtonPush &&
                 part <= kButtonGroupBox
             ? 1
             : 0;
}

__attribute__((visibility("default"))) COLORREF GetThemeSysColor(HTHEME, int colorIndex) {
  // The system colour indexes the toolkit's palette answers for; black without an application.
  if (!HaveApplication()) return 0;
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
  return HaveApplication() ? 1 : 0;
}

__attribute__((visibility("default"))) BOOL IsAppThemed() {
  return HaveApplication() ? 1 : 0;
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
  if (window == nullptr || dc == nullptr || !HaveApplication()) return E_FAIL;
  const QWidget* parent = window->parentWidget() ? window->parentWidget() : window;
  const QRect area = rect != nullptr ? ToQRect(*rect) : window->rect();
  dc->fillRect(area, parent->palette().brush(parent->backgroundRole()));
  return S_OK;
}

}  // extern "C"
