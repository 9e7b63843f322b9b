// The main window offscreen with a real request server behind it and the simulated adapter on its
// link: the status texts it shows, a rendering for reviewers, and the device-removal hooks'
// dispatch to the main thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/Mainunit.h"
#include "server/Serverobj.h"
#include "sim/SimConduit.h"
#include "tests/helpers/ConfigFolders.h"
#include "tests/helpers/FakeTickSource.h"
#include "tests/helpers/FontChecks.h"
#include "tests/helpers/ProcessUntil.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

using namespace std::chrono_literals;

using test::ProcessUntil;

// The simulated adapter behind a link that describes its port as told, as the serial link
// describes its device ("path : rate").
class DescribedSimConduit : public sim::SimConduit {
 public:
  explicit DescribedSimConduit(std::string info) : info_(std::move(info)) {}
  std::string GetPortInfo() override { return info_; }

 private:
  std::string info_;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshObjectPrefix();
    MakeWindow();
  }

  /// @param[in] portInfo the link's port description; empty: the simulated link's own
  void MakeWindow(const TTickSource* clock = nullptr, const std::string& portInfo = {}) {
    window.reset();
    closed = false;
    TMainFormOptions options;
    options.Ticks = clock;
    options.BuildLinks = [portInfo](TDeviceRemovalHooks&) {
      TLinkTable table;
      table[1].Create = [portInfo]() -> std::unique_ptr<TConduit> {
        if (portInfo.empty()) return std::make_unique<sim::SimConduit>();
        return std::make_unique<DescribedSimConduit>(portInfo);
      };
      return table;
    };
    options.Settings.TrayIconVisible = true;  // asks for the icon; offscreen has no tray
    options.OnClosed = [this] { closed = true; };
    window = std::make_unique<TMainForm>(std::move(options));
  }

  test::ConfigFolders folders;
  test::FakeTickSource ticks;  // for a window given it (MakeWindow(&ticks)); outlives the window
  std::unique_ptr<TMainForm> window;
  bool closed = false;
};

TEST_F(MainWindowTest, ShowsTheConnectedAdapter) {
  EXPECT_FALSE(window->isVisible());  // starts hidden
  EXPECT_EQ(window->windowTitle(), "TOLA Server");
  EXPECT_FALSE(window->TrayIcon->isVisible());  // no notification area offscreen
  EXPECT_EQ(window->TrayIcon->toolTip(), "TOLA Server");
  EXPECT_EQ(window->StatsList->topLevelItemCount(), 18);

  // A client connected: one slot and one counted process.
  TZelQueue client(TZelQueue::sdClient);
  UpdateProcessCount(true);
  window->show();
  ASSERT_TRUE(ProcessUntil([&] {
    window->TimerTimer();
    return window->Model().View().Version == "Version 2.05" &&
           window->Model().View().Values[11] == "03";
  }));

  EXPECT_EQ(window->stStatus->text(), "Connected");
  EXPECT_EQ(window->stPort->text(), "Sim Device");
  EXPECT_EQ(window->stPortInfo->text(), "In-process simulation");
  EXPECT_EQ(window->stVersion->text(), "Version 2.05");
  EXPECT_EQ(window->StatusPanel0->text(), "Applications Connected:  1");
  EXPECT_EQ(window->StatsList->topLevelItem(12)->text(1), "250kbps");
  EXPECT_EQ(window->StatsList->topLevelItem(17)->text(1), "1");
  EXPECT_EQ(window->StatsList->topLevelItem(8)->text(0), "Tola Server Packets Received");

  const QString folder = QStringLiteral(TOLA_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(window->grab().save(folder + "/main-window.png"));
  window->StatsList->scrollToBottom();  // the status rows
  EXPECT_TRUE(window->grab().save(folder + "/main-window-status.png"));
  UpdateProcessCount(false);
}

// The serial link's "path : rate" is shown whole: a pty's from the start, a longer path by a wider
// window as far as the screen allows; one longer than that is cut in the middle, whole in the
// tool tip, and the window stays on the screen.
TEST_F(MainWindowTest, PortDescriptionsAreShownWholeOrCutInTheMiddleWithinTheScreen) {
  struct Case {
    std::string info;
    bool designedWidth;  // fits the window as it starts
  };
  const Case cases[] = {
      {"/dev/pts/12 : 115200", true},
      {"/dev/ttyUSB10 : 115200", true},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 : 115200", false},
      {"/dev/serial/by-id/usb-" + std::string(400, 'x') + "-port0 : 115200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    MakeWindow(nullptr, c.info);
    window->show();
    const int designed = window->width();
    ASSERT_TRUE(ProcessUntil([&] {
      window->TimerTimer();
      return window->Model().View().Status == "Connected" &&
             window->Model().View().PortInfo == c.info;
    }));
    const QString info = QString::fromStdString(c.info);
    const QString shown = window->stPortInfo->text();
    const int screen = window->screen()->availableGeometry().width();
    EXPECT_LE(window->width(), screen);
    EXPECT_EQ(test::ClippedTexts(window.get()), std::vector<std::string>{});
    if (c.designedWidth) {
      EXPECT_EQ(shown.toStdString(), c.info);
      EXPECT_EQ(window->width(), designed);
    } else if (shown == info) {
      EXPECT_EQ(window->stPortInfo->toolTip().toStdString(), "");
      EXPECT_GT(window->width(), designed);
    } else {
      // Only a text the screen cannot hold is cut, and then the window takes the screen's width.
      EXPECT_EQ(window->stPortInfo->toolTip().toStdString(), c.info);
      EXPECT_TRUE(shown.startsWith("/dev/serial/by-id/usb-")) << shown.toStdString();
      EXPECT_TRUE(shown.endsWith("-port0 : 115200")) << shown.toStdString();
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
      EXPECT_GT(window->width(), screen - 60);
    }
  }
}

TEST_F(MainWindowTest, RemovalNoticesRunOnTheMainThread) {
  std::thread::id calledOn;
  int calls = 0;
  const TRemovalToken token = window->RegisterDeviceRemoval("/sys/devices/usb1/1-1", [&](void*) {
    calledOn = std::this_thread::get_id();
    ++calls;
  });
  std::thread([&] { window->DeviceRemovalHooks().DeviceRemoved("/sys/devices/usb1/1-1"); }).join();
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(ProcessUntil([&] { return calls == 1; }));
  EXPECT_EQ(calledOn, std::this_thread::get_id());

  window->UnregisterDeviceRemoval(token);
  window->DeviceRemovalHooks().DeviceRemoved("/sys/devices/usb1/1-1");
  QApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

TEST_F(MainWindowTest, ExitClosesWhenNoClientRemains) {
  window->RequestClose();
  EXPECT_TRUE(closed);
}

// The id of the server whose end was marked as meant, and the published id, as clients read them.
std::pair<uint32_t, uint32_t> EndMarkAndId(TMainForm& window) {
  const TSharedHeader& header = window.Server().Queue().Header();
  return {header.StoppedServer, header.ServerWindow};
}

// With a client connected and the close question on screen, a stop request ends the window at once
// without an answer, and the Yes answer ends it too; both mark the end as meant, so the client's
// library starts no other server for it.
TEST_F(MainWindowTest, AStopOrTheUsersYesEndsTheServerAndMarksTheEndAsMeant) {
  TZelQueue client(TZelQueue::sdClient);
  ASSERT_GE(client.SlotIndex(), 0);
  const std::function<void()> ends[] = {
      [this] { window->Stop(); },
      [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
      },
  };
  for (const auto& end : ends) {
    MakeWindow();
    window->show();
    ASSERT_EQ(EndMarkAndId(*window), std::make_pair(0u, CurrentProcessId()));
    bool asked = false;
    QTimer::singleShot(0, window.get(), [&] {
      asked = QApplication::activeModalWidget() != nullptr;
      end();
    });
    window->RequestClose();  // the tray's "Exit": the question's loop runs until the end
    EXPECT_TRUE(asked);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(EndMarkAndId(*window), std::make_pair(CurrentProcessId(), 0u));
  }
}

// The auto-exit after the last client is no one's purpose: the next client's library starts a
// server as before.
TEST_F(MainWindowTest, TheAutoExitLeavesNoMark) {
  MakeWindow(&ticks);
  ASSERT_TRUE(UpdateProcessCount(true));
  window->TimerTimer();
  ASSERT_TRUE(UpdateProcessCount(false));
  window->TimerTimer();
  ticks.Advance(TMainModel::kAutoExitMs + 1);
  window->TimerTimer();
  EXPECT_TRUE(closed);
  EXPECT_EQ(EndMarkAndId(*window), std::make_pair(0u, 0u));
}

}  // namespace
}  // namespace tola
