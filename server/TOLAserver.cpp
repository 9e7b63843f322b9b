// TOLAserver: owns the link to the adapter and shares it among the client library's connections.
// Started by the client library when none runs; runs hidden (optionally with a tray icon) and ends
// by itself 3 s after its last client process has gone.
//
// Command line: "-L" (any case) sets the logging switch.
// Exit status: 0, also when another server already runs; 1 when it cannot start.

#include <QApplication>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "links/SerialConduit.h"
#include "platform/DebugOutput.h"
#include "platform/InstanceLock.h"
#include "platform/ProcessPriority.h"
#include "platform/qt/QtPlatform.h"
#include "platform/qt/StopSignals.h"
#include "server/MainModel.h"
#include "server/Mainunit.h"
#include "server/SettingsModel.h"
#include "server/Zelipc.h"

namespace {

constexpr char kInstanceLockName[] = "Global\\TOLA_Server_Lock";
// The FTDI link opens its converter with this argument.
constexpr char kFtdiOpenArgument[] = "588207";

// The adapter manager's link table: entry 1 serial, 2 USB file-class, 3 FTDI, 4 WinUSB; 0 and 5
// stay empty. A link's factory goes into its entry's Create; a link that needs to hear of its
// device's removal keeps `hooks` and registers the device it opens.
tola::TLinkTable BuildLinkTable(tola::TDeviceRemovalHooks& hooks) {
  (void)hooks;
  tola::TLinkTable table;
  table[1].Create = []() -> std::unique_ptr<tola::TConduit> {
    return std::make_unique<tola::TSerialConduit>();
  };
  table[3].Param1 = kFtdiOpenArgument;
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits both.
  tola::BlockStopSignals();
  tola::RaiseProcessPriority();

  // Another server (published, or still starting and holding the lock): leave without a word.
  uint32_t running = 0;
  if (tola::ServerRunning(running)) return 0;
  std::optional<tola::InstanceLock> instance = tola::InstanceLock::TryAcquire(kInstanceLockName);
  if (!instance) return 0;

  tola::SelectQtPlatform();
  QApplication app(argc, argv);
  QApplication::setApplicationName("TOLA Server");
  // Dialogs closing while the main window is hidden must not end the program; it ends when the
  // main window agrees to close.
  QApplication::setQuitOnLastWindowClosed(false);

  tola::TMainFormOptions options;
  options.BuildLinks = BuildLinkTable;
  options.LoggingSwitch = tola::LoggingSwitchGiven(argc, argv);
  options.Settings = tola::ReadServerStartSettings();

  std::unique_ptr<tola::TMainForm> window;
  try {
    window = std::make_unique<tola::TMainForm>(std::move(options));
  } catch (const std::exception& error) {
    tola::DebugOutput(std::string("TOLAserver: ") + error.what());
    return 1;
  } catch (...) {
    tola::DebugOutput("TOLAserver: start-up failed");
    return 1;
  }

  // A stop request ends the loop; the window's destruction then stops the server in order.
  tola::TStopSignalNotifier stop([] { QCoreApplication::quit(); });

  // The window stays hidden; the tray icon, where there is one, shows it.
  const int status = QApplication::exec();
  window.reset();
  return status;
}
