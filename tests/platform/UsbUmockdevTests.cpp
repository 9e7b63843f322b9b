// The real libudev code of the USB layer against devices recorded in a umockdev testbed: the class
// enumeration with our match values, friendly names, the FTDI converter list, and the removal
// monitor. Runs under umockdev-wrapper (LD_PRELOAD), never in sanitizer builds.
//
// libusb's open and transfers are not run here: umockdev serves usbfs only from a recorded ioctl
// script, and the recorded devices have no node; the open is checked to fail cleanly instead.

#include <gtest/gtest.h>
#include <poll.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/usb/Ftdi.h"
#include "platform/usb/UsbHost.h"
#include "platform/usb/UsbIds.h"
#include "platform/usb/UsbMonitor.h"
#include "tests/helpers/Umockdev.h"

namespace tola {
namespace {

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, GFreeText>;

using test::Hex4;

class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::UnderUmockdevWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
    testbed_ = umockdev_testbed_new();
  }
  void TearDown() override {
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  // A USB device with one interface numbered `interfaceNumber`.
  std::string AddUsbDevice(const char* name, uint16_t vendorId, uint16_t productId,
                           const char* product, const char* serial = "A1",
                           const char* interfaceNumber = "00") {
    const std::string vendor = Hex4(vendorId);
    const std::string productIdText = Hex4(productId);
    Text path(umockdev_testbed_add_device(
        testbed_, "usb", name, nullptr, "idVendor", vendor.c_str(), "idProduct",
        productIdText.c_str(), "product", product, "serial", serial, "busnum", "1", "devnum", "2",
        nullptr, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002", nullptr));
    const std::string interfaceName = std::string(name) + ":1.0";
    Text iface(umockdev_testbed_add_device(testbed_, "usb", interfaceName.c_str(), path.get(),
                                           "bInterfaceNumber", interfaceNumber, nullptr, "DEVTYPE",
                                           "usb_interface", nullptr));
    return path.get();
  }

  // Waits (bounded) for the monitor's next notices and dispatches them, keeping the removed
  // devices' paths and, when asked, their bus addresses. @returns false when none came.
  static bool Dispatch(TUsbMonitor& monitor, TUsbArrivals& arrivals,
                       std::vector<std::string>& removed,
                       std::vector<TUsbBusAddress>* addresses = nullptr) {
    pollfd readable{monitor.Fd(), POLLIN, 0};
    if (poll(&readable, 1, 5000) != 1) return false;
    monitor.Dispatch(arrivals, [&](const std::string& gone, TUsbBusAddress address) {
      removed.push_back(gone);
      if (addresses != nullptr) addresses->push_back(address);
    });
    return true;
  }

  UMockdevTestbed* testbed_ = nullptr;
};

TEST_F(UmockdevTest, EnumerationFindsEachClassByItsMatchValuesInPathOrder) {
  const std::string second =
      AddUsbDevice("2-1", kFileClassMatch.VendorId, kFileClassMatch.ProductId, "Lumbrel QPX");
  const std::string first =
      AddUsbDevice("1-1", kFileClassMatch.VendorId, kFileClassMatch.ProductId, "Caf\xE9");
  const std::string winUsb =
      AddUsbDevice("1-2", kWinUsbMatch.VendorId, kWinUsbMatch.ProductId, "Generic");
  AddUsbDevice("1-3", kFileClassMatch.VendorId, kFileClassMatch.ProductId, "Other", "B",
               "01");  // our ids, but no interface 0
  AddUsbDevice("1-4", 0x1234, kFileClassMatch.ProductId, "Stranger");

  std::shared_ptr<TUsbHost> host = SystemUsbHost();
  const std::vector<TUsbDeviceInfo> fileClass = host->Enumerate(kFileClassMatch);
  ASSERT_EQ(fileClass.size(), 2u);
  EXPECT_EQ(fileClass[0].Path, first);
  EXPECT_EQ(fileClass[0].FriendlyName, "Caf\xC3\xA9");
  EXPECT_EQ(fileClass[1].Path, second);
  EXPECT_EQ(fileClass[1].FriendlyName, "Lumbrel QPX");
  const std::vector<TUsbDeviceInfo> generic = host->Enumerate(kWinUsbMatch);
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].Path, winUsb);

  // A recorded device has no usbfs node: the open fails cleanly.
  TUsbStatus status = TUsbStatus::Ok;
  EXPECT_FALSE(host->Open(first, kFileClassMatch, status));
  EXPECT_NE(status, TUsbStatus::Ok);
}

TEST_F(UmockdevTest, ConverterListHasOurIdsAndFtdisOwn) {
  std::unique_ptr<TFtdiLibrary> library = LoadFtdiLibrary();
  if (!library) GTEST_SKIP() << "libftdi1 is not installed";
  const std::string plain = AddUsbDevice("1-5", 0x0403, 0x6001, "FT232R", "FTABC");
  const std::string ours = AddUsbDevice("1-6", static_cast<uint16_t>(kAdapterFtdiId >> 16),
                                        static_cast<uint16_t>(kAdapterFtdiId), "KRV", "K1");
  AddUsbDevice("1-7", 0x0403, 0x6015, "FT230X", "FTX");
  std::vector<TFtdiDeviceInfo> list;
  ASSERT_TRUE(library->ListDevices({kAdapterFtdiId, kPlainFtdiId}, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Path, plain);
  EXPECT_EQ(list[0].Id, kPlainFtdiId);
  EXPECT_EQ(list[0].Serial, "FTABC");
  EXPECT_EQ(list[1].Path, ours);
}

// libftdi1 makes a libusb context of its own at each open and finds the converter in that
// context's device list: whatever the USB host does with libusb must leave later contexts able to
// list devices. (The recorded converter has no node to open, so the open stops after it was found.)
TEST_F(UmockdevTest, ConverterIsStillFoundAfterTheHostOpenedADevice) {
  std::unique_ptr<TFtdiLibrary> library = LoadFtdiLibrary();
  if (!library) GTEST_SKIP() << "libftdi1 is not installed";
  const std::string vendor = Hex4(kFileClassMatch.VendorId);
  const std::string product = Hex4(kFileClassMatch.ProductId);
  Text adapter(umockdev_testbed_add_device(testbed_, "usb", "2-1", nullptr, "idVendor",
                                           vendor.c_str(), "idProduct", product.c_str(), "busnum",
                                           "2", "devnum", "3", nullptr, "DEVTYPE", "usb_device",
                                           "DEVNAME", "/dev/bus/usb/002/003", nullptr));
  Text converter(umockdev_testbed_add_device(
      testbed_, "usb", "1-5", nullptr, "idVendor", "0403", "idProduct", "6001", "busnum", "1",
      "devnum", "2", "speed", "12", "serial", "FTABC", nullptr, "DEVTYPE", "usb_device", "DEVNAME",
      "/dev/bus/usb/001/002", nullptr));
  // A full-speed FT232R's descriptors, which libusb reads from sysfs.
  uint8_t descriptors[] = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x03, 0x04, 0x01, 0x60, 0x00, 0x06, 1, 2,
                           3, 1,
                           // configuration, one interface, bulk IN 0x81 and OUT 0x02
                           9, 2, 32, 0, 1, 1, 0, 0xA0, 45, 9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2, 7, 5,
                           0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0};
  umockdev_testbed_set_attribute_binary(testbed_, converter.get(), "descriptors", descriptors,
                                        sizeof descriptors);

  TUsbStatus status = TUsbStatus::Ok;
  SystemUsbHost()->Open(adapter.get(), kFileClassMatch, status);
  const std::vector<TFtdiDeviceInfo> list = {{kPlainFtdiId, "FTABC", converter.get(), ""}};
  status = TUsbStatus::Ok;
  library->Open(list[0], status);
  // Found, then refused at the recorded device's missing node (libftdi1's "cannot open").
  EXPECT_EQ(status, TUsbStatus::Access);
}

// Where a monitor reports arrivals, an empty converter list is kept until the next one, but not
// for ever: a converter whose notice was lost is listed within seconds.
TEST_F(UmockdevTest, EmptyConverterListIsLookedAtAgainWithoutANotice) {
  std::unique_ptr<TFtdiLibrary> library = LoadFtdiLibrary();
  if (!library) GTEST_SKIP() << "libftdi1 is not installed";
  TUsbArrivals& arrivals = UsbArrivals();
  arrivals.SetHasMonitor(true);
  std::vector<TFtdiDeviceInfo> list;
  ASSERT_TRUE(library->ListDevices({kPlainFtdiId}, list));
  EXPECT_TRUE(list.empty());
  AddUsbDevice("1-5", 0x0403, 0x6001, "FT232R", "FTABC");  // nobody reads the notice
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (list.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(library->ListDevices({kPlainFtdiId}, list));
  }
  arrivals.SetHasMonitor(false);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(UmockdevTest, MonitorReportsArrivalAndRemovalOfTheDevice) {
  std::unique_ptr<TUsbMonitor> monitor = TUsbMonitor::Create();
  ASSERT_TRUE(monitor);
  const std::string path =
      AddUsbDevice("1-1", kFileClassMatch.VendorId, kFileClassMatch.ProductId, "Lumbrel QPX");
  TUsbArrivals arrivals;
  std::vector<std::string> removed;
  std::vector<TUsbBusAddress> addresses;
  const auto dispatch = [&] { return Dispatch(*monitor, arrivals, removed, &addresses); };
  // Recording the device announced it.
  ASSERT_TRUE(dispatch());
  EXPECT_GE(arrivals.Generation(), 1u);
  EXPECT_TRUE(removed.empty());
  umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
  ASSERT_TRUE(dispatch());
  EXPECT_EQ(removed, std::vector<std::string>{path});
  // Where the device was on the bus, from the notice: what tells it from a device enumerated
  // again at the same port.
  EXPECT_EQ(addresses, (std::vector<TUsbBusAddress>{{1, 2}}));
}

// The kernel creates a device's interfaces after it announced the device, and a class match
// needs the interface: the interface's own notices must wake the searchers, the device's alone
// would leave them waiting.
TEST_F(UmockdevTest, InterfaceNoticesAreArrivalsAndOnlyTheDevicesRemovalIsARemoval) {
  std::unique_ptr<TUsbMonitor> monitor = TUsbMonitor::Create();
  ASSERT_TRUE(monitor);
  const std::string vendor = Hex4(kFileClassMatch.VendorId);
  const std::string product = Hex4(kFileClassMatch.ProductId);
  Text device(umockdev_testbed_add_device(testbed_, "usb", "3-1", nullptr, "idVendor",
                                          vendor.c_str(), "idProduct", product.c_str(), nullptr,
                                          "DEVTYPE", "usb_device", nullptr));
  TUsbArrivals arrivals;
  std::vector<std::string> removed;
  const auto dispatch = [&] { return Dispatch(*monitor, arrivals, removed); };
  ASSERT_TRUE(dispatch());  // the device's "add"
  uint64_t seen = arrivals.Generation();
  Text iface(umockdev_testbed_add_device(testbed_, "usb", "3-1:1.0", device.get(),
                                         "bInterfaceNumber", "00", nullptr, "DEVTYPE",
                                         "usb_interface", nullptr));
  ASSERT_TRUE(dispatch());
  EXPECT_GT(arrivals.Generation(), seen) << "add";
  for (const char* action : {"bind", "change"}) {
    seen = arrivals.Generation();
    umockdev_testbed_uevent(testbed_, iface.get(), action);
    ASSERT_TRUE(dispatch()) << action;
    EXPECT_GT(arrivals.Generation(), seen) << action;
  }
  umockdev_testbed_uevent(testbed_, iface.get(), "remove");
  ASSERT_TRUE(dispatch());
  EXPECT_TRUE(removed.empty());
  umockdev_testbed_uevent(testbed_, device.get(), "remove");
  ASSERT_TRUE(dispatch());
  EXPECT_EQ(removed, std::vector<std::string>{device.get()});
}

}  // namespace
}  // namespace tola
