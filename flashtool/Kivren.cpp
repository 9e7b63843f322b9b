// Kivren: replaces the adapter's firmware over USB from a firmware file.
//
// Command line: Kivren [-d | /d] [FILE]
//   -d, /d  also show the trace of frames ("ZEL Messaging") and the loaded records ("Hex File")
//   FILE    the firmware file to preselect

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "flashtool/CommandLine.h"
#include "flashtool/Mainunit.h"
#include "platform/qt/QtPlatform.h"
#include "platform/qt/UsbDeviceMonitor.h"
#include "platform/usb/UsbHost.h"
#include "platform/usb/WinUsbFunctions.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace {

constexpr char kUsage[] =
    "usage: Kivren [-d | /d] [FILE]\n"
    "Replaces the firmware of an adapter attached by USB.\n"
    "\n"
    "  FILE        firmware file (an INI header and Intel HEX record lines) to preselect\n"
    "  -d, /d      also show the frame trace and the loaded record lines\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "\"QPX\" is the adapter's name on its own USB interfaces. The message\n"
    "\"Can't open handle to USB QPX device\" says the selected adapter's USB device could not\n"
    "be opened: TOLAserver or another Kivren holds it, or the user may not open it.\n"
    "The README shows a firmware file with its header keys.\n";

// The last net for memory that runs out in an event handler (the toolkit cannot carry an
// exception through its event loop): the tool says so, and the step that needed the memory is
// dropped.
class TKivrenApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
      QMessageBox::critical(activeWindow(), applicationName(), tola::flash::kOutOfMemoryText);
      return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display: answered before the toolkit starts.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Kivren %s\n", TOLA_VERSION);
      return 0;
    }
  }

  const bool platformChosenHere = tola::SelectQtPlatform(argc, argv);
  // The toolkit takes its own options (-platform, -style, ...) out of argv here, so what is left
  // is ours: any other option, with one dash or two, is unknown rather than a file name.
  TKivrenApplication app(argc, argv);
  tola::flash::TCommandLine commandLine = tola::flash::ReadCommandLine(argc, argv);
  if (!commandLine.unknownOption.isEmpty()) {
    std::fprintf(stderr, "Kivren: unknown option %s\n%s",
                 commandLine.unknownOption.toLocal8Bit().constData(), kUsage);
    return 2;
  }
  // The tool is only a window: on the offscreen platform, which stands in where no display opens,
  // nobody could see or answer it.
  if (platformChosenHere && tola::RunsOffscreen()) {
    std::fprintf(stderr, "Kivren: %s\n", tola::NoDisplayText().c_str());
    return 1;
  }
  QApplication::setApplicationName("Adapter Firmware Update");

  tola::flash::TMainFormOptions options;
  options.host = tola::SystemUsbHost();
  options.loadWinUsb = [] { return tola::LoadWinUsbFunctions(); };
  options.ticks = std::make_shared<tola::TSystemTickSource>();
  options.dialogs = tola::flash::DesktopDialogs();
  options.arguments = std::move(commandLine.arguments);

  int result = 0;
  try {
    tola::flash::TMainForm window(std::move(options));
    tola::TUsbDeviceMonitor monitor(
        [&window](const std::string& path, tola::TUsbBusAddress) { window.DeviceRemoved(path); });
    window.show();
    result = QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), error.what());
  }
  // The visual-styles library draws with the application object: let it go first.
  tola::theme::FreeThemeServices();
  tola::theme::FinalizeThemeLibrary();
  return result;
}
