/**
 * @brief TLED: a small lamp control for applications, circular or square, lit or dark.
 *
 * Nothing in the system creates one; it is offered to applications that build their windows with
 * the same toolkit. Painting goes through an off-screen image owned by the control, so the lamp is
 * drawn whole and then copied in one step.
 */
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <functional>

class QPainter;

namespace tola {

enum TLEDShape { tlcircle = 0, tlsquare = 1 };

class TLED : public QWidget {
 public:
  /// A 16 by 16 lamp, dark, red when lit, maroon when dark, on the button-face colour.
  explicit TLED(QWidget* owner = nullptr);
  ~TLED() override;

  bool State() const { return state_; }
  QColor Active() const { return active_; }
  QColor InActive() const { return inActive_; }
  QColor Background() const { return background_; }
  TLEDShape LedShape() const { return shape_; }

  // Each setter stores a changed value and repaints; an unchanged value does nothing.
  void SetState(bool value);
  void SetActiveColor(const QColor& value);
  void SetInActiveColor(const QColor& value);
  void SetBackgroundColor(const QColor& value);
  void SetLEDShape(TLEDShape value);

  /// Called with the control on a click.
  std::function<void(TLED& sender)> OnClick;

  /// Draws the lamp at the control's size onto `canvas`.
  void DrawLED(QPainter& canvas);
  /// Calls OnClick when it is set.
  void Click();

  /// 16 by 16, the lamp's design size, which a layout keeps (the size policy is fixed).
  QSize sizeHint() const override;
  /// 8 by 8: the smallest size at which the lamp still reads as one.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Changed();

  bool state_ = false;
  QColor active_{255, 0, 0};
  QColor inActive_{128, 0, 0};
  QColor background_;
  TLEDShape shape_ = tlcircle;
  QImage bitmap_;
};

}  // namespace tola
