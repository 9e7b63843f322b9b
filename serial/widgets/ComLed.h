/**
 * @brief A small light that shows one signal of a port: connection, CTS, DSR, carrier, ring,
 * receive or transmit activity.
 *
 * The LED follows its port through a TComLink; the port's calls reach the LED on its own thread.
 * A ring lights it for RingDuration milliseconds. With a port the state follows the port only
 * (setting it raises EComPort 19); an LED given a port that is closed is off.
 */
#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "serial/ComLink.h"
#include "serial/widgets/WindowThreadGate.h"

namespace tola {

class TCustomComPort;

enum TComLedSignal : uint8_t { lsConn, lsCTS, lsDSR, lsRLSD, lsRing, lsRx, lsTx };
enum TLedKind : uint8_t {
  lkRedLight,
  lkGreenLight,
  lkBlueLight,
  lkYellowLight,
  lkPurpleLight,
  lkBulb,
  lkCustom
};
enum TLedState : uint8_t { lsOff, lsOn };

class TComLed : public QWidget {
 public:
  explicit TComLed(QWidget* parent = nullptr);
  ~TComLed() override;

  TCustomComPort* ComPort() const { return port_; }
  /// Moves the LED's link to `port`; the state then follows the port (off for a closed one).
  void SetComPort(TCustomComPort* port);
  TComLedSignal LedSignal() const { return signal_; }
  void SetLedSignal(TComLedSignal signal);
  TLedKind Kind() const { return kind_; }
  void SetKind(TLedKind kind);
  TLedState State() const { return state_; }
  /// @throws EComPort 19 while a port is assigned.
  void SetState(TLedState state);
  int RingDuration() const { return ringTimer_.interval(); }
  void SetRingDuration(int milliseconds) { ringTimer_.setInterval(milliseconds); }
  /// The pictures of lkCustom (ignored for the other kinds); the bottom-left pixel's colour is
  /// transparent.
  QPixmap GlyphOn() const { return glyphs_[lsOn]; }
  QPixmap GlyphOff() const { return glyphs_[lsOff]; }
  void SetGlyphOn(const QPixmap& glyph) { SetGlyph(lsOn, glyph); }
  void SetGlyphOff(const QPixmap& glyph) { SetGlyph(lsOff, glyph); }

  std::function<void(TLedState state)> OnChange;

  /// The 15 x 15 picture of a kind's state ("LEDREDON", "LEDREDOFF", ...).
  static QPixmap LedGlyph(TLedKind kind, TLedState state);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  QSize sizeHint() const override { return {25, 25}; }

 private:
  void SetStateInternal(TLedState state);
  bool IsStateOn() const;
  void SignalChange(bool on);
  void RingDetect();
  void SelectLedBitmap(TLedKind kind);
  void SetGlyph(TLedState index, const QPixmap& glyph);
  void PortDestroyed();

  TComLink link_;
  TWindowThreadGate gate_{this};
  TCustomComPort* port_ = nullptr;
  TComLedSignal signal_ = lsConn;
  TLedKind kind_ = lkRedLight;
  TLedState state_ = lsOff;
  QPixmap glyphs_[2];
  QTimer ringTimer_;
};

}  // namespace tola
