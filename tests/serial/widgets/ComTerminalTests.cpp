// The terminal window offscreen: typed keys reach the port, attributes paint, data from the
// port's own thread reaches the screen on the window's thread, and a real port's bytes render.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <atomic>
#include <iostream>
#include <string>

#include "platform/qt/MainThread.h"
#include "serial/Cport.h"
#include "serial/widgets/ComTerminal.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

const std::string kEsc = "\x1b";

// A terminal with a crisp font, so painted colours are exact.
void UseCrispFont(TComTerminal& terminal) {
  QFont font = TComTerminal::ComTerminalFont();
  font.setStyleStrategy(QFont::NoAntialias);
  font.setPointSize(12);
  terminal.SetTerminalFont(font);
}

// How many pixels of `rect` in `image` have exactly `rgb`.
int CountColour(const QImage& image, const QRect& rect, QRgb rgb) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      count += (image.pixel(x, y) & 0xFFFFFFU) == (rgb & 0xFFFFFFU);
  return count;
}

QRect Cell(const TComTerminal& terminal, int column, int row) {
  const QFontMetrics metrics(terminal.font());
  const int w = metrics.horizontalAdvance(QLatin1Char('W')), h = metrics.height();
  return {(column - 1) * w, (row - 1) * h, w, h};
}

class ComTerminalTest : public ::testing::Test {
 protected:
  void OpenPort(TSyncMethod method, TComEvents events) {
    port.SetPort(pty.SlavePath());
    port.SetSyncMethod(method);
    port.Events = events;
    port.Open();
  }
  test::Pty pty;
  TComPort port;
};

TEST_F(ComTerminalTest, KeysBecomeBytes) {
  OpenPort(smNone, TComEvents{});
  TComTerminal terminal;
  terminal.SetComPort(&port);
  terminal.show();
  QTest::keyClicks(&terminal, "hi");
  QTest::keyClick(&terminal, Qt::Key_Return);
  QTest::keyClick(&terminal, Qt::Key_Up);
  QTest::keyClick(&terminal, Qt::Key_Home);
  terminal.Buffer().WriteStr(kEsc + "[?1h");  // application cursor keys
  QTest::keyClick(&terminal, Qt::Key_Left);
  const std::string expected = "hi\r" + kEsc + "[A" + kEsc + "[H" + kEsc + "OD";
  EXPECT_EQ(pty.Receive(expected.size()), expected);
  EXPECT_EQ(terminal.Buffer().SaveToStream(), "");  // no local echo

  terminal.Buffer().LocalEcho = true;
  QTest::keyClicks(&terminal, "ok");
  EXPECT_EQ(pty.Receive(2), "ok");
  EXPECT_EQ(terminal.Buffer().SaveToStream(), "ok");

  port.Close();
  QTest::keyClicks(&terminal, "x");  // dropped silently
  EXPECT_EQ(terminal.Buffer().SaveToStream(), "ok");
}

TEST_F(ComTerminalTest, BoldAndInverseCellsPaint) {
  TComTerminal terminal;
  UseCrispFont(terminal);
  terminal.resize(600, 400);
  terminal.show();
  terminal.WriteStr(kEsc + "[1mB" + kEsc + "[0;7mI" + kEsc + "[0mN");
  const QImage image = terminal.viewport()->grab().toImage();
  const QRgb alt = terminal.AltColor().rgb(), white = 0xFFFFFF, black = 0x000000;
  const QRect bold = Cell(terminal, 1, 1), inverse = Cell(terminal, 2, 1);
  const QRect plain = Cell(terminal, 3, 1), blank = Cell(terminal, 4, 1);
  EXPECT_GT(CountColour(image, bold, alt), 0);
  EXPECT_EQ(CountColour(image, bold, white), 0);
  EXPECT_GT(CountColour(image, inverse, white), inverse.width() * inverse.height() / 2);
  EXPECT_GT(CountColour(image, plain, white), 0);
  EXPECT_EQ(CountColour(image, plain, alt), 0);
  EXPECT_EQ(CountColour(image, blank, black), blank.width() * blank.height());
}

// With smNone the port calls its links on its event thread; the screen still changes only on the
// window's thread.
TEST_F(ComTerminalTest, DataFromThePortThreadArrivesOnTheWindowThread) {
  OpenPort(smNone, TComEvents{evRxChar});
  TComTerminal terminal;
  std::atomic<int> offThread{0};
  terminal.Buffer().OnChar = [&](char) {
    if (QThread::currentThread() != qApp->thread()) ++offThread;
  };
  terminal.SetComPort(&port);
  pty.Send("hello\r\nworld");
  QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(terminal.Buffer().SaveToStream()),
                            QString("hello\r\nworld"), 30000);
  EXPECT_EQ(offThread.load(), 0);
  terminal.SetComPort(nullptr);
}

// A real port on a pseudo-terminal, dispatching through the window: what the device sends is on
// the screen. The picture is written for review.
TEST_F(ComTerminalTest, PortBytesRenderInTheTerminal) {
  TQtMainThreadDispatcher dispatcher;
  OpenPort(smWindowSync, TComEvents{evRxChar});
  TComTerminal terminal;
  UseCrispFont(terminal);
  terminal.SetColumns(40);
  terminal.SetRows(8);
  terminal.resize(terminal.sizeHint());
  terminal.SetComPort(&port);
  terminal.show();
  terminal.setFocus();
  const std::string text = kEsc + "[2J" + kEsc + "[1mSerial terminal" + kEsc + "[0m\r\n" +
                           "plain " + kEsc + "[7minverse" + kEsc + "[0m " + kEsc + "[4munderlined" +
                           kEsc + "[0m\r\n" + kEsc + "[4;3fat row 4, column 3";
  pty.Send(text);
  const std::string expected =
      "Serial terminal\r\nplain inverse underlined\r\n\r\n  at row 4, column 3";
  QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(terminal.Buffer().SaveToStream()),
                            QString::fromStdString(expected), 30000);
  const QImage image = terminal.grab().toImage();
  QDir().mkpath(TOLA_SCREENSHOT_DIR);
  const QString path = QString(TOLA_SCREENSHOT_DIR) + "/serial_terminal.png";
  ASSERT_TRUE(image.save(path));
  std::cout << "terminal screenshot: " << path.toStdString() << std::endl;
  RecordProperty("screenshot", path.toStdString());
  terminal.SetComPort(nullptr);
  port.Close();
}

// The scroll bars are worked out as if absent: sized to its cells the terminal shows none and every
// cell; a row short, the vertical bar takes room from the columns, so the horizontal one follows.
TEST_F(ComTerminalTest, ScrollBarsAppearOnlyWhenTheCellsDoNotFit) {
  TComTerminal terminal;
  terminal.show();
  ASSERT_TRUE(terminal.horizontalScrollBar()->isVisible());  // 400 x 250 holds no 80 x 24 cells
  terminal.resize(terminal.sizeHint());
  QApplication::processEvents();
  EXPECT_FALSE(terminal.horizontalScrollBar()->isVisible());
  EXPECT_FALSE(terminal.verticalScrollBar()->isVisible());
  const QRect last = Cell(terminal, 80, 24);
  EXPECT_TRUE(terminal.viewport()->rect().contains(last)) << last.right() << "," << last.bottom();

  const QFontMetrics metrics(terminal.font());
  terminal.resize(terminal.sizeHint() - QSize(0, metrics.height()));
  QApplication::processEvents();
  EXPECT_TRUE(terminal.verticalScrollBar()->isVisible());
  EXPECT_TRUE(terminal.horizontalScrollBar()->isVisible());
  EXPECT_GT(terminal.verticalScrollBar()->maximum(), 0);
  EXPECT_GT(terminal.horizontalScrollBar()->maximum(), 0);
}

// ScrollBars keeps the bars it leaves out away, however little room there is; BorderStyle takes
// the frame and its part of the size hint away.
TEST_F(ComTerminalTest, ScrollBarsAndBorderStyle) {
  TComTerminal terminal;
  EXPECT_EQ(terminal.ScrollBars(), ssBoth);
  EXPECT_EQ(terminal.BorderStyle(), bsSingle);
  terminal.show();
  const struct {
    TScrollStyle style;
    bool horizontal, vertical;
  } cases[] = {{ssNone, false, false},
               {ssHorizontal, true, false},
               {ssVertical, false, true},
               {ssBoth, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    terminal.SetScrollBars(c.style);
    QApplication::processEvents();
    EXPECT_EQ(terminal.horizontalScrollBar()->isVisible(), c.horizontal);
    EXPECT_EQ(terminal.verticalScrollBar()->isVisible(), c.vertical);
  }
  const QSize framed = terminal.sizeHint();
  const int frame = terminal.frameWidth();
  ASSERT_GT(frame, 0);
  terminal.SetBorderStyle(bsNone);
  EXPECT_EQ(terminal.frameWidth(), 0);
  EXPECT_EQ(terminal.sizeHint(), framed - QSize(2 * frame, 2 * frame));
  terminal.SetBorderStyle(bsSingle);
  EXPECT_EQ(terminal.sizeHint(), framed);
}

// A font given through QWidget::setFont is treated as SetTerminalFont treats it: a proportional
// face gives way to the default fixed-pitch one, the underline goes, and the cells take its size.
TEST_F(ComTerminalTest, SetFontTakesTheTerminalFontPath) {
  TComTerminal terminal;
  QFont proportional("DejaVu Sans", 20);
  proportional.setUnderline(true);
  terminal.setFont(proportional);
  EXPECT_FALSE(terminal.font().underline());
  EXPECT_EQ(terminal.font().family(), TComTerminal::ComTerminalFont().family());
  EXPECT_EQ(terminal.font().pointSize(), 20);
  const QFontMetrics metrics(terminal.font());
  EXPECT_EQ(terminal.sizeHint(),
            QSize(metrics.horizontalAdvance(QLatin1Char('W')) * 80 + 2 * terminal.frameWidth(),
                  metrics.height() * 24 + 2 * terminal.frameWidth()));
}

TEST_F(ComTerminalTest, DestroyedPortLeavesTheTerminal) {
  TComTerminal terminal;
  {
    TComPort shortLived;
    terminal.SetComPort(&shortLived);
  }
  EXPECT_EQ(terminal.ComPort(), nullptr);
  EXPECT_FALSE(terminal.Connected());
}

}  // namespace
}  // namespace tola
