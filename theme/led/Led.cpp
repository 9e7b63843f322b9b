#include "theme/led/Led.h"

#include <QMouseEvent>
#include <QPainter>

namespace tola {

namespace {
// The lamp's design size; both shapes fill it.
constexpr QSize kLampSize(16, 16);
// Below this the body and its highlight no longer read as a lamp.
constexpr QSize kMinimumLampSize(8, 8);
}  // namespace

TLED::TLED(QWidget* owner) : QWidget(owner), background_(palette().color(QPalette::Button)) {
  // A layout keeps the lamp at its design size instead of stretching the circle into an ellipse
  // (or giving it nothing); an application that wants another size sets the policy or the size.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  resize(kLampSize);
}

QSize TLED::sizeHint() const {
  return kLampSize;
}

QSize TLED::minimumSizeHint() const {
  return kMinimumLampSize;
}

TLED::~TLED() = default;

void TLED::Changed() {
  update();
}

void TLED::SetState(bool value) {
  if (value == state_) return;
  state_ = value;
  Changed();
}

void TLED::SetActiveColor(const QColor& value) {
  if (value == active_) return;
  active_ = value;
  Changed();
}

void TLED::SetInActiveColor(const QColor& value) {
  if (value == inActive_) return;
  inActive_ = value;
  Changed();
}

void TLED::SetBackgroundColor(const QColor& value) {
  if (value == background_) return;
  background_ = value;
  Changed();
}

void TLED::SetLEDShape(TLEDShape value) {
  if (value == shape_) return;
  shape_ = value;
  Changed();
}

void TLED::DrawLED(QPainter& canvas) {
  const int w = width();
  const int h = height();
  canvas.setPen(QPen(background_, 1, Qt::SolidLine));
  canvas.fillRect(QRect(0, 0, w, h), background_);
  canvas.setBrush(state_ ? active_ : inActive_);
  canvas.setPen(QPen(Qt::black, 1, Qt::SolidLine));
  // The outline lies inside (0, 0)-(W, H), its right and bottom edge one pixel in, as a
  // rectangle of that extent is drawn on the desktop the control comes from.
  const QRect body(0, 0, w - 1, h - 1);
  if (shape_ == tlcircle) {
    canvas.drawEllipse(body);
  } else {
    canvas.drawRect(body);
  }
  // Highlight (4W/16, 4H/16)-(7W/16, 7H/16), the far corner outside as for the body's rectangle:
  // 3 by 3 pixels on a 16 by 16 lamp.
  const QPoint topLeft(4 * w / 16, 4 * h / 16);
  const QPoint farCorner(7 * w / 16, 7 * h / 16);
  canvas.setPen(Qt::NoPen);
  canvas.fillRect(QRect(topLeft, QSize(farCorner.x() - topLeft.x(), farCorner.y() - topLeft.y())),
                  Qt::white);
  canvas.setBrush(Qt::NoBrush);
}

void TLED::paintEvent(QPaintEvent*) {
  if (bitmap_.size() != size()) bitmap_ = QImage(size(), QImage::Format_RGB32);
  {
    QPainter canvas(&bitmap_);
    DrawLED(canvas);
  }
  QPainter painter(this);
  painter.drawImage(QRect(QPoint(0, 0), size()), bitmap_);
}

void TLED::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Click();
}

void TLED::Click() {
  if (OnClick) OnClick(*this);
}

}  // namespace tola
