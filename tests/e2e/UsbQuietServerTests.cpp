// The real TOLAserver as the test suite, the benchmarks and the demo start it (TOLA_SYSFS_ROOT at
// an empty folder) never reaches the machine's USB devices, even with the adapter and a plain
// FTDI converter plugged in: umockdev plays those devices, and a preload library of the test's
// own records every path the server opens. Runs under umockdev-wrapper, never in sanitizer builds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/UsbIds.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/Umockdev.h"
#include "tests/helpers/WaitUntil.h"

namespace tola {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Hex4;

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UsbQuietServerTest, ServerInTheTestEnvironmentOpensNoUsbPath) {
  if (!test::UnderUmockdevWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
  const test::Testbed testbed(umockdev_testbed_new());
  struct Device {
    const char* name;
    uint16_t vendor;
    uint16_t product;
    const char* address;
    const char* node;
  };
  for (const Device& device : {Device{"1-1", kFileClassMatch.VendorId, kFileClassMatch.ProductId,
                                      "2", "/dev/bus/usb/001/002"},
                               Device{"1-2", 0x0403, 0x6001, "3", "/dev/bus/usb/001/003"}}) {
    gchar* path = umockdev_testbed_add_device(
        testbed.get(), "usb", device.name, nullptr, "idVendor", Hex4(device.vendor).c_str(),
        "idProduct", Hex4(device.product).c_str(), "busnum", "1", "devnum", device.address, nullptr,
        "DEVTYPE", "usb_device", "DEVNAME", device.node, nullptr);
    const std::string interfaceName = std::string(device.name) + ":1.0";
    g_free(umockdev_testbed_add_device(testbed.get(), "usb", interfaceName.c_str(), path,
                                       "bInterfaceNumber", "00", nullptr, "DEVTYPE",
                                       "usb_interface", nullptr));
    g_free(path);
  }

  const test::TempDirectory sandbox;
  const fs::path folder{sandbox.Path()};
  test::UseFreshObjectPrefix();
  test::UsePrivateFolders(folder);
  for (const char* name : {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "TOLA_EXTRA_PORTS", "DISPLAY",
                           "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    unsetenv(name);
  }
  const fs::path log = folder / "opens.log";
  setenv("TOLA_TEST_OPEN_LOG", log.c_str(), 1);
  const std::string ownPreload = std::getenv("LD_PRELOAD");
  setenv("LD_PRELOAD", (test::BinDirectory() + "/libtola_open_recorder.so:" + ownPreload).c_str(),
         1);
  test::SpawnedProcess server({test::BinDirectory() + "/TOLAserver"});
  setenv("LD_PRELOAD", ownPreload.c_str(), 1);
  unsetenv("TOLA_TEST_OPEN_LOG");
  ASSERT_NE(server.Pid(), 0);

  // The links search from the moment the server has set up its shared area: a USB link at once,
  // the FTDI link every 60 ms.
  const auto published = [&] {
    for (const std::string& line : Lines(log)) {
      if (line.find("TOLA_Driver") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::WaitUntil(published, 30s)) << server.Output();
  std::this_thread::sleep_for(2s);
  server.Terminate();
  server.Wait(10s);

  std::string usbPaths;
  for (const std::string& line : Lines(log)) {
    if (line.rfind("/dev/bus/usb", 0) == 0 || line.rfind("/sys/bus/usb", 0) == 0) {
      usbPaths += line + "\n";
    }
  }
  EXPECT_EQ(usbPaths, "");
}

}  // namespace
}  // namespace tola
