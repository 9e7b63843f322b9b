// TOLAserver: owns the link to the adapter and shares it among the client library's connections.
// Started by the client library when none runs; runs hidden (optionally with a tray icon) and ends
// by itself 3 s after its last client process has gone.
//
// Command line: "-L" (any case) sets the logging switch; --help, --version and --running print
// and exit. Exit status: 0, also when another server already runs (said on stderr); 1 when it
// cannot start (--running: when none runs); 2 for an unknown option or an argument (it takes none).

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "links/FtdiConduit.h"
#include "links/SerialConduit.h"
#include "links/UsbConduit.h"
#include "links/WinUsbConduit.h"
#include "platform/DebugOutput.h"
#include "platform/InstanceLock.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/ProcessPriority.h"
#include "platform/ProcessStart.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"
#include "platform/qt/QtPlatform.h"
#include "platform/qt/StopSignals.h"
#include "platform/qt/UsbDeviceMonitor.h"
#include "platform/usb/Ftdi.h"
#include "platform/usb/UsbHost.h"
#include "server/MainModel.h"
#include "server/Mainunit.h"
#include "server/SettingsModel.h"
#include "wire/Zelipc.h"

namespace {

constexpr char kInstanceLockName[] = "Global\\TOLA_Server_Lock";
// An ending server stops within a second or two; a starting one publishes within one status tick.
constexpr uint32_t kTakeOverWaitMs = 10000;
constexpr uint32_t kTakeOverLookMs = 50;
// The FTDI link opens its converter with this argument.
constexpr char kFtdiOpenArgument[] = "588207";

// The adapter manager's link table: entry 1 serial, 2 USB file-class, 3 FTDI, 4 WinUSB; 0 and 5
// stay empty. The USB links register the devices they open with the main window's removal hooks.
tola::TLinkTable BuildLinkTable(tola::TDeviceRemovalHooks& hooks) {
  auto registerRemoval = [&hooks](const std::string& path, tola::TUsbBusAddress address,
                                  tola::TDeviceRemovedEvent onRemoved) {
    return hooks.Register(path, std::move(onRemoved), address);
  };
  auto unregisterRemoval = [&hooks](uint64_t token) { hooks.Unregister(token); };
  tola::TUsbLinkServices usb{tola::SystemUsbHost(), nullptr, registerRemoval, unregisterRemoval};

  tola::TLinkTable table;
  table[1].Create = []() -> std::unique_ptr<tola::TConduit> {
    return std::make_unique<tola::TSerialConduit>();
  };
  table[2].Create = [usb]() -> std::unique_ptr<tola::TConduit> {
    return std::make_unique<tola::TUsbConduit>(usb);
  };
  // Throws without the converter library; the manager then leaves the entry empty.
  table[3].Create = [registerRemoval, unregisterRemoval]() -> std::unique_ptr<tola::TConduit> {
    return std::make_unique<tola::TFtdiConduit>(
        tola::TFtdiLinkServices{tola::LoadFtdiLibrary(), registerRemoval, unregisterRemoval});
  };
  table[3].Param1 = kFtdiOpenArgument;
  table[4].Create = [usb]() -> std::unique_ptr<tola::TConduit> {
    return std::make_unique<tola::TWinUsbConduit>(usb);
  };
  return table;
}

constexpr char kUsageLine[] = "usage: TOLAserver [-L] [--help] [--version] [--running]\n";
// What --help says after the usage line.
constexpr char kUsageDetails[] =
    "Owns the link to the vehicle-network adapter and shares it among the applications that use\n"
    "libTOLA.so. The library starts the server when none runs; it ends by itself 3 s after its\n"
    "last client process has gone. Only one server runs per user; a second one says so on\n"
    "standard error and ends.\n"
    "  -L         start with the window's Logging switch on (-l works too); the switch is only\n"
    "             recorded: no trace file is written\n"
    "  --running  say whether a server of this user runs, and its pid; exit status 0 when one\n"
    "             runs, 1 when none does\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "With TOLA_DEBUG=1 it names on standard error each serial port and USB device it tries and\n"
    "why it passed it over, and says when it connects and through what. TOLA_EXTRA_PORTS\n"
    "(colon-separated paths) adds serial ports to those it finds.\n"
    "The window stays hidden; the tray icon shows it when the value \"Visible\"=dword:00000001 is\n"
    "under [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA] in Kestro/TOLA.reg of the first folder of\n"
    "$XDG_CONFIG_DIRS (default /etc/xdg).\n";

// --running: what the shared header says, without creating anything. @returns the exit status.
int ReportRunning() {
  uint32_t running = 0;
  try {
    if (tola::ServerRunning(running)) {
      std::printf("TOLAserver running (pid %u)\n", running);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TOLAserver: the shared objects cannot be looked at: %s\n", error.what());
    return 1;
  }
  std::printf("no TOLAserver runs\n");
  return 1;
}

// Options that print and exit, checked before anything else so they never start a server.
// Returns the exit status when the program should end now.
std::optional<int> HandleInformationOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsageLine, stdout);
      std::fputs(kUsageDetails, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("TOLAserver %s\n", TOLA_VERSION);
      return 0;
    }
    if (arg == "--running") return ReportRunning();
    if (arg.size() > 1 && arg[0] == '-' && arg != "-L" && arg != "-l") {
      std::fprintf(stderr, "TOLAserver: unknown option %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  // An argument that is no option was meant for something: a server started anyway would leave
  // its caller guessing what became of it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "-L" && arg != "-l") {
      std::fprintf(stderr, "TOLAserver: unexpected argument \"%s\": it takes options only\n%s",
                   argv[i], kUsageLine);
      return 2;
    }
  }
  return std::nullopt;
}

// Another server that holds the lock is either starting (it publishes soon: leave to it) or ending
// (it has cleared its id: take over once it is gone, so the process that started this one is
// served). One that does neither within the bound is left alone.
// `running` is the other server's pid when it has published one.
std::optional<tola::InstanceLock> TakeOverFromAnyOtherServer(uint32_t& running) {
  const uint32_t start = tola::GetTickCount();
  for (;;) {
    running = 0;
    if (tola::ServerRunning(running)) return std::nullopt;
    if (auto instance = tola::InstanceLock::TryAcquire(kInstanceLockName)) return instance;
    if (tola::TicksSince(start) > kTakeOverWaitMs) return std::nullopt;
    tola::SleepMs(kTakeOverLookMs);
  }
}

// The system's error code behind a start-up failure, 0 when there is none.
int SystemErrorCode(const std::exception& error) {
  if (const auto* area = dynamic_cast<const tola::EIPCMem*>(&error)) return area->Code();
  if (const auto* system = dynamic_cast<const tola::SystemError*>(&error)) return system->Code();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by hand with its diagnostics piped into a reader that stops early (`head`), the server
  // goes on; only what it writes is lost.
  tola::KeepRunningWhenOutputCloses();
  if (std::optional<int> status = HandleInformationOptions(argc, argv)) return *status;
  // Before any thread exists, so every thread inherits both.
  tola::BlockStopSignals();
  tola::RaiseProcessPriority();

  std::optional<tola::InstanceLock> instance;
  uint32_t running = 0;
  try {
    if (auto taken = TakeOverFromAnyOtherServer(running)) instance.emplace(std::move(*taken));
  } catch (const tola::SystemError& error) {
    // Said whether or not debugging output is on: no server of this user can run until the
    // user clears the way.
    std::fprintf(stderr,
                 "TOLAserver: no usable folder for the shared objects in /dev/shm: %s, so the "
                 "server does not start.\n",
                 error.what());
    return 1;
  }
  if (!instance) {
    // Said whether or not debugging output is on: whoever started this one should know why it
    // ended at once.
    if (running != 0) {
      std::fprintf(stderr, "TOLAserver: a server already runs (pid %u); this one ends.\n", running);
    } else {
      std::fprintf(stderr,
                   "TOLAserver: another server holds the instance lock but did not publish "
                   "itself within %u s; this one ends.\n",
                   kTakeOverWaitMs / 1000);
    }
    return 0;
  }
  tola::DebugOutput("TOLAserver: pid " + std::to_string(tola::CurrentProcessId()) +
                    ", shared objects in " + tola::SharedObjectDirectory());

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
    if (SystemErrorCode(error) == ENOSPC) {
      // Said whether or not debugging output is on: the user has to make room.
      std::fprintf(stderr,
                   "TOLAserver: no room for the shared objects in %s: the file system is full, "
                   "so the server does not start.\n",
                   tola::SharedObjectDirectory().c_str());
    }
    tola::DebugOutput(std::string("TOLAserver: ") + error.what());
    return 1;
  } catch (...) {
    tola::DebugOutput("TOLAserver: start-up failed");
    return 1;
  }

  // A stop request is no question: the window ends the loop at once, shown or not, a question or
  // a dialog on screen or not; its destruction then stops the server in order.
  tola::TStopSignalNotifier stop([&window] { window->Stop(); });
  // USB arrivals wake the links' searches; removals reach the links through the window's hooks.
  auto monitor = std::make_unique<tola::TUsbDeviceMonitor>(
      [&hooks = window->DeviceRemovalHooks()](const std::string& path,
                                              tola::TUsbBusAddress address) {
        hooks.DeviceRemoved(path, address);
      });

  // The window stays hidden; the tray icon, where there is one, shows it.
  const int status = QApplication::exec();
  monitor.reset();
  window.reset();
  return status;
}
