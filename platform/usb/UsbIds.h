/**
 * @brief The adapter's USB identities, defined once: the two interface classes the USB links and
 * the firmware tool search for, and the converters the FTDI link accepts. The installed udev rule
 * is generated from these same values (UdevRules), so the two never drift apart.
 *
 * A class is a match rule {vendor id, product id, interface number}. The rules never overlap: each
 * device of the adapter belongs to at most one class.
 */
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tola {

struct TUsbMatch {
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
  uint8_t InterfaceNumber = 0;
};

/**
 * Where a device sits on the bus: its bus number and the address the host gave it when it was
 * enumerated (sysfs "busnum" and "devnum", udev BUSNUM and DEVNUM). A device that comes back at
 * the same port keeps its path but gets a new address, so this tells one enumeration of a device
 * from the next. {0, 0} is not known.
 */
struct TUsbBusAddress {
  uint8_t Bus = 0;
  uint8_t Device = 0;
  bool Known() const { return Bus != 0 && Device != 0; }
  friend bool operator==(const TUsbBusAddress&, const TUsbBusAddress&) = default;
};

/// The adapter's vendor id (a shared id for small series; its product ids below are ours).
inline constexpr uint16_t kAdapterVendorId = 0x1209;

/// The adapter with its file-class driver interface: one bulk IN and one bulk OUT endpoint.
inline constexpr TUsbMatch kFileClassMatch{kAdapterVendorId, 0x7A51, 0};
/// The adapter with the generic (WinUSB-class) interface: interrupt pipes.
inline constexpr TUsbMatch kWinUsbMatch{kAdapterVendorId, 0x7A52, 0};

/// A converter's id as the FTDI link compares it: vendor id times 65536 plus product id.
constexpr uint32_t FtdiDeviceId(uint16_t vendorId, uint16_t productId) {
  return (uint32_t{vendorId} << 16) | productId;
}
/// The adapter built on an FTDI converter, with its own ids.
inline constexpr uint32_t kAdapterFtdiId = FtdiDeviceId(kAdapterVendorId, 0x7A53);
/// FTDI's own ids of the plain converter, which the link opens like the adapter.
inline constexpr uint32_t kPlainFtdiId = FtdiDeviceId(0x0403, 0x6001);
/// The converter ids the FTDI link accepts, in no particular order.
inline constexpr std::array<uint32_t, 2> kFtdiIds{kAdapterFtdiId, kPlainFtdiId};

/// A vendor or product id as sysfs and lsusb write it: 0x0403 -> "0403".
inline std::string UsbIdText(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

/// The largest endpoint count an interface can have (15 IN and 15 OUT); a descriptor that claims
/// more is corrupt and its device is refused.
inline constexpr int kMaxInterfaceEndpoints = 30;

}  // namespace tola
