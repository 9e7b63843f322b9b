/**
 * @brief A terminal window for a serial port: the port's received bytes are interpreted by the
 * screen (TComTermBuffer) and painted as Columns x Rows character cells; typed keys go to the
 * port, and with LocalEcho onto the screen as well.
 *
 * The terminal follows its port through a TComLink. Received data reaches the screen on the
 * window's thread whatever thread the port dispatches on, so the port's threads never touch the
 * widget. The caret is drawn by the terminal itself (a block or an underline in the caret's cell
 * while the terminal has the focus).
 */
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <functional>
#include <memory>
#include <string>

#include "serial/ComLink.h"
#include "serial/ComTermBuffer.h"
#include "serial/widgets/WindowThreadGate.h"

namespace tola {

class TCustomComPort;

/// Which scroll bars the terminal has; a present bar shows while its range is not empty.
enum TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };
/// The terminal's frame: none, or the sunken edge.
enum TBorderStyle : uint8_t { bsNone, bsSingle };

class TCustomComTerminal : public QAbstractScrollArea, private TComTermView {
 public:
  explicit TCustomComTerminal(QWidget* parent = nullptr);
  ~TCustomComTerminal() override;

  /// The screen: cells, caret, attributes and the receive path.
  TComTermBuffer& Buffer() { return buffer_; }
  const TComTermBuffer& Buffer() const { return buffer_; }

  TCustomComPort* ComPort() const { return port_; }
  /// Moves the terminal's link to `port` (none: detached). @throws EComPort 18 from the port.
  void SetComPort(TCustomComPort* port);
  /// The port's Connected; false without a port.
  bool Connected() const;
  void SetConnected(bool value);

  int32_t Columns() const { return buffer_.Columns(); }
  /// Clamped to 2..256; a new value clears the screen.
  void SetColumns(int32_t value);
  int32_t Rows() const { return buffer_.Rows(); }
  /// Clamped to 2..100; a new value clears the screen.
  void SetRows(int32_t value);
  TTermEmulation Emulation() const { return buffer_.Emulation(); }
  void SetEmulation(TTermEmulation value) { buffer_.SetEmulation(value); }
  TTermCaret Caret() const { return caret_; }
  void SetCaret(TTermCaret value);
  /// The text colour of bold characters.
  QColor AltColor() const;
  void SetAltColor(const QColor& color);
  /// Background; characters put from now on take it.
  QColor Color() const;
  void SetColor(const QColor& color);
  /// A fixed-pitch font; a proportional one is replaced by the terminal's default face, and an
  /// underline is removed. QWidget::setFont takes the same path.
  void SetTerminalFont(const QFont& font) { setFont(font); }
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle value);
  TBorderStyle BorderStyle() const { return borderStyle_; }
  /// The frame adds to the size hint.
  void SetBorderStyle(TBorderStyle value);
  /// The control takes the Tab key instead of moving the focus.
  bool WantTab = false;
  /// Scroll while the thumb is dragged.
  bool SmoothScroll = false;

  void ClearScreen();
  void WriteStr(const std::string& text) { buffer_.WriteStr(text); }
  /// Offers fixed-pitch fonts, preset with the terminal's; takes the one chosen.
  void SelectFont();
  /// Opens the terminal setup dialog on this terminal.
  void ShowSetupDialog();

  /// Columns x Rows cells and the frame.
  QSize sizeHint() const override;

  /// The default font of every terminal: a fixed-pitch face, white, 9 points.
  static QFont ComTerminalFont();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void changeEvent(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  // TComTermView: what the screen asks of the window.
  bool CanSend() override;
  void Send(const std::string& bytes) override;
  void CellChanged(int32_t column, int32_t row) override;
  void Invalidate(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
  void Scrolled(int32_t rows) override;
  void Reset() override;
  void CaretMoved() override;

  void CalculateMetrics();
  void UpdateScrollRange();
  QRect CellRect(int32_t column, int32_t row) const;
  void PortDestroyed();

  TComTermBuffer buffer_;
  TComLink link_;
  TWindowThreadGate gate_{this};
  TCustomComPort* port_ = nullptr;
  TTermCaret caret_ = tcBlock;
  TScrollStyle scrollBars_ = ssBoth;
  TBorderStyle borderStyle_ = bsSingle;
  int cellWidth_ = 8;
  int cellHeight_ = 16;
  TTermPos lastCaret_;
};

/// The terminal as applications place it; the same object under its published name.
class TComTerminal : public TCustomComTerminal {
 public:
  using TCustomComTerminal::TCustomComTerminal;
};

}  // namespace tola
