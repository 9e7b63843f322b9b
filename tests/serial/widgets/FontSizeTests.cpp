// The setup dialogs at desktop font sizes from 8 to 14 pt: every text fits its control, and the
// dialogs never shrink below their design sizes. Renderings of the dialogs, the terminal, the LED
// and the setting pickers at 9 and 12 pt go to the screenshot folder for reviewers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <string>
#include <vector>

#include "serial/Cport.h"
#include "serial/widgets/ComComboBox.h"
#include "serial/widgets/ComLed.h"
#include "serial/widgets/ComRadioGroup.h"
#include "serial/widgets/ComTerminal.h"
#include "serial/widgets/Cportsetup.h"
#include "serial/widgets/Cporttrmset.h"
#include "tests/helpers/FontChecks.h"
#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

// Runs pending events after showing, so layout and geometry have settled before the widget is
// measured or grabbed.
void Show(QWidget& widget) {
  widget.show();
  QApplication::processEvents();
}

// The size is appended to the name, so "serial-led" at 9 pt is saved as "serial-led-9pt"; a failed
// save fails the test and names the file.
void SaveScreenshot(QWidget& widget, const std::string& name, int points) {
  const QString file = QString::fromStdString(name) + "-" + QString::number(points) + "pt";
  EXPECT_TRUE(test::SaveScreenshot(widget, QStringLiteral(TOLA_SCREENSHOT_DIR), file))
      << file.toStdString();
}

// The LED's kinds, off and on, each with its name.
class LedPanel : public QWidget {
 public:
  LedPanel() {
    auto* grid = new QGridLayout(this);
    static const char* const kKinds[] = {"Red", "Green", "Blue", "Yellow", "Purple", "Bulb"};
    // The kind's value indexes kKinds and picks the column, so lkRedLight to lkBulb must run 0 to
    // 5 in the names' order; each LED sits in row 1 plus its state.
    for (int kind = lkRedLight; kind <= lkBulb; ++kind) {
      grid->addWidget(new QLabel(kKinds[kind], this), 0, kind, Qt::AlignHCenter);
      for (const TLedState state : {lsOff, lsOn}) {
        auto* led = new TComLed(this);
        led->SetKind(static_cast<TLedKind>(kind));
        led->SetState(state);
        grid->addWidget(led, 1 + state, kind, Qt::AlignHCenter);
      }
    }
  }
};

// A combo box for each setting and a radio group, on one port.
class SelectorPanel : public QWidget {
 public:
  explicit SelectorPanel(TCustomComPort& port) {
    auto* grid = new QGridLayout(this);
    static const TComProperty kProperties[] = {cpPort,     cpBaudRate, cpDataBits,
                                               cpStopBits, cpParity,   cpFlowControl};
    static const char* const kNames[] = {"Port",      "Baud rate", "Data bits",
                                         "Stop bits", "Parity",    "Flow control"};
    // kProperties and kNames are paired by index and the bound 6 is fixed, so both tables must
    // keep six entries in the same order; every box and the radio group share the one port.
    for (int i = 0; i < 6; ++i) {
      auto* box = new TComComboBox(this);
      box->SetComProperty(kProperties[i]);
      box->SetComPort(&port);
      grid->addWidget(new QLabel(kNames[i], this), i, 0);
      grid->addWidget(box, i, 1);
    }
    auto* group = new TComRadioGroup(this);
    group->setTitle("Parity");
    group->SetComProperty(cpParity);
    group->SetComPort(&port);
    grid->addWidget(group, 0, 2, 6, 1);
  }
};

class SerialFontSizes : public ::testing::Test {
 protected:
  // Points the port list at a temporary directory and two extra names, so the port picker offers
  // /dev/ttyUSB0 and /dev/ttyS0; the destructor unsets both so they do not leak into later tests.
  SerialFontSizes() {
    setenv("TOLA_SYSFS_ROOT", sysfs.Path().c_str(), 1);
    setenv("TOLA_EXTRA_PORTS", "/dev/ttyUSB0:/dev/ttyS0", 1);
    port.SetPort("/dev/ttyUSB0");
    port.SetBaudRate(br115200);
  }
  ~SerialFontSizes() override {
    unsetenv("TOLA_EXTRA_PORTS");
    unsetenv("TOLA_SYSFS_ROOT");
  }
  test::TempDirectory sysfs;
  TComPort port;
};

TEST_F(SerialFontSizes, EveryTextFitsFrom8To14Points) {
  for (int points = 8; points <= 14; ++points) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    // Each pass builds its dialogs after this font is set, so every layout is computed at that
    // size.
    test::ApplicationFont font(points);

    TComSetupFrm portSetup;
    portSetup.Load(port);
    Show(portSetup);
    EXPECT_EQ(test::ClippedTexts(&portSetup), std::vector<std::string>{});
    // Lower bounds only: a larger font may grow the dialog, but it must never come out below 231
    // by 216.
    EXPECT_GE(portSetup.width(), 231);
    EXPECT_GE(portSetup.height(), 216);

    TComTerminal terminal;
    TComTrmSetForm terminalSetup;
    terminalSetup.Load(terminal);
    Show(terminalSetup);
    EXPECT_EQ(test::ClippedTexts(&terminalSetup), std::vector<std::string>{});
    EXPECT_GE(terminalSetup.width(), 295);
    EXPECT_GE(terminalSetup.height(), 287);

    // All seven sizes are checked for clipping, but the images and the selector panel's clipping
    // check come only at 9 and 12 pt.
    if (points == 9 || points == 12) {
      SaveScreenshot(portSetup, "serial-port-setup", points);
      SaveScreenshot(terminalSetup, "serial-terminal-setup", points);

      // The terminal's cells use their own font, so it is sized to match the pass here; columns
      // and rows are set before resizing so the size hint covers 40 by 6 cells.
      QFont cells = TComTerminal::ComTerminalFont();
      cells.setPointSize(points);
      terminal.SetTerminalFont(cells);
      terminal.SetColumns(40);
      terminal.SetRows(6);
      terminal.WriteStr(
          "\x1b[1mSerial terminal\x1b[0m\r\nplain \x1b[7minverse\x1b[0m \x1b[4m"
          "underlined\x1b[0m\r\n\x1b[4;3fat row 4, column 3");
      terminal.resize(terminal.sizeHint());
      Show(terminal);
      SaveScreenshot(terminal, "serial-terminal", points);

      LedPanel leds;
      Show(leds);
      SaveScreenshot(leds, "serial-led", points);

      SelectorPanel selectors(port);
      Show(selectors);
      EXPECT_EQ(test::ClippedTexts(&selectors), std::vector<std::string>{});
      SaveScreenshot(selectors, "serial-selectors", points);
    }
  }
}

}  // namespace
}  // namespace tola
