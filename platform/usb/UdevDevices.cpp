/*
 * Answers USB questions from udev's view of sysfs: it finds present devices by vendor and product
 * id, optionally only those that carry a given interface number. It also describes the device at a
 * known syspath and lists the tty nodes below a device. Each public function first checks
 * UsbDevicesVisible, then makes its own udev context. Every context, enumerator and device sits in
 * a unique_ptr with UdevUnref, so each is unreferenced on every return path. Lists come back
 * sorted, so callers see an order that does not depend on udev's scan order.
 */
#include "platform/usb/UdevDevices.h"

#include <libudev.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/SysfsRoot.h"
#include "platform/usb/UsbIds.h"

namespace tola::udev {
namespace {

// One deleter for all three libudev handle types; overload resolution picks the matching unref
// call.
struct UdevUnref {
  void operator()(struct udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
};
using UdevPtr = std::unique_ptr<struct udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;

// libudev gives null for an absent attribute or property, and this turns it into an empty string.
std::string Text(const char* value) {
  return value != nullptr ? value : "";
}

// A missing busnum or devnum becomes 0 through UsbNumber, so the bus address built from it then
// reads as not Known.
TUsbSysDevice Describe(udev_device* device) {
  TUsbSysDevice result;
  result.SysPath = Text(udev_device_get_syspath(device));
  result.DevNode = Text(udev_device_get_devnode(device));
  result.Product = Text(udev_device_get_sysattr_value(device, "product"));
  result.Model = Text(udev_device_get_property_value(device, "ID_MODEL"));
  result.Serial = Text(udev_device_get_sysattr_value(device, "serial"));
  result.BusNumber = UsbNumber(udev_device_get_sysattr_value(device, "busnum"));
  result.Address = UsbNumber(udev_device_get_sysattr_value(device, "devnum"));
  return result;
}

// Enumerations already match this DEVTYPE, but UsbDeviceAt takes a caller's syspath, which may
// name an interface or some other device.
bool IsUsbDevice(udev_device* device) {
  const char* type = udev_device_get_devtype(device);
  return type != nullptr && std::string_view(type) == "usb_device";
}

}  // namespace

// For example, "001" parses to 1 with end past the digits, so it gives 1; "0", "256" and "abc"
// give 0; trailing text after digits is accepted, so "12x" gives 12.
uint8_t UsbNumber(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  return end != text && number > 0 && number < 256 ? static_cast<uint8_t>(number) : 0;
}

std::vector<TUsbSysDevice> FindUsbDevices(uint16_t vendorId, uint16_t productId,
                                          std::optional<uint8_t> interfaceNumber) {
  std::vector<TUsbSysDevice> found;
  if (!UsbDevicesVisible()) return found;
  UdevPtr context(udev_new());
  if (!context) return found;
  EnumeratePtr enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return found;
  // All four matches must hold; ids go in as four lowercase hex digits, as sysfs writes idVendor
  // (0x0403 -> "0403").
  udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
  udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
  udev_enumerate_add_match_sysattr(enumerate.get(), "idVendor", UsbIdText(vendorId).c_str());
  udev_enumerate_add_match_sysattr(enumerate.get(), "idProduct", UsbIdText(productId).c_str());
  // A failed scan gives the same empty list as no device at all.
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return found;

  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    DevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // An entry whose device is gone by now, or is not a whole USB device, is skipped.
    if (!device || !IsUsbDevice(device.get())) continue;
    TUsbSysDevice described = Describe(device.get());
    if (interfaceNumber) {
      // The interface's own sysfs entry: "<device>/<device name>:<configuration>.<interface>".
      // Its number is read from the interfaces below the device rather than guessed from names.
      EnumeratePtr interfaces(udev_enumerate_new(context.get()));
      if (!interfaces) continue;
      udev_enumerate_add_match_parent(interfaces.get(), device.get());
      udev_enumerate_add_match_property(interfaces.get(), "DEVTYPE", "usb_interface");
      // sysfs writes bInterfaceNumber as two hex digits: interface 0 -> "00", 10 -> "0a"; four
      // bytes hold any uint8_t's two digits and the terminator.
      char number[4];
      std::snprintf(number, sizeof number, "%02x", *interfaceNumber);
      udev_enumerate_add_match_sysattr(interfaces.get(), "bInterfaceNumber", number);
      // A device without that interface, or whose child scan fails, is left out of the result.
      if (udev_enumerate_scan_devices(interfaces.get()) < 0 ||
          udev_enumerate_get_list_entry(interfaces.get()) == nullptr) {
        continue;
      }
    }
    found.push_back(std::move(described));
  }
  std::sort(found.begin(), found.end(),
            [](const TUsbSysDevice& a, const TUsbSysDevice& b) { return a.SysPath < b.SysPath; });
  return found;
}

std::optional<TUsbSysDevice> UsbDeviceAt(const std::string& sysPath) {
  if (!UsbDevicesVisible()) return std::nullopt;
  UdevPtr context(udev_new());
  if (!context) return std::nullopt;
  DevicePtr device(udev_device_new_from_syspath(context.get(), sysPath.c_str()));
  // A path that is absent or names something other than a usb_device gives nullopt.
  if (!device || !IsUsbDevice(device.get())) return std::nullopt;
  return Describe(device.get());
}

std::vector<std::string> TtyNodesBelow(const std::string& sysPath) {
  std::vector<std::string> nodes;
  if (!UsbDevicesVisible()) return nodes;
  UdevPtr context(udev_new());
  if (!context) return nodes;
  DevicePtr parent(udev_device_new_from_syspath(context.get(), sysPath.c_str()));
  EnumeratePtr enumerate(udev_enumerate_new(context.get()));
  if (!parent || !enumerate) return nodes;
  udev_enumerate_add_match_parent(enumerate.get(), parent.get());
  udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return nodes;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    DevicePtr tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!tty) continue;
    // tty devices with no device node are skipped.
    if (const char* node = udev_device_get_devnode(tty.get())) nodes.emplace_back(node);
  }
  // Plain string order, so "/dev/ttyUSB10" sorts before "/dev/ttyUSB2".
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace tola::udev
