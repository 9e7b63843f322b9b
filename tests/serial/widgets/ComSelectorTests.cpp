// The setting pickers and the signal LED offscreen: what they show of a port, what reaches the
// port, and the LED's answers to the port's signals.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRadioButton>
#include <QTest>
#include <memory>
#include <thread>

#include "serial/Cport.h"
#include "serial/widgets/ComComboBox.h"
#include "serial/widgets/ComLed.h"
#include "serial/widgets/ComRadioGroup.h"

namespace tola {
namespace {

// A port whose link signals a test can raise, as its event thread would.
// The user picks an item.
void Pick(TComComboBox& box, const char* text) {
  box.setCurrentIndex(box.findText(text));
  emit box.activated(box.currentIndex());
}

struct SignallingPort : TComPort {
  using TCustomComPort::NotifyLink;
  using TCustomComPort::SendSignalToLink;
};

TEST(ComComboBoxTest, ShowsThePortAndWritesOnlyTheUsersChoice) {
  TComPort port;
  port.SetBaudRate(br19200);
  TComComboBox box;
  box.SetComPort(&port);
  box.SetComProperty(cpBaudRate);
  EXPECT_EQ(box.count(), 16);
  EXPECT_EQ(box.Text(), "19200");

  box.setCurrentIndex(box.findText("600"));  // a choice made in code reaches nothing
  EXPECT_EQ(port.BaudRate(), br19200);
  Pick(box, "57600");  // the user's choice
  EXPECT_EQ(port.BaudRate(), br19200);
  box.ApplySettings();
  EXPECT_EQ(port.BaudRate(), br57600);

  box.SetAutoApply(true);
  Pick(box, "110");
  EXPECT_EQ(port.BaudRate(), br110);

  box.SetText("nonsense");
  EXPECT_EQ(box.Text(), "110");
  port.FlowControl().SetFlowControl(fcSoftware);
  box.SetComProperty(cpFlowControl);
  EXPECT_EQ(box.Text(), "Software");
}

TEST(ComComboBoxTest, WithoutAPortTheFirstItemAndAfterThePortIsGone) {
  TComComboBox box;
  box.SetComProperty(cpBaudRate);
  EXPECT_EQ(box.Text(), "Custom");
  {
    TComPort port;
    port.SetDataBits(dbSeven);
    box.SetComProperty(cpDataBits);
    box.SetComPort(&port);
    EXPECT_EQ(box.Text(), "7");
  }
  EXPECT_EQ(box.ComPort(), nullptr);
  EXPECT_EQ(box.currentIndex(), 0);
  box.SetComProperty(cpNone);
  EXPECT_EQ(box.count(), 0);
  EXPECT_EQ(box.Text(), "");
}

TEST(ComRadioGroupTest, AClickOnTheChosenItemPicksNothingButStillClicks) {
  TComPort port;
  port.Parity().SetBits(prEven);
  TComRadioGroup group;
  group.SetComProperty(cpParity);
  group.SetComPort(&port);
  group.SetAutoApply(true);
  EXPECT_EQ(group.ItemIndex(), 2);
  EXPECT_EQ(group.LastIndex(), 2);
  int clicks = 0;
  group.OnClick = [&] { ++clicks; };
  group.show();
  const QList<QRadioButton*> buttons = group.findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 5);

  port.Parity().SetBits(prOdd);  // changed behind the group's back
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(port.Parity().Bits(), prOdd);  // the chosen item again: nothing picked

  QTest::mouseClick(buttons[4], Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(port.Parity().Bits(), prSpace);
  EXPECT_EQ(group.LastIndex(), 4);
}

TEST(ComLedTest, StateBelongsToThePortWhenThereIsOne) {
  TComLed led;
  int changes = 0;
  led.OnChange = [&](TLedState) { ++changes; };
  led.SetState(lsOn);
  EXPECT_EQ(led.State(), lsOn);
  EXPECT_EQ(changes, 1);

  SignallingPort port;
  led.SetComPort(&port);  // a closed port: off
  EXPECT_EQ(led.State(), lsOff);
  try {
    led.SetState(lsOn);
    FAIL() << "accepted";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Code(), 19);
    EXPECT_STREQ(e.what(), "Cannot change led state if ComPort is selected");
  }
  port.SendSignalToLink(leConn, true);
  EXPECT_EQ(led.State(), lsOn);
  port.SendSignalToLink(leCTS, false);  // not the LED's signal
  EXPECT_EQ(led.State(), lsOn);
  led.SetLedSignal(lsCTS);
  port.SendSignalToLink(leConn, false);
  EXPECT_EQ(led.State(), lsOn);
  port.SendSignalToLink(leCTS, false);
  EXPECT_EQ(led.State(), lsOff);
}

// The port's threads never touch the LED: a signal from another thread lands on the window's.
TEST(ComLedTest, SignalsFromAnotherThreadArriveOnTheWindowThread) {
  SignallingPort port;
  TComLed led;
  led.SetLedSignal(lsRx);
  led.SetComPort(&port);
  bool onWindowThread = true;
  led.OnChange = [&](TLedState) { onWindowThread &= QThread::currentThread() == qApp->thread(); };
  std::thread([&] { port.SendSignalToLink(leRx, true); }).join();
  EXPECT_EQ(led.State(), lsOff);  // queued, not yet run
  QTRY_COMPARE(led.State(), lsOn);
  EXPECT_TRUE(onWindowThread);
}

TEST(ComLedTest, RingLightsForRingDuration) {
  SignallingPort port;
  TComLed led;
  led.SetLedSignal(lsRing);
  led.SetComPort(&port);
  led.SetRingDuration(50);
  port.NotifyLink(leRing);
  EXPECT_EQ(led.State(), lsOn);
  QTRY_COMPARE_WITH_TIMEOUT(led.State(), lsOff, 10000);
}

TEST(ComLedTest, GlyphsAndPainting) {
  TComLed led;
  led.resize(25, 25);
  led.SetState(lsOn);
  const QImage lit = led.grab().toImage();
  const QRgb centre = lit.pixel(12, 12);
  EXPECT_EQ(centre & 0xFFFFFF, 0xFF0000U);  // a red light, drawn centred
  led.setEnabled(false);
  EXPECT_NE(led.grab().toImage().pixel(12, 12), centre);  // disabled: the off picture

  QPixmap custom(15, 15);
  custom.fill(Qt::green);
  led.SetGlyphOn(custom);  // ignored unless the kind is custom
  EXPECT_NE(led.GlyphOn().toImage().pixel(7, 7), custom.toImage().pixel(7, 7));
  led.SetKind(lkCustom);
  led.SetGlyphOn(QPixmap());
  led.SetGlyphOff(QPixmap());
  led.setEnabled(true);
  const QImage nothing = led.grab().toImage();
  EXPECT_EQ(nothing.pixel(12, 12), nothing.pixel(0, 0));  // no glyphs: nothing painted
}

}  // namespace
}  // namespace tola
