#include "platform/usb/UdevRulesText.h"

#include <cstdio>

#include "platform/usb/UsbIds.h"

namespace tola {
namespace {

constexpr const char* kUsbDevice = "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\"";
constexpr const char* kPlugdev = "MODE=\"0660\", GROUP=\"plugdev\"";
// An ACL for the user at the seat, set by the rules that run after this file (73-seat-late); the
// node's group and mode stay as they are.
constexpr const char* kSeatUser = "TAG+=\"uaccess\"";

std::string Rule(const char* subsystemMatch, const char* attributes, uint32_t id,
                 const char* grant) {
  char line[256];
  std::snprintf(line, sizeof line, "%s, %s{idVendor}==\"%04x\", %s{idProduct}==\"%04x\", %s\n",
                subsystemMatch, attributes, id >> 16, attributes, id & 0xFFFF, grant);
  return line;
}

uint32_t Id(const TUsbMatch& match) {
  return FtdiDeviceId(match.VendorId, match.ProductId);
}

}  // namespace

std::string UdevRulesText() {
  std::string text =
      "# Access to the TOLA adapter. Generated at build time; do not edit.\n"
      "# The adapter's own ids (both USB interfaces, its FTDI converter and that converter's\n"
      "# serial port) go to the plugdev group.\n";
  for (uint32_t id : {Id(kFileClassMatch), Id(kWinUsbMatch), kAdapterFtdiId}) {
    text += Rule(kUsbDevice, "ATTR", id, kPlugdev);
  }
  text += Rule("SUBSYSTEM==\"tty\"", "ATTRS", kAdapterFtdiId, kPlugdev);
  text +=
      "# FTDI's plain converter, which other serial adapters use as well: the user at the seat\n"
      "# may open its USB device and its serial port (the port is opened to prove no one else\n"
      "# has it before the converter is taken); the groups of both are left alone.\n";
  text += Rule(kUsbDevice, "ATTR", kPlainFtdiId, kSeatUser);
  text += Rule("SUBSYSTEM==\"tty\"", "ATTRS", kPlainFtdiId, kSeatUser);
  return text;
}

}  // namespace tola
