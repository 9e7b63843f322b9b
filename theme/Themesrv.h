/**
 * @brief The theme services: whether visual styles are in force, one theme handle per element
 * kind opened on first use, the element values turned into element, part and state, and the
 * library's drawing calls.
 *
 * The services watch the application object for the desktop's theme, palette and style changes
 * (their window, a hidden top-level widget standing for the application window, is never shown
 * and so never hears of them) and pass each change on to their window as its theme-changed
 * notice; that notice, from the desktop or from the theme manager, re-evaluates the themes and
 * closes the handles. Every drawing
 * operation passes the details' part and state to the library; none checks GetThemesEnabled (the
 * callers do), and a call whose library entry is empty fails quietly.
 *
 * All of it runs on the window thread.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "theme/Tmschema.h"
#include "theme/VisualStylesApi.h"

class QPainter;

namespace tola::theme {

struct TThemedElementDetails {
  TThemedElement Element = teButton;
  int32_t Part = 0;
  int32_t State = 0;
  bool operator==(const TThemedElementDetails&) const = default;
};

/// The element, part and state of an element value.
TThemedElementDetails ElementDetails(TThemedElement element, uint8_t ordinal);

/// A colour as the toolkit keeps it: 0x00BBGGRR, or a system colour index with the high bit set.
using TColor = uint32_t;
inline constexpr TColor kSystemColorFlag = 0x80000000u;

/// What the programs carry in place of an application manifest asking for version 6 of the
/// common controls: this system's controls always meet it.
inline constexpr bool kCommonControlsVersion6 = true;

/// Edge kinds and flags of DrawEdge.
inline constexpr uint32_t EDGE_SUNKEN = 10;
inline constexpr uint32_t BF_RECT = 15;

class TThemeServices : public QObject {
 public:
  /// @param[in] window the window that stands for the application window: it gets the
  /// theme-changed notice of every desktop change, and themes are opened for it; null: none (the
  /// changes are then taken in directly)
  explicit TThemeServices(QWidget* window);
  ~TThemeServices() override;

  bool ThemesAvailable() const { return themesAvailable_; }
  bool ThemesInUse() const { return themesInUse_; }
  bool ControlsEnabled() const { return controlsEnabled_; }
  bool GetThemesEnabled() const { return themesAvailable_ && themesInUse_ && controlsEnabled_; }
  QWidget* ThemeWindow() const { return window_; }

  /// The element kind's handle, opened on first use while themes are in use; null otherwise.
  HTHEME GetTheme(TThemedElement element);
  void UnloadThemeData();
  void UpdateThemes();
  virtual void DoOnThemeChange();
  std::function<void(TThemeServices& sender)> OnThemeChange;

  template <ThemedElementValue T>
  static TThemedElementDetails GetElementDetails(T value) {
    return ElementDetails(TElementKindOf<T>::value, static_cast<uint8_t>(value));
  }

  TColor ColorToRGB(TColor color, const TThemedElementDetails* details);
  QRect ContentRect(QPainter* dc, const TThemedElementDetails& details, const QRect& bounds);
  void DrawEdge(QPainter* dc, const TThemedElementDetails& details, const QRect& rect,
                uint32_t edge, uint32_t flags, QRect* content = nullptr);
  void DrawElement(QPainter* dc, const TThemedElementDetails& details, const QRect& rect,
                   const QRect* clip = nullptr);
  void DrawIcon(QPainter* dc, const TThemedElementDetails& details, const QRect& rect, void* images,
                int index);
  void DrawParentBackground(QWidget* window, QPainter* dc, const TThemedElementDetails* details,
                            bool onlyIfTransparent, const QRect* bounds = nullptr);
  void DrawText(QPainter* dc, const TThemedElementDetails& details, const QString& text,
                const QRect& rect, uint32_t flags, uint32_t flags2);
  bool HasTransparentParts(const TThemedElementDetails& details);
  /// Paints the 2-pixel themed border of a sunken frame (the client edge); other controls get
  /// nothing. `eraseLowerRightCorner` fills the corner between two scroll bars first.
  void PaintBorder(QWidget* control, QPainter* dc, bool eraseLowerRightCorner);

  /// The handles opened so far (null where none is open), for tests.
  const std::array<HTHEME, kThemedElementCount>& ThemeHandles() const { return handles_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool IsDesktopChange(QObject* watched, QEvent* event) const;

  QPointer<QWidget> window_;
  bool hadWindow_ = false;
  QPointer<QObject> watched_;
  bool changePending_ = false;
  bool themesAvailable_ = false;
  bool themesInUse_ = false;
  bool controlsEnabled_ = false;
  std::array<HTHEME, kThemedElementCount> handles_{};
};

/// The process's theme services, made over a hidden application window on first use; freed by
/// FreeThemeServices (before the application object goes) or at process end.
TThemeServices& ThemeServices();
void FreeThemeServices();

/// Rectangles between the toolkit's form and the library's.
TRect ToThemeRect(const QRect& rect);
QRect FromThemeRect(const TRect& rect);

}  // namespace tola::theme
