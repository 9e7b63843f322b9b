// The server's windows at desktop font sizes from 8 to 14 pt: every text fits its control, and the
// windows never shrink below their design sizes. Renderings at 9 and 12 pt go to the screenshot
// folder for reviewers.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "server/About.h"
#include "server/Mainunit.h"
#include "server/Settingsunit.h"
#include "sim/SimConduit.h"
#include "tests/helpers/ConfigFolders.h"
#include "tests/helpers/FontChecks.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

void Show(QWidget& widget) {
  widget.show();
  QApplication::processEvents();
}

std::unique_ptr<TMainForm> MainWindowWithLongestTexts() {
  TMainFormOptions options;
  options.BuildLinks = [](TDeviceRemovalHooks&) {
    TLinkTable table;
    table[1].Create = [] { return std::make_unique<sim::SimConduit>(); };
    return table;
  };
  auto window = std::make_unique<TMainForm>(std::move(options));
  Show(*window);  // first: showing fills in the model's own texts
  // The longest texts the fields, the list and the status bar show in ordinary use.
  window->stStatus->setText("Searching");
  window->stPort->setText("/dev/ttyUSB0");
  window->stPortInfo->setText("/dev/ttyUSB10 : 115200");  // the serial link's "path : rate"
  window->stVersion->setText("Version 2.05");
  window->StatusPanel0->setText("Applications Connected:  16");
  for (int row = 0; row < window->StatsList->topLevelItemCount(); ++row) {
    window->StatsList->topLevelItem(row)->setText(1, row == 12 ? "Not Available" : "4294967295");
  }
  QApplication::processEvents();
  return window;
}

void SaveScreenshot(QWidget& widget, const QString& name) {
  EXPECT_TRUE(test::SaveScreenshot(widget, QStringLiteral(TOLA_SCREENSHOT_DIR), name))
      << name.toStdString();
}

TEST(FontSizes, EveryTextFitsFrom8To14Points) {
  test::UseFreshObjectPrefix();
  test::ConfigFolders folders;
  for (int points = 8; points <= 14; ++points) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    test::ApplicationFont font(points);
    const QString suffix = "-" + QString::number(points) + "pt";

    std::unique_ptr<TMainForm> window = MainWindowWithLongestTexts();
    EXPECT_EQ(test::ClippedTexts(window.get()), std::vector<std::string>{});
    EXPECT_GE(window->width(), 494);
    EXPECT_GE(window->height(), 200);

    TSettingsDlg settings(nullptr, std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"});
    Show(settings);
    EXPECT_EQ(test::ClippedTexts(&settings), std::vector<std::string>{});
    EXPECT_GE(settings.width(), 289);
    EXPECT_GE(settings.height(), 248);

    TAboutDlg about(nullptr, TVersionInfo{"1.0", "Copyright \u00a9 Kestro. All rights reserved."});
    Show(about);
    EXPECT_EQ(test::ClippedTexts(&about), std::vector<std::string>{});

    if (points == 9 || points == 12) {
      SaveScreenshot(*window, "main-window" + suffix);
      SaveScreenshot(settings, "settings" + suffix);
      SaveScreenshot(about, "about" + suffix);
    }
    settings.hide();
    about.hide();
    window->hide();
  }
}

}  // namespace
}  // namespace tola
