/*
 * Turns element values into element, part and state, converts rectangles between the toolkit's
 * form and the library's right/bottom-exclusive one, and runs the theme services. An event filter,
 * on the application object where there is one, gathers the desktop's theme, palette and style
 * changes into one queued call. That call sends the window a theme-changed event, which the same
 * filter catches to close the handles, re-read whether themes and themed controls are in use, and
 * call OnThemeChange. GetTheme opens one handle per element kind on first use. Each drawing call
 * converts its rectangles, takes the element's handle and hands part and state to the library
 * entry.
 */
#include "theme/Themesrv.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include "theme/Uxtheme.h"

namespace tola::theme {

// Ordinals 0 and 1 give part 0 with state 1 or 2. Any other ordinal is walked through the kind's
// group sizes, subtracting each group until the position fits. For button, ordinal 16 gives
// position 14; minus 5 is 9, minus 8 is 1, which is under 12, so the result is part 3, state 2.
TThemedElementDetails ElementDetails(TThemedElement element, uint8_t ordinal) {
  if (ordinal < 2) return {element, 0, ordinal + 1};
  const TElementGroups& groups = kElementGroups[element];
  int position = ordinal - 2;
  for (int part = 0; part < groups.count; ++part) {
    if (position < groups.sizes[part]) return {element, part + 1, position + 1};
    position -= groups.sizes[part];
  }
  // The button groups total 28, so button ordinals 30 and above land here. State 0 sets them apart
  // from the general values, whose states are 1 and 2.
  return {element, 0, 0};  // past the last group: not a value of this kind
}

// The library's right and bottom lie one past the last pixel, so they come from width and height
// rather than from QRect::right(). For example, QRect(10, 20, 30 × 40) gives left 10, top 20,
// right 40, bottom 60.
TRect ToThemeRect(const QRect& rect) {
  return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

// This inverts ToThemeRect: left 10 and right 40 give width 30 again, so a round trip keeps the
// rectangle.
QRect FromThemeRect(const TRect& rect) {
  return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// hadWindow_ is kept apart from window_, a guarded pointer that turns null when the widget is
// deleted. This lets UnloadThemeData tell a window that is gone from never having had one.
// UpdateThemes runs after InitThemeLibrary because it reads the library's entries.
TThemeServices::TThemeServices(QWidget* window) : window_(window), hadWindow_(window != nullptr) {
  // The application object sees every event, the desktop's theme, palette and style changes
  // included; the window alone never gets them while it is hidden.
  watched_ = QCoreApplication::instance();
  // Without an application object the window's own events are filtered instead; with neither, no
  // filter is installed.
  if (watched_ == nullptr) watched_ = window_.data();
  if (watched_) watched_->installEventFilter(this);
  themesAvailable_ = InitThemeLibrary();
  UpdateThemes();
}

// Handles are closed before the library is freed, since closing goes through the library's
// entries. watched_ is guarded, so a filter target that is already deleted is skipped.
TThemeServices::~TThemeServices() {
  if (watched_) watched_->removeEventFilter(this);
  UnloadThemeData();
  FreeThemeLibrary();
}

// Events sent with sendEvent are not spontaneous. So a theme change on a window counts only when
// it comes from the system, never when it is the notice that the queued call below sends.
bool TThemeServices::IsDesktopChange(QObject* watched, QEvent* event) const {
  switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
      return watched == QCoreApplication::instance();
    case QEvent::StyleChange:
      // The application's style changed: every widget hears it, the hidden window included.
      return watched == QCoreApplication::instance() || (window_ && watched == window_);
    case QEvent::ThemeChange:
      // The desktop's change arrives at each shown window; the manager's own notices are sent.
      return watched == QCoreApplication::instance() ||
             (event->spontaneous() && watched->isWidgetType() &&
              static_cast<QWidget*>(watched)->isWindow());
    default:
      return false;
  }
}

bool TThemeServices::eventFilter(QObject* watched, QEvent* event) {
  // The window's own theme-changed event is handled at once, whoever sends it. With the filter on
  // the application object, this runs before the window sees the event.
  if (window_ && watched == window_ && event->type() == QEvent::ThemeChange) {
    UpdateThemes();
    DoOnThemeChange();
  } else if (!changePending_ && IsDesktopChange(watched, event)) {
    // One change reaches many objects: it is taken in once, as the application window's own
    // theme-changed notice, after the toolkit has finished spreading it.
    changePending_ = true;
    // The call runs once control is back in the event loop, and until then changePending_ lets
    // every further matching event fall through. For example, a palette change on the application
    // object followed by theme changes on three shown windows gives one call.
    QMetaObject::invokeMethod(
        this,
        [this] {
          // The flag is cleared before sending, so a change that arrives during the handling
          // schedules a new call instead of being lost.
          changePending_ = false;
          if (window_) {
            QEvent change(QEvent::ThemeChange);
            // sendEvent delivers at once through this filter, which takes the first branch above
            // with watched equal to window_.
            QCoreApplication::sendEvent(window_, &change);
          } else {
            UpdateThemes();
            DoOnThemeChange();
          }
        },
        Qt::QueuedConnection);
  }
  return false;  // every object handles every event as before
}

// Handles opened under the previous theme are closed first, and GetTheme reopens them lazily.
// controlsEnabled_ stays false when themes are not in use or the library has no
// GetThemeAppProperties entry.
void TThemeServices::UpdateThemes() {
  if (themesInUse_) UnloadThemeData();
  themesInUse_ = UseThemes() && kCommonControlsVersion6;
  const TThemeEntries& entries = ThemeEntries();
  controlsEnabled_ = themesInUse_ && entries.GetThemeAppProperties &&
                     (entries.GetThemeAppProperties() & STAP_ALLOW_CONTROLS) != 0;
}

void TThemeServices::DoOnThemeChange() {
  if (OnThemeChange) OnThemeChange(*this);
}

// A null handle is retried on every call, so a failed open is attempted again. While themes are
// not in use nothing is opened. Handles are opened for window_, which is null when there is none.
HTHEME TThemeServices::GetTheme(TThemedElement element) {
  const TThemeEntries& entries = ThemeEntries();
  if (themesInUse_ && handles_[element] == nullptr && entries.OpenThemeData) {
    handles_[element] = entries.OpenThemeData(window_, kThemeClassNames[element]);
  }
  return handles_[element];
}

void TThemeServices::UnloadThemeData() {
  // A window that is gone keeps its handles: they belong to it.
  if (hadWindow_ && !window_) return;
  const TThemeEntries& entries = ThemeEntries();
  // Every slot is reset to null even without a CloseThemeData entry, so GetTheme opens afresh.
  for (HTHEME& handle : handles_) {
    if (handle != nullptr && entries.CloseThemeData) entries.CloseThemeData(handle);
    handle = nullptr;
  }
}

TColor TThemeServices::ColorToRGB(TColor color, const TThemedElementDetails* details) {
  const TThemeEntries& entries = ThemeEntries();
  // Only a colour with kSystemColorFlag set is looked up. 0x00FF0000 comes back unchanged, while
  // 0x80000005 with details asks the element's theme for index 5. Without details or the entry, a
  // system colour also comes back unchanged.
  if ((color & kSystemColorFlag) == 0 || details == nullptr || !entries.GetThemeSysColor) {
    return color;
  }
  return entries.GetThemeSysColor(GetTheme(details->Element),
                                  static_cast<int>(color & ~kSystemColorFlag));
}

QRect TThemeServices::ContentRect(QPainter* dc, const TThemedElementDetails& details,
                                  const QRect& bounds) {
  const TThemeEntries& entries = ThemeEntries();
  const TRect in = ToThemeRect(bounds);
  // out starts as bounds, so without the library entry the result is bounds itself.
  TRect out = in;
  if (entries.GetThemeBackgroundContentRect) {
    entries.GetThemeBackgroundContentRect(GetTheme(details.Element), dc, details.Part,
                                          details.State, &in, &out);
  }
  return FromThemeRect(out);
}

void TThemeServices::DrawEdge(QPainter* dc, const TThemedElementDetails& details, const QRect& rect,
                              uint32_t edge, uint32_t flags, QRect* content) {
  const TThemeEntries& entries = ThemeEntries();
  if (!entries.DrawThemeEdge) return;
  const TRect r = ToThemeRect(rect);
  // inner starts as the drawn rectangle, so content gets that back if the library leaves inner
  // alone. The library gets a content pointer only when the caller asks for one.
  TRect inner = r;
  entries.DrawThemeEdge(GetTheme(details.Element), dc, details.Part, details.State, &r, edge, flags,
                        content ? &inner : nullptr);
  if (content) *content = FromThemeRect(inner);
}

void TThemeServices::DrawElement(QPainter* dc, const TThemedElementDetails& details,
                                 const QRect& rect, const QRect* clip) {
  const TThemeEntries& entries = ThemeEntries();
  if (!entries.DrawThemeBackground) return;
  const TRect r = ToThemeRect(rect);
  const TRect c = clip ? ToThemeRect(*clip) : TRect{};
  entries.DrawThemeBackground(GetTheme(details.Element), dc, details.Part, details.State, &r,
                              clip ? &c : nullptr);
}

void TThemeServices::DrawIcon(QPainter* dc, const TThemedElementDetails& details, const QRect& rect,
                              void* images, int index) {
  const TThemeEntries& entries = ThemeEntries();
  if (!entries.DrawThemeIcon) return;
  const TRect r = ToThemeRect(rect);
  entries.DrawThemeIcon(GetTheme(details.Element), dc, details.Part, details.State, &r, images,
                        index);
}

void TThemeServices::DrawParentBackground(QWidget* window, QPainter* dc,
                                          const TThemedElementDetails* details,
                                          bool onlyIfTransparent, const QRect* bounds) {
  const TThemeEntries& entries = ThemeEntries();
  // Only the transparency test needs details. With null details, or with onlyIfTransparent false,
  // the parent background is drawn whenever the entry exists.
  if (onlyIfTransparent && details != nullptr && !HasTransparentParts(*details)) return;
  if (!entries.DrawThemeParentBackground) return;
  const TRect b = bounds ? ToThemeRect(*bounds) : TRect{};
  entries.DrawThemeParentBackground(window, dc, bounds ? &b : nullptr);
}

void TThemeServices::DrawText(QPainter* dc, const TThemedElementDetails& details,
                              const QString& text, const QRect& rect, uint32_t flags,
                              uint32_t flags2) {
  const TThemeEntries& entries = ThemeEntries();
  if (!entries.DrawThemeText) return;
  const TRect r = ToThemeRect(rect);
  // text.size() counts UTF-16 code units, matching the buffer that utf16() gives.
  entries.DrawThemeText(GetTheme(details.Element), dc, details.Part, details.State,
                        reinterpret_cast<LPCWSTR>(text.utf16()), static_cast<int>(text.size()),
                        flags, flags2, &r);
}

bool TThemeServices::HasTransparentParts(const TThemedElementDetails& details) {
  const TThemeEntries& entries = ThemeEntries();
  // Returns false when the entry is missing, which makes DrawParentBackground skip a call that has
  // onlyIfTransparent and details.
  return entries.IsThemeBackgroundPartiallyTransparent &&
         entries.IsThemeBackgroundPartiallyTransparent(GetTheme(details.Element), details.Part,
                                                       details.State) != 0;
}

void TThemeServices::PaintBorder(QWidget* control, QPainter* dc, bool eraseLowerRightCorner) {
  const auto* frame = qobject_cast<const QFrame*>(control);
  if (frame == nullptr || dc == nullptr || frame->frameShape() == QFrame::NoFrame ||
      frame->frameShadow() != QFrame::Sunken) {
    return;  // no client edge
  }
  const QRect r(QPoint(0, 0), control->size());
  dc->save();
  if (eraseLowerRightCorner) {
    const int scroll = control->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Take a 100 × 50 control with a 16-pixel scroll bar extent. inner is QRect(2, 2, 96 × 46),
    // whose right and bottom are 97 and 47, so the corner filled is QRect(82, 32, 16 × 16), ending
    // on those same pixels.
    const QRect inner = r.adjusted(2, 2, -2, -2);
    dc->fillRect(QRect(inner.right() - scroll + 1, inner.bottom() - scroll + 1, scroll, scroll),
                 control->palette().button());
  }
  // The clip keeps only the 2-pixel ring between the control's outline and the rectangle inset by
  // 2. The edit background drawn over the whole control therefore shows only as a border, and
  // restore removes the clip again.
  QRegion band(r);
  band -= QRegion(r.adjusted(2, 2, -2, -2));
  dc->setClipRegion(band);
  DrawElement(dc, GetElementDetails(teEditTextNormal), r);
  dc->restore();
}

namespace {

// The services belong to the hidden application window (a child object of it), so they go
// with it.
struct ProcessServices {
  // As the QObject parent of the services, this widget deletes them when it is deleted.
  std::unique_ptr<QWidget> applicationWindow;
  // This pointer turns null once the services are deleted, which makes ThemeServices build new
  // ones.
  QPointer<TThemeServices> services;

  ~ProcessServices() {
    // Widgets cannot outlive the application object: left to the process's end when it is gone.
    if (QCoreApplication::instance() == nullptr) (void)applicationWindow.release();
  }
};

ProcessServices& Process() {
  static ProcessServices process;
  return process;
}

}  // namespace

TThemeServices& ThemeServices() {
  ProcessServices& process = Process();
  // This holds on the first call and after FreeThemeServices; the assignment deletes any old
  // window.
  if (!process.services) {
    process.applicationWindow = std::make_unique<QWidget>();
    process.applicationWindow->setObjectName("ThemeApplicationWindow");
    auto services = std::make_unique<TThemeServices>(process.applicationWindow.get());
    // The services are parented only after construction, so their constructor already knows the
    // window. From here on, deleting the window takes the services with it.
    services->setParent(process.applicationWindow.get());
    process.services = services.release();  // the window owns it now
  }
  return *process.services;
}

void FreeThemeServices() {
  // Deleting the window deletes its child services, whose destructor closes the handles and frees
  // the library. The guarded pointer then reads null, so the next ThemeServices call starts over.
  Process().applicationWindow.reset();
}

}  // namespace tola::theme
