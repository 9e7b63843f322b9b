/**
 * @brief libudev look-ups shared by the USB host, the FTDI back end and the monitor (internal to
 * platform/usb). Each finds nothing when USB devices are hidden (UsbDevicesVisible false).
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tola::udev {

/// A USB device as sysfs describes it.
struct TUsbSysDevice {
  std::string SysPath;
  std::string DevNode;  ///< "/dev/bus/usb/001/004"; empty when the device has none
  std::string Product;  ///< raw attribute bytes
  std::string Model;    ///< the udev model property
  std::string Serial;
  uint8_t BusNumber = 0;
  uint8_t Address = 0;
};

/// A bus or device number as sysfs and udev write it ("001" -> 1); 0 when missing or not one.
uint8_t UsbNumber(const char* text);

/**
 * The present USB devices with these ids, sorted by syspath. With `interfaceNumber`, only devices
 * that have that interface.
 */
std::vector<TUsbSysDevice> FindUsbDevices(uint16_t vendorId, uint16_t productId,
                                          std::optional<uint8_t> interfaceNumber);

/// The device at `sysPath`, when it is a present USB device.
std::optional<TUsbSysDevice> UsbDeviceAt(const std::string& sysPath);

/// The tty nodes ("/dev/ttyUSB0") of the serial ports below the USB device at `sysPath`.
std::vector<std::string> TtyNodesBelow(const std::string& sysPath);

}  // namespace tola::udev
