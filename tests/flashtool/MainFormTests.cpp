#include "flashtool/Mainunit.h"

#include <gtest/gtest.h>

#include "flashtool/Progress.h"
#include "flashtool/TraceView.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTreeWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/FakeUsb.h"
#include "sim/SimAdapter.h"
#include "sim/SimUsbAdapter.h"
#include "tests/helpers/FakeUsbAdapter.h"
#include "tests/helpers/FontChecks.h"
#include "tests/helpers/ProcessUntil.h"
#include "tests/helpers/ScopedEnvironment.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"
#include "theme/Thememgr.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"
#include "wire/MessageTable.h"

namespace tola::flash {
namespace {

using test::ProcessUntil;
using test::UsbKind;

// Answers every question with Yes and records what the user would have seen.
class RecordingDialogs : public TUserDialogs {
 public:
  void Inform(QWidget*, const QString& text, const QString& caption) override {
    shown.push_back(caption + ": " + text);
  }
  void Error(QWidget*, const QString& text, const QString& caption) override {
    shown.push_back(caption + ": " + text);
  }
  bool Ask(QWidget*, const QString& text, const QString&) override {
    asked.push_back(text);
    return answer;
  }
  QString ChooseFirmwareFile(QWidget*) override { return {}; }

  bool answer = true;
  QStringList shown;
  QStringList asked;
};

constexpr char kAdapterPath[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// Sectors 0, 4, 5 and 6 erased; four data bytes at 0x0010 and 0x0020, three records of 16 bytes
// that cross a 64 KiB boundary, then the end-of-file record. Under the linear base 0x0004 the
// record at 0xFFF8 carries on into 0x50000; under the segment 0x4800 the offset wraps within its
// segment; under the segment 0x5FFF the record at offset 8 crosses from 0x5FFF8 into 0x60000.
constexpr char kFirmware[] =
    "[Hex File Information]\r\n"
    "ReleaseDate=2026-11-02\r\n"
    "FirmwareVersion=2.06\r\n"
    "Sectors=0x71\r\n"
    ":0400100001020304E2\r\n"
    ":04002000AABBCCDDCE\r\n"
    ":020000040004F6\r\n"
    ":10FFF800000102030405060708090A0B0C0D0E0F81\r\n"
    ":020000024800B4\r\n"
    ":10FFF800101112131415161718191A1B1C1D1E1F81\r\n"
    ":020000025FFF9E\r\n"
    ":10000800202122232425262728292A2B2C2D2E2F70\r\n"
    ":00000001FF\r\n";

// The image kFirmware programs, byte by byte.
std::map<uint32_t, uint8_t> FirmwareImage() {
  std::map<uint32_t, uint8_t> image{{0x10, 0x01}, {0x11, 0x02}, {0x12, 0x03}, {0x13, 0x04},
                                    {0x20, 0xAA}, {0x21, 0xBB}, {0x22, 0xCC}, {0x23, 0xDD}};
  for (uint8_t i = 0; i < 16; ++i) {
    image[0x4FFF8 + i] = i;                                   // linear: 0x4FFF8..0x50007
    image[i < 8 ? 0x57FF8 + i : 0x48000 + i - 8] = 0x10 + i;  // segment: wraps to 0x48000
    image[0x5FFF8 + i] = 0x20 + i;                            // segment: 0x5FFF8..0x60007
  }
  return image;
}

class MainFormTest : public ::testing::TestWithParam<UsbKind> {
 protected:
  void SetUp() override {
    host_ = std::make_shared<fake::TFakeUsbHost>();
    fake::TFakeUsbDeviceSetup setup = test::FakeAdapterSetup(GetParam(), kAdapterPath);
    setup.FriendlyName = "Adapter";
    gadget_ = host_->AddDevice(setup);
    // A second adapter, which nobody answers: listed after the first, never selected by itself.
    setup.Path = std::string(kAdapterPath) + ".9";
    setup.FriendlyName = "Second adapter";
    host_->AddDevice(setup);
    usb_ = std::make_unique<sim::SimUsbAdapter>(adapter_, gadget_, 300);
    OpenWindow();
  }
  void TearDown() override {
    host_->SetMonitor(nullptr, nullptr);
    window_.reset();
    usb_.reset();
  }

  // A new window at the current desktop font, as the program makes it with "-d".
  void OpenWindow() {
    host_->SetMonitor(nullptr, nullptr);
    window_.reset();
    TMainFormOptions options;
    options.host = host_;
    options.loadWinUsb = [] { return LoadWinUsbFunctions(); };
    options.ticks = std::make_shared<TSystemTickSource>();
    options.dialogs = dialogs_;
    options.arguments = {"-d"};
    // The procedure gives up when a resent mode change goes unanswered for four steps; at the
    // program's 30 ms a loaded machine can hold the adapter's answer back that long.
    options.updateIntervalMs = 250;
    window_ = std::make_unique<TMainForm>(std::move(options));
    host_->SetMonitor([] {},
                      [this](const std::string& path) {
                        QMetaObject::invokeMethod(
                            window_.get(), [this, path] { window_->DeviceRemoved(path); },
                            Qt::QueuedConnection);
                      });
    window_->show();
  }

  // Waits for the search to list the adapter, open it and show its versions.
  bool AdapterReady() {
    return ProcessUntil([&] {
      const TDeviceItem* item = window_->Devices().SelectedItem();
      return item != nullptr && window_->IsDeviceOpen() && item->appVersion != "?" &&
             item->image != miUnknown;
    });
  }

  void Screenshot(const char* name) { Screenshot(window_.get(), name); }
  /// `name` without ".png".
  static void Screenshot(QWidget* widget, const QString& name) {
    EXPECT_TRUE(test::SaveScreenshot(*widget, QStringLiteral(TOLA_SCREENSHOT_DIR), name))
        << name.toStdString();
  }

  std::shared_ptr<sim::SimAdapter> adapter_ = std::make_shared<sim::SimAdapter>();
  std::shared_ptr<fake::TFakeUsbHost> host_;
  std::shared_ptr<fake::TFakeUsbGadget> gadget_;
  std::unique_ptr<sim::SimUsbAdapter> usb_;
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TMainForm> window_;
  test::TempDirectory dir_;
};

TEST_P(MainFormTest, ReprogramsTheAdapterFromAFirmwareFile) {
  ASSERT_TRUE(AdapterReady());
  ASSERT_TRUE(ProcessUntil([&] { return window_->Devices().Items().size() == 2; }));
  const TDeviceItem& item = *window_->Devices().SelectedItem();
  EXPECT_EQ(item.bootVersion, "1.00");
  EXPECT_EQ(item.appVersion, "2.05");
  EXPECT_EQ(item.image, miNormal);

  dir_.Write("update.kbn", kFirmware);
  window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("update.kbn")));
  EXPECT_EQ(window_->FileDateLabel()->text(), "2026-11-02");
  EXPECT_EQ(window_->FileVersionLabel()->text(), "2.06");

  window_->btnStartClick();
  ASSERT_EQ(dialogs_->asked.size(), 1);
  EXPECT_TRUE(dialogs_->asked.front().startsWith(
      "Are you sure you want to reprogram the device with this file "));
  EXPECT_EQ(window_->FileContentsLines().size(), 9);
  EXPECT_EQ(window_->FileContentsLines().front(), ":0400100001020304E2");
  ASSERT_TRUE(
      ProcessUntil([&] { return window_->Procedure().Progress() > 0; }, std::chrono::seconds(20)));
  Screenshot(GetParam() == UsbKind::WinUsb ? "kivren-updating-winusb" : "kivren-updating");
  dialogs_->answer = false;  // closing while the update runs asks first; No keeps the window
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(dialogs_->asked.back().startsWith("Do you want to terminate the programming"));
  ASSERT_TRUE(
      ProcessUntil([&] { return !window_->Procedure().Running(); }, std::chrono::seconds(30)));

  EXPECT_EQ(window_->Procedure().State(), usDone)
      << "state " << static_cast<int>(window_->Procedure().State()) << ", errors "
      << window_->Procedure().ErrorCount() << ", trace:\n"
      << window_->TraceText().toStdString();
  EXPECT_EQ(dialogs_->shown, QStringList{"Completed: The flash update completed successfully."});
  // Into reprogram mode and back. The acknowledgement of the way back may reach the window while
  // the adapter is still restarting.
  EXPECT_TRUE(ProcessUntil([&] { return usb_->Restarts() == 2; }, std::chrono::seconds(30)))
      << usb_->Restarts();
  EXPECT_EQ(adapter_->Mode(), 0);
  EXPECT_EQ(adapter_->FlashImage(), FirmwareImage());
  EXPECT_EQ(adapter_->FlashRecords().size(), 1u + 9);  // the address base 0, then the file's nine
  EXPECT_EQ(window_->ProgressBar()->value(), 100);
  EXPECT_TRUE(window_->TraceText().contains("<< |   3|"));
  const int questions = dialogs_->asked.size();
  EXPECT_TRUE(window_->close());  // done: no question
  EXPECT_EQ(dialogs_->asked.size(), questions);
}

// An update broken off after it set a linear base leaves the adapter in reprogram mode with that
// base. The retry goes straight to the erase; its file has no address record, so its data must
// land at the offsets the check placed them at, from base 0.
TEST_P(MainFormTest, ARetryAfterABrokenOffUpdateWritesAtTheFilesAddresses) {
  ASSERT_TRUE(AdapterReady());
  std::string first = "[Hex File Information]\nSectors=0x11\n:020000040004F6\n";  // 0x40000 on
  for (int record = 0; record < 12; ++record) {
    const int address = 0x100 + 4 * record;
    char line[32];
    std::snprintf(line, sizeof line, ":04%04X0001020304%02X\n", address,
                  (0x100 - (4 + (address >> 8) + (address & 0xFF) + 10)) & 0xFF);
    first += line;
  }
  dir_.Write("first.kbn", first + ":00000001FF\n");
  window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("first.kbn")));
  window_->btnStartClick();
  ASSERT_TRUE(window_->Procedure().Running()) << dialogs_->shown.join('\n').toStdString();
  // The base record and some data are in: the user closes the window and confirms.
  ASSERT_TRUE(
      ProcessUntil([&] { return adapter_->FlashRecords().size() >= 4; }, std::chrono::seconds(30)));
  ASSERT_TRUE(window_->close());
  EXPECT_EQ(adapter_->Mode(), 1);

  OpenWindow();  // the tool started again
  ASSERT_TRUE(AdapterReady());
  EXPECT_EQ(window_->Devices().SelectedItem()->image, miReprogram);
  dir_.Write("retry.kbn",
             "[Hex File Information]\nSectors=0x11\n:0400100001020304E2\n"
             ":00000001FF\n");
  window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("retry.kbn")));
  window_->btnStartClick();
  ASSERT_TRUE(
      ProcessUntil([&] { return !window_->Procedure().Running(); }, std::chrono::seconds(30)));
  EXPECT_EQ(window_->Procedure().State(), usDone);
  const std::map<uint32_t, uint8_t> image{{0x10, 1}, {0x11, 2}, {0x12, 3}, {0x13, 4}};
  EXPECT_EQ(adapter_->FlashImage(), image);
}

// Each file is refused at "Start" with the line that is wrong, and the adapter sees no erase: an
// erase leaves it in reprogram mode with a sector gone, so nothing may start before the whole file
// is known to be good.
TEST_P(MainFormTest, ABadFileIsRefusedBeforeAnythingIsErased) {
  ASSERT_TRUE(AdapterReady());
  const std::string header = "[Hex File Information]\nSectors=1\n";  // lines 1 and 2
  const std::string eof = ":00000001FF\n";
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"not a hex digit", header + ":04001G00\n" + eof, "Line 3 of the firmware file "},
      {"bad checksum", header + ":0400100001020304E3\n" + eof, "Line 3 of the firmware file "},
      {"odd length", header + ":0400100001020304E\n" + eof, "Line 3 of the firmware file "},
      {"truncated", header + ":040010\n" + eof, "Line 3 of the firmware file "},
      {"count mismatch", header + ":0500100001020304E1\n" + eof, "Line 3 of the firmware file "},
      {"unknown type", header + ":0400100001020304E2\n:00000007F9\n" + eof,
       "Line 4 of the firmware file "},
      {"stray text line", header + "Version 2.06 of the firmware\n" + eof,
       "Line 3 of the firmware file "},
      {"record after a blank", header + ":0400100001020304E2\n :00000001FF\n",
       "Line 4 of the firmware file "},
      {"Sectors 0x1G", "[Hex File Information]\nSectors=0x1G\n" + eof,
       "Line 2 of the firmware file "},
      {"Sectors with a comment", "[Hex File Information]\n\nSectors=0x01 ; comment\n" + eof,
       "Line 3 of the firmware file "},
      {"Sectors too large", "[Hex File Information]\nSectors=99999999999\n" + eof,
       "Line 2 of the firmware file "},
      {"sector not erased", header + ":020000040001F9\n:0400100001020304E2\n" + eof,
       "Line 4 of the firmware file "},
      {"segment not erased", header + ":020000021000EC\n:0400100001020304E2\n" + eof,
       "Line 4 of the firmware file "},
      {"crossing into sector 1", header + ":10FFF80001010101010101010101010101010101E9\n" + eof,
       "Line 3 of the firmware file "},
      {"no header", eof, "The firmware file has no \"Hex File Information\" section."},
      {"empty", "", "The firmware file has no"},
      {"cut short", header + ":0400100001020304E2\n", "The firmware file ends early"},
      {"data after the end", header + ":0400100001020304E2\n" + eof + ":02002000AABB79\n",
       "Line 5 of the firmware file "},
      {"a byte written twice", header + ":0400100001020304E2\n:02001200556631\n" + eof,
       "Line 4 of the firmware file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs_->shown.clear();
    dir_.Write("bad.kbn", c.text);
    window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("bad.kbn")));
    window_->btnStartClick();
    ASSERT_EQ(dialogs_->shown.size(), 1);
    EXPECT_TRUE(dialogs_->shown.front().startsWith(QString("Error: ") + c.message))
        << dialogs_->shown.front().toStdString();
    // A refused file's lines never reach the "Hex File" view.
    EXPECT_TRUE(window_->FileContentsLines().isEmpty());
  }
  // A disk image picked by mistake: refused by its size, never read (64 GiB, sparse on disk).
  dialogs_->shown.clear();
  dir_.Write("disk.img", "");
  std::filesystem::resize_file(dir_.File("disk.img"), uintmax_t{64} << 30);
  window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("disk.img")));
  EXPECT_EQ(window_->FileDateLabel()->text(), "?");
  window_->btnStartClick();
  ASSERT_EQ(dialogs_->shown.size(), 1);
  EXPECT_TRUE(dialogs_->shown.front().startsWith("Error: The file is 68,719,476,736 bytes long"))
      << dialogs_->shown.front().toStdString();
  EXPECT_TRUE(window_->FileContentsLines().isEmpty());

  EXPECT_TRUE(dialogs_->asked.isEmpty());
  EXPECT_FALSE(window_->Procedure().Running());
  EXPECT_FALSE(window_->TraceText().contains("7E A5 0B"));  // no erase went out
  EXPECT_EQ(adapter_->Mode(), 0);
}

// A stream of frames from the adapter: the trace keeps its newest kMaxTraceLines lines. It follows
// them while it stands at its end, as it does from the start with its tab not shown; a user who
// scrolls up keeps the lines in view while new ones come and the oldest go, until they scroll back
// to the end.
TEST_P(MainFormTest, TheTraceKeepsItsNewestLinesAndFollowsThemAtItsEnd) {
  ASSERT_TRUE(AdapterReady());
  auto* trace = window_->findChild<QPlainTextEdit*>("Msgs");
  ASSERT_NE(trace, nullptr);
  QScrollBar* bar = trace->verticalScrollBar();
  uint32_t sent = 0;
  // A J1939 frame as the adapter reports bus traffic, numbered; its line ends in the number.
  const auto frameText = [](uint32_t number) {
    return QString::asprintf("30 01 F9 00 FF 18 %02X %02X %02X %02X", number & 0xFF,
                             (number >> 8) & 0xFF, (number >> 16) & 0xFF, number >> 24);
  };
  const auto stream = [&](int frames) {
    for (int i = 0; i < frames; ++i, ++sent) {
      ASSERT_TRUE(adapter_->Inject(mtJ1939,
                                   {0x01, 0xF9, 0x00, 0xFF, 0x18, uint8_t(sent), uint8_t(sent >> 8),
                                    uint8_t(sent >> 16), uint8_t(sent >> 24)}));
    }
    ASSERT_TRUE(ProcessUntil(
        [&] { return trace->document()->lastBlock().text().contains(frameText(sent - 1)); },
        std::chrono::seconds(60)));
  };
  const auto topLine = [&] { return trace->cursorForPosition(QPoint(0, 0)).block().text(); };

  stream(kMaxTraceLines + 300);
  EXPECT_EQ(trace->document()->blockCount(), kMaxTraceLines);
  EXPECT_TRUE(trace->document()->firstBlock().text().contains(frameText(sent - kMaxTraceLines)));
  window_->Pages()->setCurrentIndex(1);  // the user opens the tab: the newest lines are in view
  QApplication::processEvents();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  const QPoint bottom(0, trace->viewport()->height() - 2);
  EXPECT_EQ(trace->cursorForPosition(bottom).block(), trace->document()->lastBlock());

  for (int page = 0; page < 3; ++page) bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const QString looked = topLine();
  const int value = bar->value();
  stream(400);
  EXPECT_EQ(topLine(), looked);
  EXPECT_LT(bar->value(), value);  // the lines moved up by what was dropped
  EXPECT_LT(bar->value(), bar->maximum());

  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  stream(50);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(trace->document()->blockCount(), kMaxTraceLines);
}

// A Ctrl+click on the selected device takes the selection away, and "Start" then has no device.
TEST_P(MainFormTest, ACtrlClickThatClearsTheSelectionLeavesStartWithoutADevice) {
  ASSERT_TRUE(AdapterReady());
  QTreeWidget* list = window_->DeviceListView();
  const QPoint at =
      list->visualItemRect(list->topLevelItem(static_cast<int>(*window_->Devices().Selected())))
          .center();
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::ControlModifier);
    QApplication::sendEvent(list->viewport(), &click);
  }
  ASSERT_TRUE(list->selectedItems().isEmpty());
  // The search goes on: its next turns must not bring the cleared selection back.
  for (int turn = 0; turn < 3; ++turn) window_->SearchTimerTimer();
  EXPECT_FALSE(window_->Devices().Selected());
  EXPECT_TRUE(list->selectedItems().isEmpty());
  window_->btnStartClick();
  EXPECT_EQ(dialogs_->shown, QStringList{"Error: Please select a device to update."});
  EXPECT_TRUE(dialogs_->asked.isEmpty());
}

// Widths the user gives the list's columns survive the search's turns: the columns are fitted
// when their texts change or the font does, not on every turn.
TEST_P(MainFormTest, TheSearchKeepsTheColumnWidthsTheUserSet) {
  ASSERT_TRUE(AdapterReady());
  ASSERT_TRUE(ProcessUntil([&] { return window_->Devices().Items().size() == 2; }));
  window_->SearchTimerTimer();  // the texts of both rows as they stand
  QTreeWidget* list = window_->DeviceListView();
  const int wider = list->columnWidth(0) + 80;
  const int narrower = list->columnWidth(3) - 40;  // the paths then no longer fit
  list->setColumnWidth(0, wider);
  list->setColumnWidth(3, narrower);
  for (int turn = 0; turn < 3; ++turn) window_->SearchTimerTimer();
  EXPECT_EQ(list->columnWidth(0), wider);
  EXPECT_EQ(list->columnWidth(3), narrower);
}

// The file's header values are shown as they stand: markup in them is text, not formatting.
TEST_P(MainFormTest, HeaderValuesShowAsPlainText) {
  dir_.Write("markup.kbn",
             "[Hex File Information]\nReleaseDate=<b>2026</b>\nFirmwareVersion=<i>2.06</i>\n");
  window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("markup.kbn")));
  for (QLabel* label : {window_->FileDateLabel(), window_->FileVersionLabel()}) {
    // Rendered as rich text, the label would need only the width of "2026" or "2.06".
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(label->text()))
        << label->text().toStdString();
  }
  EXPECT_EQ(window_->FileDateLabel()->text(), "<b>2026</b>");
}

// From 8 to 14 pt every text fits its control and each column of the list fits its header and its
// values; the window never shrinks below its design size. The three tabs and the progress window
// at 9 and 12 pt go to the screenshot folder for reviewers.
TEST_P(MainFormTest, EveryTextFitsFrom8To14Points) {
  dir_.Write("update.kbn", kFirmware);
  dialogs_->answer = false;  // "Start" loads the records and asks; No leaves the adapter alone
  for (int points = 8; points <= 14; ++points) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    test::ApplicationFont font(points);
    OpenWindow();
    ASSERT_TRUE(AdapterReady());
    ASSERT_TRUE(ProcessUntil([&] { return window_->Devices().Items().size() == 2; }));
    window_->FileNameEdit()->setText(QString::fromStdString(dir_.File("update.kbn")));
    window_->btnStartClick();
    ASSERT_FALSE(window_->FileContentsLines().isEmpty());
    QApplication::processEvents();
    EXPECT_GE(window_->width(), TMainForm::kClientWidth);
    EXPECT_GE(window_->height(), TMainForm::kClientHeight);
    TProgressForm* progress = window_->ProgressForm();
    progress->show();
    QApplication::processEvents();
    const QString suffix = "-" + QString::number(points) + "pt";
    const bool save = GetParam() == UsbKind::FileClass && (points == 9 || points == 12);
    const char* tabs[] = {"kivren-update", "kivren-messaging", "kivren-hex-file"};
    for (int tab = 0; tab < 3; ++tab) {
      window_->Pages()->setCurrentIndex(tab);
      QApplication::processEvents();
      EXPECT_EQ(test::ClippedTexts(window_.get(), false), std::vector<std::string>{}) << tabs[tab];
      if (save) Screenshot(window_.get(), tabs[tab] + suffix);
    }
    EXPECT_EQ(test::ClippedTexts(progress), std::vector<std::string>{});
    if (save) Screenshot(progress, "kivren-progress" + suffix);
    progress->hide();
  }
}

// The toolkit's own options are not refused as unknown; an unknown one ends the program with
// status 2 (CommandLineTests shows what is left for the tool).
TEST(KivrenProgramTest, LeavesTheToolkitsOptionsToTheToolkit) {
  test::SpawnedProcess kivren({test::BinDirectory() + "/Kivren", "--platform", "offscreen",
                               "-style", "fusion", "--no-such-option"});
  EXPECT_EQ(kivren.Wait(std::chrono::seconds(30)), 2);
  EXPECT_TRUE(kivren.OutputHas("unknown option --no-such-option")) << kivren.Output();
  EXPECT_FALSE(kivren.OutputHas("unknown option --platform")) << kivren.Output();
}

// The adapter's USB name in the tool's one message that carries it is explained by --help, the
// message quoted as the window shows it.
TEST(KivrenProgramTest, HelpSaysWhatAUsbQpxDeviceIs) {
  test::SpawnedProcess kivren({test::BinDirectory() + "/Kivren", "--help"});
  EXPECT_EQ(kivren.Wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(kivren.OutputHas("\"QPX\" is the adapter's name on its own USB interfaces"))
      << kivren.Output();
  EXPECT_TRUE(kivren.OutputHas("\"Can't open handle to USB QPX device\" says")) << kivren.Output();
}

// The tool is only a window. Without a display (a shell over ssh) or with one that cannot be
// opened, and no platform chosen, it says so on standard error and ends with status 1 instead of
// running unseen until killed. Its command line is read first: an unknown option is still named.
TEST(KivrenProgramTest, WithoutADisplayItSaysSoAndEnds) {
  const struct {
    const char* display;
    const char* wayland;
    const char* option;
    int status;
    const char* says;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1, "Kivren: no display: neither DISPLAY nor WAYLAND_DISPLAY"},
      {":4242", nullptr, nullptr, 1, "Kivren: the display cannot be opened (DISPLAY \":4242\""},
      {nullptr, "no-such-wayland-0", nullptr, 1,
       "Kivren: the display cannot be opened (DISPLAY unset, WAYLAND_DISPLAY"},
      {nullptr, nullptr, "--no-such-option", 2, "unknown option --no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    test::ScopedEnvironment environment;
    environment.Set("QT_QPA_PLATFORM", nullptr);
    environment.Set("DISPLAY", c.display);
    environment.Set("WAYLAND_DISPLAY", c.wayland);
    std::vector<std::string> command{test::BinDirectory() + "/Kivren"};
    if (c.option != nullptr) command.emplace_back(c.option);
    test::SpawnedProcess kivren(command);
    EXPECT_EQ(kivren.Wait(std::chrono::seconds(60)), c.status);
    EXPECT_TRUE(kivren.OutputHas(c.says)) << kivren.Output();
  }
}

TEST_P(MainFormTest, ADeviceHeldElsewhereIsNotOpened) {
  TUsbStatus status = TUsbStatus::Error;
  auto held = host_->Open(kAdapterPath, test::MatchOf(GetParam()),
                          status);  // as the server's link holds it
  ASSERT_TRUE(held);
  ASSERT_TRUE(ProcessUntil([&] { return window_->Devices().SelectedItem() != nullptr; }));
  EXPECT_FALSE(window_->IsDeviceOpen());
  if (GetParam() == UsbKind::FileClass) {
    EXPECT_EQ(dialogs_->shown, QStringList{"Error: Can't open handle to USB QPX device"});
  }
  window_->btnStartClick();
  EXPECT_TRUE(dialogs_->shown.contains("Error: The selected device is not communicating."));
}

TEST_P(MainFormTest, RemovalClosesTheDeviceAndTheListForgetsIt) {
  ASSERT_TRUE(AdapterReady());
  gadget_->Unplug(true);
  ASSERT_TRUE(ProcessUntil([&] { return !window_->IsDeviceOpen(); }));
  ASSERT_TRUE(ProcessUntil([&] { return !window_->Devices().Find(kAdapterPath); }));
  gadget_->Plug();
  ASSERT_TRUE(ProcessUntil([&] { return window_->Devices().Find(kAdapterPath).has_value(); }));
  window_->SelectDevice(*window_->Devices().Find(kAdapterPath));
  EXPECT_TRUE(AdapterReady());
}

TEST_P(MainFormTest, TheWindowIsThemedWithTheLibraryAndPaintedByTheToolkitWithout) {
  ASSERT_TRUE(AdapterReady());
  theme::TThemeManager* manager = window_->ThemeManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->GetIsMainManager());
  EXPECT_EQ(manager->Options(), theme::kDefaultThemeOptions);
  EXPECT_TRUE(theme::ThemeServices().GetThemesEnabled());
  EXPECT_TRUE(manager->List(theme::cfForm).Find(window_.get()));
  EXPECT_EQ(manager->List(theme::cfButtonControl).Count(), 2);  // Start and Close
  EXPECT_EQ(manager->List(theme::cfSpeedButton).Count(), 1);    // the file browser
  const std::string kind = GetParam() == UsbKind::WinUsb ? "winusb" : "fileclass";
  Screenshot(("kivren-themed-" + kind).c_str());

  theme::FreeThemeServices();
  theme::SetThemeLibraryFile(test::BinDirectory() + "/libno_such_uxtheme.so");
  EXPECT_FALSE(theme::ThemeServices().ThemesAvailable());
  Screenshot(("kivren-unthemed-" + kind).c_str());
  theme::FreeThemeServices();
  theme::SetThemeLibraryFile("");
}

INSTANTIATE_TEST_SUITE_P(BothClasses, MainFormTest,
                         ::testing::Values(UsbKind::FileClass, UsbKind::WinUsb),
                         ::testing::PrintToStringParamName());

TEST(MainFormLayoutTest, TabsFollowTheCommandLine) {
  auto host = std::make_shared<fake::TFakeUsbHost>();
  for (const auto& [arguments, traceTabs] :
       {std::pair{QStringList{}, false}, std::pair{QStringList{"/D"}, true}}) {
    TMainFormOptions options;
    options.host = host;
    options.ticks = std::make_shared<TSystemTickSource>();
    options.dialogs = std::make_shared<RecordingDialogs>();
    options.arguments = arguments;
    TMainForm window(std::move(options));
    window.show();
    EXPECT_EQ(window.size(), QSize(TMainForm::kClientWidth, TMainForm::kClientHeight));
    EXPECT_EQ(window.Pages()->isTabVisible(1), traceTabs);
    EXPECT_EQ(window.Pages()->isTabVisible(2), traceTabs);
    EXPECT_EQ(window.Pages()->currentIndex(), 0);
    EXPECT_EQ(window.FileDateLabel()->text(), "?");
  }
}

}  // namespace
}  // namespace tola::flash
