// The USB layer's own rules: friendly names from untrusted attribute bytes, the generated udev
// rule, and the fake back end's exclusive open and transfers (the contract the links rely on).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysfsRoot.h"
#include "platform/usb/FakeUsb.h"
#include "platform/usb/TtyLock.h"
#include "platform/usb/UdevDevices.h"
#include "platform/usb/UdevRulesText.h"
#include "platform/usb/UsbIds.h"
#include "platform/usb/UsbMonitor.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/WaitUntil.h"

namespace tola {
namespace {

TEST(UsbFriendlyNameTest, ProductElseModelElsePathAsValidUtf8OfAtMost255Characters) {
  const std::string path = "/sys/devices/x/1-1";
  struct Case {
    std::string product, model, expected;
  };
  const std::vector<Case> cases = {
      {"Lumbrel QPX", "QPX_2", "Lumbrel QPX"},
      {"", "QPX_2", "QPX_2"},
      {"", "", path},
      {"Caf\xE9", "", "Caf\xC3\xA9"},                    // Latin-1 byte
      {"Caf\xC3\xA9", "", "Caf\xC3\xA9"},                // already UTF-8
      {"\xC0\xAF", "", "\xC3\x80\xC2\xAF"},              // overlong form: not UTF-8
      {"\xED\xA0\x80", "", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate: not UTF-8
      {"A\xF0\x9F", "", "A\xC3\xB0\xC2\x9F"},            // cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(UsbFriendlyName(c.product, c.model, path), c.expected);

  const std::string longName(300, '\xE9');  // 300 Latin-1 characters, 600 bytes in UTF-8
  const std::string name = UsbFriendlyName(longName, "", path);
  EXPECT_EQ(name.size(), 510u);
  EXPECT_EQ(name.substr(0, 2), "\xC3\xA9");
}

// Before a converter is driven directly its tty is locked, so a serial port in use is never taken
// from its holder; a tty that cannot be opened could be held, and refuses too.
TEST(TtyLockTest, TakesOnlyATtyItCanShowFree) {
  const test::TempDirectory folder;
  const std::string node = folder.Path() + "/ttyUSB0";
  std::ofstream(node).put('\0');
  {
    TTtyLock lock;
    ASSERT_TRUE(lock.Take(node));
    EXPECT_FALSE(TTtyLock().Take(node));  // held
  }
  EXPECT_TRUE(TTtyLock().Take(node));                        // let go
  EXPECT_TRUE(TTtyLock().Take(folder.Path() + "/ttyUSB9"));  // no node: nothing holds it

  // A node we may not open. Root may open anything, so the check runs in a child that has
  // given root up.
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    } else if (::chmod(node.c_str(), 0) != 0) {
      ::_exit(3);
    }
    if (::access(node.c_str(), R_OK | W_OK) == 0) ::_exit(4);  // it opens after all
    ::_exit(TTtyLock().Take(node) ? 1 : 0);
  }
  int result = 0;
  ASSERT_EQ(::waitpid(child, &result, 0), child);
  ASSERT_TRUE(WIFEXITED(result));
  if (WEXITSTATUS(result) >= 3)
    GTEST_SKIP() << "no user here who may not open the node (" << WEXITSTATUS(result) << ")";
  EXPECT_EQ(WEXITSTATUS(result), 0) << "a tty that may not be opened was taken as free";
}

// The rule moves only the adapter's own devices to plugdev: FTDI's plain converter is in many
// other serial adapters, whose users reach them through dialout.
TEST(UdevRulesTest, PlugdevGetsOnlyTheAdaptersOwnIds) {
  std::vector<std::string> rules;
  std::istringstream lines(UdevRulesText());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') rules.push_back(line);
  }
  const auto has = [](const std::string& rule, const std::string& part) {
    return rule.find(part) != std::string::npos;
  };
  int plugdev = 0;
  int ttys = 0;
  int plainTtys = 0;
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    const bool plain = has(rule, "{idVendor}==\"0403\"");
    EXPECT_TRUE(plain || has(rule, "{idVendor}==\"1209\""));
    EXPECT_EQ(has(rule, "GROUP=\"plugdev\""), !plain);
    EXPECT_EQ(has(rule, "MODE="), !plain);
    EXPECT_EQ(has(rule, "TAG+=\"uaccess\""), plain);
    plugdev += plain ? 0 : 1;
    ttys += has(rule, "SUBSYSTEM==\"tty\"") ? 1 : 0;
    // The plain converter's tty is opened to prove it free before the converter is taken, so
    // the user at the seat may open it too; it keeps its group.
    plainTtys += plain && has(rule, "SUBSYSTEM==\"tty\"") ? 1 : 0;
  }
  EXPECT_EQ(plugdev, 4);  // both classes, the adapter's converter and its tty
  EXPECT_EQ(ttys, 2);
  EXPECT_EQ(plainTtys, 1);
  for (const char* product : {"7a51", "7a52", "7a53", "6001"}) {
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const std::string& rule) {
      return has(rule, std::string("ATTR{idProduct}==\"") + product + "\"");
    })) << product;
  }
  EXPECT_NE(kFileClassMatch.ProductId, kWinUsbMatch.ProductId);  // the classes never overlap
}

TEST(FakeUsbTest, TransfersWaitCancelAndEndWithTheDevice) {
  fake::TFakeUsbHost host;
  auto gadget = host.AddDevice({"/sys/x/1-1", kFileClassMatch, "x", fake::FileClassEndpoints()});
  TUsbStatus status = TUsbStatus::Error;
  auto device = host.Open("/sys/x/1-1", kFileClassMatch, status);
  ASSERT_TRUE(device);
  EXPECT_FALSE(host.Open("/sys/x/1-1", kFileClassMatch, status));
  EXPECT_EQ(status, TUsbStatus::Busy);

  auto read = device->NewTransfer(0x81);
  uint8_t buffer[4];
  int count = -1;
  ASSERT_EQ(read->Submit(buffer, 4), TUsbStatus::Ok);
  EXPECT_EQ(read->Wait(1, count), TUsbStatus::TimedOut);
  gadget->ToHost({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(read->Wait(1000, count), TUsbStatus::Ok);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(read->Submit(buffer, 4), TUsbStatus::Ok);
  EXPECT_EQ(read->Wait(1000, count), TUsbStatus::Ok);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(read->Submit(buffer, 4), TUsbStatus::Ok);
  EXPECT_EQ(read->CancelAndWait(count), TUsbStatus::Cancelled);

  ASSERT_EQ(read->Submit(buffer, 4), TUsbStatus::Ok);
  gadget->Unplug(false);
  EXPECT_EQ(read->Wait(1000, count), TUsbStatus::NoDevice);
  EXPECT_EQ(read->Submit(buffer, 4), TUsbStatus::NoDevice);
  EXPECT_TRUE(host.Enumerate(kFileClassMatch).empty());
  gadget->Plug();
  EXPECT_EQ(host.Enumerate(kFileClassMatch).size(), 1u);
}

// Without a udev monitor, one listing per period tells every searcher of a new device.
TEST(UsbPollingMonitorTest, NewDeviceNameWakesSearchersAndRemovalDoesNot) {
  test::TempDirectory folder;
  const std::filesystem::path devices = folder.Path();
  std::ofstream(devices / "1-1").put('x');
  TUsbArrivals arrivals;
  {
    TUsbPollingMonitor polling(arrivals, 1, devices.string());
    EXPECT_TRUE(arrivals.HasMonitor());
    const uint64_t start = arrivals.Generation();  // marking it monitored woke the searchers once
    const auto listed = [&](uint64_t count) {
      return test::WaitUntil([&] { return polling.Listings() >= count; }, std::chrono::minutes(1));
    };
    ASSERT_TRUE(listed(polling.Listings() + 2));
    EXPECT_EQ(arrivals.Generation(), start);

    std::ofstream(devices / "1-2").put('x');
    EXPECT_TRUE(arrivals.WaitChange(start, 60000, nullptr));
    const uint64_t added = arrivals.Generation();
    std::filesystem::remove(devices / "1-1");
    ASSERT_TRUE(listed(polling.Listings() + 2));
    EXPECT_EQ(arrivals.Generation(), added);
  }
  EXPECT_FALSE(arrivals.HasMonitor());
}

// The one switch that keeps tests, benchmarks and the demo off the machine's USB devices: any
// sysfs tree but the machine's own hides them, and with them the device monitor.
TEST(UsbVisibilityTest, OnlyTheMachinesSysfsShowsUsbDevices) {
  struct Case {
    const char* root;  // null: unset
    bool visible;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"/sys", true},
                        Case{"/sys/", true}, Case{"/tmp/tola/sys", false}, Case{"/", false}}) {
    SCOPED_TRACE(c.root != nullptr ? c.root : "(unset)");
    if (c.root != nullptr) {
      setenv("TOLA_SYSFS_ROOT", c.root, 1);
    } else {
      unsetenv("TOLA_SYSFS_ROOT");
    }
    EXPECT_EQ(UsbDevicesVisible(), c.visible);
    if (!c.visible) {
      EXPECT_TRUE(udev::FindUsbDevices(0x0403, 0x6001, std::nullopt).empty());
      EXPECT_FALSE(TUsbMonitor::Create());
    }
  }
  unsetenv("TOLA_SYSFS_ROOT");
}

}  // namespace
}  // namespace tola
