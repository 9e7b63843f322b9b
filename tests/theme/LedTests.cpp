/*
 * Tests the TLED lamp widget: the white highlight's size and position, the body colour by state,
 * its fixed 16-pixel size in a layout, no repaint when a setter gets its current value, and click
 * dispatch to OnClick. WhiteArea paints the lamp straight into an image through DrawLED. It
 * returns the bounding rectangle of pure-white pixels and counts them, so a count equal to the
 * area proves a solid block.
 */
#include "theme/led/Led.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

namespace tola {
namespace {

// The pixels the lamp draws white.
QRect WhiteArea(TLED& led, int* count) {
  QImage image(led.size(), QImage::Format_RGB32);
  {
    QPainter painter(&image);
    led.DrawLED(painter);
  }
  QRect area;
  *count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) == qRgb(255, 255, 255)) {
        area |= QRect(x, y, 1, 1);
        ++*count;
      }
    }
  }
  return area;
}

TEST(LedTest, TheHighlightSpansFourToSevenSixteenthsOfEachSideFarCornerOutside) {
  const struct {
    QSize size;
    QRect highlight;
  } cases[] = {{{16, 16}, QRect(QPoint(4, 4), QPoint(6, 6))},
               {{32, 16}, QRect(QPoint(8, 4), QPoint(13, 6))}};
  for (const auto& c : cases) {
    // Both shapes must give the same highlight.
    for (const TLEDShape shape : {tlcircle, tlsquare}) {
      TLED led;
      led.SetBackgroundColor(Qt::green);
      led.SetLEDShape(shape);
      led.resize(c.size);
      int count = 0;
      EXPECT_EQ(WhiteArea(led, &count), c.highlight);
      EXPECT_EQ(count, c.highlight.width() * c.highlight.height());  // a solid block
    }
  }
}

TEST(LedTest, BodyColourFollowsTheStateAndPaintingGoesThroughTheBitmap) {
  TLED led;
  EXPECT_EQ(led.size(), QSize(16, 16));
  EXPECT_FALSE(led.State());
  EXPECT_EQ(led.Active(), QColor(255, 0, 0));
  EXPECT_EQ(led.InActive(), QColor(128, 0, 0));
  led.SetBackgroundColor(Qt::green);
  // grab renders through the paint event. (10, 10) lies inside the body and shows the default
  // inactive colour, while the corner shows the background.
  EXPECT_EQ(led.grab().toImage().pixel(10, 10), qRgb(128, 0, 0));
  EXPECT_EQ(led.grab().toImage().pixel(0, 0), qRgb(0, 255, 0));  // outside the circle
  led.SetState(true);
  EXPECT_EQ(led.grab().toImage().pixel(10, 10), qRgb(255, 0, 0));
  led.SetLEDShape(tlsquare);
  // A square fills the corner with its black outline where the circle leaves background.
  EXPECT_EQ(led.grab().toImage().pixel(0, 0), qRgb(0, 0, 0));  // the square's outline
}

TEST(LedTest, LampsInALayoutKeepTheirSixteenPixels) {
  QWidget form;
  auto* row = new QHBoxLayout(&form);
  std::vector<TLED*> lamps;
  for (int i = 0; i < 9; ++i) {
    lamps.push_back(new TLED);
    // Odd lamps are squares, so both shapes are checked under the layout.
    lamps.back()->SetLEDShape(i % 2 == 0 ? tlcircle : tlsquare);
    row->addWidget(lamps.back());
  }
  // The form is far wider than nine lamps, so a lamp that grew with the layout would exceed 16
  // pixels.
  form.resize(400, 100);
  form.show();
  QApplication::processEvents();
  for (TLED* lamp : lamps) {
    EXPECT_EQ(lamp->sizeHint(), QSize(16, 16));
    EXPECT_EQ(lamp->size(), QSize(16, 16));
    EXPECT_FALSE(lamp->minimumSizeHint().isEmpty());
  }
  EXPECT_GE(form.minimumSizeHint().width(), 9 * 16);
}

class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(LedTest, AnUnchangedValueDoesNotRepaint) {
  TLED led;
  PaintCounter counter;
  led.installEventFilter(&counter);
  led.show();
  QApplication::processEvents();
  // Resets after the paint caused by showing the lamp.
  counter.paints = 0;
  // Each setter below receives the value the lamp already holds, so none of them may schedule a
  // paint.
  led.SetState(false);
  led.SetActiveColor(QColor(255, 0, 0));
  led.SetInActiveColor(QColor(128, 0, 0));
  led.SetLEDShape(tlcircle);
  led.SetBackgroundColor(led.Background());
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  // A real change must still repaint.
  led.SetState(true);
  QApplication::processEvents();
  EXPECT_GT(counter.paints, 0);
}

TEST(LedTest, AClickCallsOnClickWithTheControl) {
  TLED led;
  // Without a handler, Click must do nothing and not fail.
  led.Click();  // no handler: nothing
  TLED* clicked = nullptr;
  led.OnClick = [&](TLED& sender) { clicked = &sender; };
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // On release no buttons remain held, hence Qt::NoButton for the buttons argument.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&led, &press);
  QApplication::sendEvent(&led, &release);
  EXPECT_EQ(clicked, &led);
}

}  // namespace
}  // namespace tola
