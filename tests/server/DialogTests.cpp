// The settings and About dialogs as widgets, offscreen: their texts, and that the controls carry
// the model's rules through to the store.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/qt/QtPlatform.h"
#include "server/About.h"
#include "server/Settingsunit.h"
#include "tests/helpers/ConfigFolders.h"
#include "tests/helpers/FontChecks.h"

namespace tola {
namespace {

using test::ConfigFolders;

// Runs against empty configuration folders with two port names; it checks every caption and tool
// tip, then that pressing OK on untouched defaults accepts the dialog without creating the user
// key file.
TEST(SettingsDialog, TextsAndDefaults) {
  ConfigFolders folders;
  TSettingsDlg dialog(nullptr, std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"});
  EXPECT_EQ(dialog.windowTitle(), "TOLA Settings");
  // The design's size at the least; the font may need more (see FontSizeTests).
  EXPECT_GE(dialog.width(), 289);
  EXPECT_GE(dialog.height(), 248);
  EXPECT_EQ(dialog.rbScanAll->text(), "Scan all COM ports");
  EXPECT_EQ(dialog.rbScanAll->toolTip(), "All COM ports will be scanned for the Lumbrel.");
  EXPECT_EQ(dialog.rbScanOne->text(), "Scan only first port");
  EXPECT_EQ(dialog.rbScanOne->toolTip(),
            "Only the port selected in the list below will be scanned for the Lumbrel.");
  EXPECT_EQ(dialog.Label2->text(), "Scan this COM port first");
  EXPECT_EQ(dialog.cbPortList->toolTip(), "Select the COM port to start scanning for the Lumbrel.");
  EXPECT_EQ(dialog.Label1->text(), "Maximum Baud Rate");
  EXPECT_EQ(dialog.cbBaudRate->toolTip(),
            "The highest baud rate used to communicate with the Lumbrel.");
  EXPECT_EQ(dialog.Label3->text(),
            "NOTE: changes will take affect after closing all programs connected to the TOLA "
            "Server.");
  EXPECT_EQ(dialog.btnDefaults->text(), "Defaults");
  EXPECT_EQ(dialog.btnOK->text(), "OK");
  EXPECT_EQ(dialog.btnCancel->text(), "Cancel");
  QStringList rates;
  // Collects the rate items in list order, so the test fixes their order as well as their texts;
  // ControlsReachTheStore relies on index 4 being 115200.
  for (int i = 0; i < dialog.cbBaudRate->count(); ++i) rates << dialog.cbBaudRate->itemText(i);
  EXPECT_EQ(rates, (QStringList{"9600", "19200", "38400", "57600", "115200"}));

  // No key at all: scan all, no port, 57600.
  EXPECT_TRUE(dialog.rbScanAll->isChecked());
  // An index of -1 means no port is selected, since no DevicePort value exists yet.
  EXPECT_EQ(dialog.cbPortList->currentIndex(), -1);
  EXPECT_EQ(dialog.cbBaudRate->currentText(), "57600");
  dialog.btnOK->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(std::filesystem::exists(ConfigFolders::User().FilePath()));
}

TEST(SettingsDialog, ControlsReachTheStore) {
  ConfigFolders folders;
  {
    // The dialog lives in its own block, so it is gone before the key is read back.
    TSettingsDlg dialog(nullptr, std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"});
    dialog.rbScanOne->setChecked(true);
    dialog.cbPortList->setCurrentIndex(1);
    // Index 4 selects "115200" from the rate list checked in TextsAndDefaults.
    dialog.cbBaudRate->setCurrentIndex(4);
    dialog.btnCancel->click();  // Cancel writes nothing
    EXPECT_FALSE(std::filesystem::exists(ConfigFolders::User().FilePath()));
    // OK after Cancel on the same dialog still stores all three choices.
    dialog.btnOK->click();
  }
  const TRegistryKey key = ConfigFolders::User();
  EXPECT_EQ(key.ReadString("DevicePort"), "/dev/ttyUSB0");
  // Choosing rbScanOne stores AutoPortScan as false.
  EXPECT_EQ(key.ReadBool("AutoPortScan"), false);
  EXPECT_EQ(key.ReadInteger("MaxBaudRate"), 115200u);

  // A new dialog reads the stored values back into its controls.
  TSettingsDlg again(nullptr, std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"});
  EXPECT_TRUE(again.rbScanOne->isChecked());
  EXPECT_EQ(again.cbPortList->currentText(), "/dev/ttyUSB0");
  // Defaults puts the controls back to the no-key state of TextsAndDefaults: scan all, no port and
  // 57600.
  again.btnDefaults->click();
  EXPECT_TRUE(again.rbScanAll->isChecked());
  EXPECT_EQ(again.cbPortList->currentIndex(), -1);
  EXPECT_EQ(again.cbBaudRate->currentText(), "57600");
  EXPECT_EQ(key.ReadInteger("MaxBaudRate"), 115200u);  // nothing written before OK
}

// A port name longer than the screen is wide (410 characters from TOLA_EXTRA_PORTS) keeps the
// dialog, OK and Cancel with it, within the screen: the entry is cut in the middle, whole in its
// tool tip, and choosing it stores the whole name. A long name the screen can hold is shown whole.
TEST(SettingsDialog, LongPortNamesKeepTheDialogWithinTheScreen) {
  ConfigFolders folders;
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  // The length adds up as 22 characters of prefix, 377 of x and 11 of suffix, giving 410.
  const std::string endless = "/dev/serial/by-id/usb-" + std::string(377, 'x') + "-if00-port0";
  ASSERT_EQ(endless.size(), 410u);
  const std::vector<std::string> ports = {"/dev/ttyS0", byId, endless};
  {
    // A name the screen can hold comes first: its item text stays whole and no control clips its
    // text.
    TSettingsDlg dialog(nullptr, std::vector<std::string>{"/dev/ttyS0", byId});
    dialog.show();
    // Processing events after show lets the layout settle before sizes and geometry are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.cbPortList->itemText(1).toStdString(), byId);
    EXPECT_EQ(test::ClippedTexts(&dialog), std::vector<std::string>{});
  }
  TSettingsDlg dialog(nullptr, ports);
  dialog.show();
  QCoreApplication::processEvents();
  // The screen's available geometry is used for the limit, not its full size.
  const int screen = dialog.screen()->availableGeometry().width();
  EXPECT_LE(dialog.width(), screen);
  // Both the buttons and the port list must end inside the dialog's width.
  EXPECT_LE(dialog.btnCancel->geometry().right(), dialog.width());
  EXPECT_LE(dialog.cbPortList->geometry().right(), dialog.width());
  EXPECT_EQ(test::ClippedTexts(&dialog), std::vector<std::string>{});
  EXPECT_EQ(dialog.cbPortList->itemText(0), "/dev/ttyS0");
  const QString shown = dialog.cbPortList->itemText(2);
  EXPECT_TRUE(shown.startsWith("/dev/serial/by-id/usb-xx")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("xx-if00-port0")) << shown.toStdString();
  // 0x2026 is the horizontal ellipsis, which marks where the middle of the name was cut.
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  // The item's tool tip keeps the whole 410-character name.
  EXPECT_EQ(dialog.cbPortList->itemData(2, Qt::ToolTipRole).toString().toStdString(), endless);

  dialog.rbScanOne->setChecked(true);
  dialog.cbPortList->setCurrentIndex(2);
  dialog.btnOK->click();
  // The full name is stored, not the shortened text shown in the list.
  EXPECT_EQ(ConfigFolders::User().ReadString("DevicePort"), endless);
  TSettingsDlg again(nullptr, ports);
  // Reopening finds the stored full name and selects item 2 again.
  EXPECT_EQ(again.cbPortList->currentIndex(), 2);
}

TEST(AboutDialog, TextsAndLinks) {
  TAboutDlg about(nullptr, TVersionInfo{"1.2.3", "Copyright text"});
  // The trailing space is part of the expected title.
  EXPECT_EQ(about.windowTitle(), "About TOLA Server ");
  EXPECT_EQ(about.size(), QSize(800, 400));
  EXPECT_EQ(about.Label1->text(), "TOLA Server");
  EXPECT_EQ(about.Label2->text(), "Version");
  EXPECT_EQ(about.VersionNum->text(), "1.2.3");
  EXPECT_EQ(about.Copyright->text(), "Copyright text");
  EXPECT_EQ(about.WebHyperlink->text(), TAboutDlg::kWebAddress);
  EXPECT_EQ(about.WebHyperlink2->text(), TAboutDlg::kWebAddress2);
  // Only the first link's cursor shape is checked here.
  EXPECT_EQ(about.WebHyperlink->cursor().shape(), Qt::PointingHandCursor);

  // Missing strings leave the design texts.
  TAboutDlg bare(nullptr, TVersionInfo{});
  EXPECT_EQ(bare.VersionNum->text(), "0.0");
  EXPECT_EQ(bare.Copyright->text(), "Copyright");

  // Underlined while the mouse is over a link, plain again over the picture.
  QMouseEvent overLink(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                       Qt::NoModifier);
  // sendEvent delivers the move at once, so the font can be checked on the next line.
  QCoreApplication::sendEvent(about.WebHyperlink2, &overLink);
  EXPECT_TRUE(about.WebHyperlink2->font().underline());
  EXPECT_FALSE(about.WebHyperlink->font().underline());
  QMouseEvent overPicture(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
  // Moving over the picture clears the underline that the link had.
  QCoreApplication::sendEvent(about.Image1, &overPicture);
  EXPECT_FALSE(about.WebHyperlink2->font().underline());
}

// The cases show the rule: a nonempty qpa gives nullopt, while null or empty strings count as
// unset and give "offscreen". A display puts xcb ahead of offscreen, and a wayland name adds
// wayland before both.
TEST(QtPlatform, OffscreenWithoutADisplay) {
  struct Case {
    const char* qpa;
    const char* display;
    const char* wayland;
    std::optional<std::string> chosen;
  } cases[] = {
      {nullptr, nullptr, nullptr, "offscreen"},
      {"", "", "", "offscreen"},
      {"xcb", nullptr, nullptr, std::nullopt},
      {nullptr, ":0", nullptr, "xcb;offscreen"},
      {nullptr, nullptr, "wayland-0", "wayland;xcb;offscreen"},
  };
  for (const Case& c : cases) {
    // For example, the case with display ":0" and no wayland name gives "xcb;offscreen".
    EXPECT_EQ(ChooseQtPlatform(c.qpa, c.display, c.wayland), c.chosen);
  }
}

}  // namespace
}  // namespace tola
