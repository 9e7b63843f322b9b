/*
 * A scroll-area view of a terminal screen held in buffer_. Bytes received through the port link
 * are copied and handed to buffer_.RxBuf on the widget's thread, and typed keys go to
 * buffer_.KeyDown or SendChar. CellChanged, Invalidate, Scrolled, Reset and CaretMoved turn
 * 1-based cells into viewport pixels using the scroll bar offsets and repaint them. The cell size
 * comes from the font, which is kept fixed-pitch and not underlined, and the scroll ranges are
 * recomputed whenever the font, size, border or grid changes.
 */
#include "serial/widgets/ComTerminal.h"

#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <exception>

#include "serial/Cport.h"
#include "serial/widgets/Cporttrmset.h"

namespace tola {
namespace {

// Colours are kept as 0xRRGGBB; fromRgb ignores the top byte, so a stored value with no alpha
// still gives an opaque colour.
QColor ToColor(uint32_t rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb));
}
uint32_t FromColor(const QColor& color) {
  // The mask drops the alpha byte, so stored values stay within 0..0xFFFFFF.
  return color.rgb() & 0xFFFFFFU;
}

}  // namespace

QFont TCustomComTerminal::ComTerminalFont() {
  // The platform's fixed-pitch font at 9 points, whose family also replaces any proportional face.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(9);
  return font;
}

TCustomComTerminal::TCustomComTerminal(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setAutoFillBackground(false);
  buffer_.SetView(this);
  // White text on a black background by default.
  buffer_.FontColor = 0xFFFFFF;
  buffer_.Color = 0x000000;
  setFont(ComTerminalFont());
  CalculateMetrics();  // the default font may be the one the widget had, which changes nothing
  resize(400, 250);
  // The bytes are copied at once; the screen takes them on the window's thread.
  link_.OnRxBuf = [run = gate_.Runner(), this](TCustomComPort&, const uint8_t* bytes,
                                               int32_t count) {
    // Empty or negative counts are dropped before any copy.
    if (count <= 0) return;
    run([this,
         data = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count))] {
      buffer_.RxBuf(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    });
  };
  UpdateScrollRange();
}

TCustomComTerminal::~TCustomComTerminal() {
  gate_.Close();
  try {
    SetComPort(nullptr);
  } catch (...) {
  }
}

// --- Port ------------------------------------------------------------------------------------

void TCustomComTerminal::SetComPort(TCustomComPort* port) {
  if (port == port_) return;
  // Detaching from the old port stops both its destroy notice and its received data reaching this
  // terminal.
  if (port_ != nullptr) {
    port_->RemoveFreeNotification(this);
    port_->UnRegisterLink(&link_);
  }
  port_ = port;
  if (port_ != nullptr) {
    port_->FreeNotification(this, [this] { PortDestroyed(); });
    port_->RegisterLink(&link_);
  }
}

void TCustomComTerminal::PortDestroyed() {
  SetComPort(nullptr);
}

bool TCustomComTerminal::Connected() const {
  return port_ != nullptr && port_->Connected();
}

void TCustomComTerminal::SetConnected(bool value) {
  if (port_ != nullptr) port_->SetConnected(value);
}

bool TCustomComTerminal::CanSend() {
  // Sending is allowed only while a port is attached and open.
  return Connected();
}

void TCustomComTerminal::Send(const std::string& bytes) {
  // Keys arrive from the event loop, which must not see an exception.
  try {
    if (!bytes.empty()) port_->WriteStr(bytes);
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

// --- Properties ------------------------------------------------------------------------------

void TCustomComTerminal::SetColumns(int32_t value) {
  // The grid size decides the scroll ranges, so they are recomputed.
  buffer_.SetColumns(value);
  UpdateScrollRange();
}

void TCustomComTerminal::SetRows(int32_t value) {
  buffer_.SetRows(value);
  UpdateScrollRange();
}

void TCustomComTerminal::SetCaret(TTermCaret value) {
  caret_ = value;
  // Only the caret's look changes, so a repaint is enough.
  viewport()->update();
}

QColor TCustomComTerminal::AltColor() const {
  return ToColor(buffer_.AltColor);
}
void TCustomComTerminal::SetAltColor(const QColor& color) {
  buffer_.AltColor = FromColor(color);
}
QColor TCustomComTerminal::Color() const {
  return ToColor(buffer_.Color);
}

void TCustomComTerminal::SetColor(const QColor& color) {
  // The background colour fills every repaint, so the whole viewport is redrawn.
  buffer_.Color = FromColor(color);
  viewport()->update();
}

// Every font change, by SetTerminalFont, setFont or the parent's font: a proportional face gives
// way to the default one and an underline is removed (each of which comes back here once more),
// then the cells take the font's size.
void TCustomComTerminal::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() != QEvent::FontChange) return;
  QFont wanted = font();
  wanted.setUnderline(false);
  if (!QFontInfo(wanted).fixedPitch()) wanted.setFamily(ComTerminalFont().family());
  // Returning here matters: the nested FontChange computes the metrics for the final font, not for
  // the rejected one.
  if (wanted != font()) {
    setFont(wanted);
    return;
  }
  CalculateMetrics();
  updateGeometry();
  UpdateScrollRange();
  viewport()->update();
}

void TCustomComTerminal::SetScrollBars(TScrollStyle value) {
  if (value == scrollBars_) return;
  scrollBars_ = value;
  UpdateScrollRange();
}

void TCustomComTerminal::SetBorderStyle(TBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  // The frame width counts in sizeHint and in the viewport's size, so both are updated.
  setFrameStyle(value == bsSingle ? (QFrame::StyledPanel | QFrame::Sunken) : QFrame::NoFrame);
  updateGeometry();
  UpdateScrollRange();
}

void TCustomComTerminal::ClearScreen() {
  buffer_.ClearScreen();
}

void TCustomComTerminal::SelectFont() {
  bool ok = false;
  const QFont chosen =
      QFontDialog::getFont(&ok, font(), this, QString(), QFontDialog::MonospacedFonts);
  if (ok) SetTerminalFont(chosen);
}

void TCustomComTerminal::ShowSetupDialog() {
  EditComTerminal(*this);
}

// --- Drawing ---------------------------------------------------------------------------------

void TCustomComTerminal::CalculateMetrics() {
  const QFontMetrics metrics(font());
  // Each size is at least 1 pixel, so the divisions by the cell size in paintEvent and
  // UpdateScrollRange never divide by zero.
  cellHeight_ = std::max(1, metrics.height());
  // The advance of 'W' is the cell width; in a fixed-pitch font every character advances the same.
  cellWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('W')));
}

QSize TCustomComTerminal::sizeHint() const {
  // The grid plus the frame on both sides: 80 columns of 7 px with a 1 px frame give 562.
  return {cellWidth_ * buffer_.Columns() + 2 * frameWidth(),
          cellHeight_ * buffer_.Rows() + 2 * frameWidth()};
}

// The pixel rectangle of a buffer cell in the viewport.
QRect TCustomComTerminal::CellRect(int32_t column, int32_t row) const {
  // Buffer cells are 1-based and a scroll value is the first shown cell minus 1: with the vertical
  // bar at 5 and 14 px cells, row 6 is drawn at y 0.
  const int x = (column - 1 - horizontalScrollBar()->value()) * cellWidth_;
  const int y = (row - 1 - verticalScrollBar()->value()) * cellHeight_;
  return {x, y, cellWidth_, cellHeight_};
}

void TCustomComTerminal::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  // The background is filled first; cells with CharCode 0 are skipped and show it.
  painter.fillRect(event->rect(), Color());
  painter.setFont(font());
  const int originColumn = horizontalScrollBar()->value() + 1;
  const int originRow = verticalScrollBar()->value() + 1;
  const QRect clip = event->rect();
  // The dirty rectangle becomes 1-based view cells; right and bottom are capped at the last buffer
  // cell seen from the scroll origin (80 columns with originColumn 71 allow at most 10).
  const int left = clip.left() / cellWidth_ + 1;
  const int right = std::min(clip.right() / cellWidth_ + 1, buffer_.Columns() - originColumn + 1);
  const int top = clip.top() / cellHeight_ + 1;
  const int bottom = std::min(clip.bottom() / cellHeight_ + 1, buffer_.Rows() - originRow + 1);
  QFont underlined = font();
  underlined.setUnderline(true);
  for (int row = top; row <= bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      const TComTermChar cell = buffer_.GetChar(column + originColumn - 1, row + originRow - 1);
      if (cell.CharCode == 0) continue;
      // The pixels come from the view cell, while the buffer cell read above is offset by the
      // scroll origin.
      const QRect rect((column - 1) * cellWidth_, (row - 1) * cellHeight_, cellWidth_, cellHeight_);
      painter.fillRect(rect, ToColor(cell.FillColor));
      painter.setPen(ToColor(cell.TextColor));
      painter.setFont(cell.Underlined ? underlined : font());
      painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter,
                       QString(QChar::fromLatin1(static_cast<char>(cell.CharCode))));
    }
  }
  // The caret is drawn only while the widget has focus, which is why focus changes repaint.
  if (hasFocus() && caret_ != tcNone) {
    const TTermPos caret = buffer_.CaretPos();
    QRect rect = CellRect(caret.Column, caret.Row);
    if (caret_ == tcUnderline) {
      // An underline caret covers the bottom eighth of the cell, at least one pixel: a 16 px cell
      // gives 2 px.
      const int height = std::max(1, cellHeight_ / 8);
      rect.setTop(rect.bottom() - height + 1);
    }
    // XOR inverts the colours under the caret, so the character stays readable.
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.fillRect(rect, Qt::white);
  }
}

void TCustomComTerminal::CellChanged(int32_t column, int32_t row) {
  viewport()->update(CellRect(column, row));
}

void TCustomComTerminal::Invalidate(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // The union covers every cell between the two corners.
  const QRect first = CellRect(left, top), last = CellRect(right, bottom);
  viewport()->update(first.united(last));
}

void TCustomComTerminal::Scrolled(int32_t) {
  viewport()->update();
}

void TCustomComTerminal::Reset() {
  UpdateScrollRange();
  viewport()->update();
}

void TCustomComTerminal::CaretMoved() {
  // The old and the new cell of the caret are repainted.
  viewport()->update(CellRect(lastCaret_.Column, lastCaret_.Row));
  lastCaret_ = buffer_.CaretPos();
  viewport()->update(CellRect(lastCaret_.Column, lastCaret_.Row));
}

// --- Scrolling -------------------------------------------------------------------------------

// The bars are worked out as if absent first: a bar is needed when the cells do not fit the room
// left by the bars already needed, so a terminal sized to its cells shows none, and one bar can
// make the other needed.
void TCustomComTerminal::UpdateScrollRange() {
  const bool horizontal = scrollBars_ == ssHorizontal || scrollBars_ == ssBoth;
  const bool vertical = scrollBars_ == ssVertical || scrollBars_ == ssBoth;
  setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // maximumViewportSize is the room with no bars shown.
  const QSize room = maximumViewportSize();
  const int barHeight = horizontalScrollBar()->sizeHint().height();
  const int barWidth = verticalScrollBar()->sizeHint().width();
  int width = room.width(), height = room.height();
  bool hasHorizontal = false, hasVertical = false;
  // Two passes settle the case where one bar makes the other needed: a grid that fits in width
  // only until the vertical bar takes its width gains a horizontal bar in the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    hasHorizontal = horizontal && buffer_.Columns() * cellWidth_ > width;
    height = room.height() - (hasHorizontal ? barHeight : 0);
    hasVertical = vertical && buffer_.Rows() * cellHeight_ > height;
    width = room.width() - (hasVertical ? barWidth : 0);
  }
  // Whole visible cells, at least one each; the range lets the last page end at the last column or
  // row.
  const int columns = std::max(1, width / cellWidth_), rows = std::max(1, height / cellHeight_);
  horizontalScrollBar()->setRange(0, hasHorizontal ? std::max(0, buffer_.Columns() - columns) : 0);
  horizontalScrollBar()->setPageStep(columns);
  verticalScrollBar()->setRange(0, hasVertical ? std::max(0, buffer_.Rows() - rows) : 0);
  verticalScrollBar()->setPageStep(rows);
  // With SmoothScroll the view follows the thumb while it is dragged; without it the view moves
  // only on release.
  horizontalScrollBar()->setTracking(SmoothScroll);
  verticalScrollBar()->setTracking(SmoothScroll);
}

void TCustomComTerminal::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollRange();
}

void TCustomComTerminal::scrollContentsBy(int, int) {
  // Everything is repainted, because paintEvent works out every cell from the bars' values, and
  // the default pixel scroll is not used.
  viewport()->update();
}

// --- Keys and focus --------------------------------------------------------------------------

void TCustomComTerminal::keyPressEvent(QKeyEvent* event) {
  // Navigation keys go to the buffer as terminal keys before the text check, since they carry no
  // text.
  static const std::pair<int, TTermKey> kKeys[] = {{Qt::Key_Home, tkHome},
                                                   {Qt::Key_Left, tkLeft},
                                                   {Qt::Key_Up, tkUp},
                                                   {Qt::Key_Right, tkRight},
                                                   {Qt::Key_Down, tkDown}};
  for (const auto& [key, termKey] : kKeys) {
    if (event->key() == key) {
      buffer_.KeyDown(termKey);
      return;
    }
  }
  // Only Latin-1 text is sent; toLatin1 turns characters outside it into '?'.
  const QByteArray text = event->text().toLatin1();
  if (text.isEmpty()) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  // Without WantTab the Tab key moves the focus instead of being sent.
  if (event->key() == Qt::Key_Tab && !WantTab) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  // Each byte of the key's text goes to the buffer separately.
  for (char ch : text) buffer_.SendChar(ch);
}

bool TCustomComTerminal::focusNextPrevChild(bool next) {
  // With WantTab, Tab never moves the focus, so it reaches keyPressEvent.
  return WantTab ? false : QAbstractScrollArea::focusNextPrevChild(next);
}

void TCustomComTerminal::mousePressEvent(QMouseEvent* event) {
  // Clicking focuses the terminal, so typing and the caret follow.
  if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  QAbstractScrollArea::mousePressEvent(event);
}

void TCustomComTerminal::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // The repaint shows or hides the caret, which paintEvent draws only with focus.
  viewport()->update();
}

void TCustomComTerminal::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

}  // namespace tola
