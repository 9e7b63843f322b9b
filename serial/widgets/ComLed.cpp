/*
 * Draws a round LED and keeps its lit or unlit state in step with one port signal. A TComLink
 * registered with the port carries the handler of the chosen signal, and each handler goes through
 * gate_'s runner before calling SignalChange or RingDetect. The state is read from the port once
 * when the port is attached; after that only those handlers change it, or SetState when no port is
 * attached. A ring lights the LED, and a single-shot timer turns it off again.
 */
#include "serial/widgets/ComLed.h"

#include <QBitmap>
#include <QEvent>
#include <QPainter>
#include <algorithm>

#include "serial/Cport.h"

namespace tola {
namespace {

// The colour of each kind's light; the bulb is a warm white.
QColor KindColor(TLedKind kind) {
  // The kinds not listed, lkBulb and lkCustom, get the warm white; lkCustom never draws with it
  // because SelectLedBitmap skips that kind.
  switch (kind) {
    case lkRedLight:
      return QColor(255, 0, 0);
    case lkGreenLight:
      return QColor(0, 255, 0);
    case lkBlueLight:
      return QColor(0, 0, 255);
    case lkYellowLight:
      return QColor(255, 255, 0);
    case lkPurpleLight:
      return QColor(255, 0, 255);
    default:
      return QColor(255, 255, 192);
  }
}

// A picture with the transparent colour taken from its bottom-left pixel.
QPixmap Transparent(const QPixmap& picture) {
  // A null picture is returned unchanged, since it has no pixel to read.
  if (picture.isNull()) return picture;
  QPixmap result = picture;
  const QImage image = picture.toImage();
  // Every pixel of the bottom-left colour is masked out, not only the background around the
  // drawing, so that colour must not appear inside a custom picture.
  result.setMask(QBitmap::fromImage(
      image.createMaskFromColor(image.pixel(0, image.height() - 1), Qt::MaskInColor)));
  return result;
}

}  // namespace

QPixmap TComLed::LedGlyph(TLedKind kind, TLedState state) {
  // Drawn rather than loaded: a lit lamp in its colour, an unlit one darkened, on a background
  // colour that the bottom-left pixel makes transparent.
  QImage image(15, 15, QImage::Format_RGB32);
  // The background fills the corners; Transparent reads pixel (0,14), which the ellipse drawn from
  // (1,1) never reaches, so exactly this colour becomes transparent.
  image.fill(QColor(0, 128, 128));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  // darker(300) gives a third of the brightness for the unlit lamp.
  const QColor color = state == lsOn ? KindColor(kind) : KindColor(kind).darker(300);
  painter.setPen(QColor(64, 64, 64));
  painter.setBrush(color);
  painter.drawEllipse(1, 1, 12, 12);
  painter.end();
  return Transparent(QPixmap::fromImage(image));
}

TComLed::TComLed(QWidget* parent) : QWidget(parent) {
  resize(25, 25);
  ringTimer_.setInterval(1000);
  // Single-shot: RingDetect restarts the timer on each ring, so the LED goes off RingDuration ms
  // after the last ring.
  ringTimer_.setSingleShot(true);
  connect(&ringTimer_, &QTimer::timeout, this, [this] { SetStateInternal(lsOff); });
  // The constructor installs the handler of the default signal lsConn itself, because SetLedSignal
  // returns early when the signal does not change.
  link_.OnConn = [run = gate_.Runner(), this](TCustomComPort&, bool on) {
    run([this, on] { SignalChange(on); });
  };
  SelectLedBitmap(kind_);
}

TComLed::~TComLed() {
  gate_.Close();
  try {
    // Exceptions from leaving the port are swallowed, because a destructor must not let them out.
    SetComPort(nullptr);
  } catch (...) {
  }
}

void TComLed::SetComPort(TCustomComPort* port) {
  if (port == port_) return;
  // The old port is detached both ways: it sends no destroy notice and makes no more link calls to
  // this LED.
  if (port_ != nullptr) {
    port_->RemoveFreeNotification(this);
    port_->UnRegisterLink(&link_);
  }
  port_ = port;
  if (port_ == nullptr) {
    SetStateInternal(lsOff);
    return;
  }
  port_->FreeNotification(this, [this] { PortDestroyed(); });
  port_->RegisterLink(&link_);
  // A closed port gives off, even for line signals such as CTS.
  SetStateInternal(port_->Connected() && IsStateOn() ? lsOn : lsOff);
}

void TComLed::PortDestroyed() {
  SetComPort(nullptr);
}

void TComLed::SetLedSignal(TComLedSignal signal) {
  // Returning on an unchanged signal keeps the handler that is already installed.
  if (signal == signal_) return;
  signal_ = signal;
  // The handlers change while no port can call them.
  if (port_ != nullptr) port_->UnRegisterLink(&link_);
  // Rejoin registers the link again when the function exits, also when an exception leaves it;
  // noexcept(false) lets an exception from RegisterLink propagate instead of terminating.
  struct Rejoin {
    TCustomComPort* port;
    TComLink* link;
    ~Rejoin() noexcept(false) {
      if (port != nullptr) port->RegisterLink(link);
    }
  } rejoin{port_, &link_};
  // All handlers are cleared, so only the newly chosen signal drives the LED.
  link_.OnConn = nullptr;
  link_.OnCTSChange = nullptr;
  link_.OnDSRChange = nullptr;
  link_.OnRLSDChange = nullptr;
  link_.OnRing = nullptr;
  link_.OnTx = nullptr;
  link_.OnRx = nullptr;
  // One runner is shared by whichever handler is installed.
  const auto run = gate_.Runner();
  const TComSignalEvent change = [run, this](TCustomComPort&, bool on) {
    run([this, on] { SignalChange(on); });
  };
  switch (signal) {
    case lsConn:
      link_.OnConn = change;
      break;
    case lsCTS:
      link_.OnCTSChange = change;
      break;
    case lsDSR:
      link_.OnDSRChange = change;
      break;
    case lsRLSD:
      link_.OnRLSDChange = change;
      break;
    case lsRx:
      link_.OnRx = change;
      break;
    case lsTx:
      link_.OnTx = change;
      break;
    case lsRing:
      // A ring has no on/off level: each ring lights the LED and restarts the timer that turns it
      // off.
      link_.OnRing = [run, this](TCustomComPort&) { run([this] { RingDetect(); }); };
      break;
  }
}

bool TComLed::IsStateOn() const {
  if (port_ == nullptr) return false;
  try {
    // lsRing, lsRx and lsTx have no steady level to read, so they start as off.
    switch (signal_) {
      case lsConn:
        return port_->Connected();
      case lsCTS:
        return port_->Signals().Contains(csCTS);
      case lsDSR:
        return port_->Signals().Contains(csDSR);
      case lsRLSD:
        return port_->Signals().Contains(csRLSD);
      default:
        return false;
    }
  } catch (const EComPort&) {
    return false;  // the lines of an unplugged device read as off
  }
}

void TComLed::SetState(TLedState state) {
  // While a port is attached the state belongs to the port's signal, and a manual change is
  // refused with code 19 (kComLedState).
  if (port_ != nullptr) throw EComPort(kComLedState);
  SetStateInternal(state);
}

void TComLed::SetStateInternal(TLedState state) {
  state_ = state;
  // OnChange fires on every set, also when the state is unchanged.
  if (OnChange) OnChange(state);
  update();
}

void TComLed::SignalChange(bool on) {
  SetStateInternal(on ? lsOn : lsOff);
  repaint();  // shown at once, as the signal changes
}

void TComLed::RingDetect() {
  ringTimer_.start();
  SetStateInternal(lsOn);
}

void TComLed::SetKind(TLedKind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  SelectLedBitmap(kind);
  update();
}

void TComLed::SelectLedBitmap(TLedKind kind) {
  // lkCustom keeps the pictures given through SetGlyphOn and SetGlyphOff.
  if (kind == lkCustom) return;
  glyphs_[lsOn] = LedGlyph(kind, lsOn);
  glyphs_[lsOff] = LedGlyph(kind, lsOff);
}

void TComLed::SetGlyph(TLedState index, const QPixmap& glyph) {
  // Built-in kinds generate their pictures, so custom pictures are accepted only for lkCustom.
  if (kind_ != lkCustom) return;
  glyphs_[index] = Transparent(glyph);
  update();
}

void TComLed::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Changes of the enabled state repaint, because a disabled LED shows the off picture.
  if (event->type() == QEvent::EnabledChange) update();
}

void TComLed::paintEvent(QPaintEvent*) {
  // A built-in kind regenerates a missing picture before painting.
  if (kind_ != lkCustom && (glyphs_[lsOn].isNull() || glyphs_[lsOff].isNull()))
    SelectLedBitmap(kind_);
  // A disabled widget shows the off picture whatever its state.
  const QPixmap& glyph = glyphs_[isEnabled() && state_ == lsOn ? lsOn : lsOff];
  if (glyph.isNull()) return;
  QPainter painter(this);
  const QRect area = contentsRect();
  // The picture is centred in the contents (a 15 px glyph in a 25 px area sits at offset 5); a
  // picture larger than the area is pinned to the top-left corner instead.
  painter.drawPixmap(area.left() + std::max(0, (area.width() - glyph.width()) / 2),
                     area.top() + std::max(0, (area.height() - glyph.height()) / 2), glyph);
}

}  // namespace tola
