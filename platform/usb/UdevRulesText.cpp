#include "platform/usb/UdevRulesText.h"

#include <cstdio>

#include "platform/usb/UsbIds.h"

namespace tola {
namespace {

std::string Rule(const char* subsystemMatch, const char* attributes, uint16_t vendorId,
                 uint16_t productId) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%s, %s{idVendor}==\"%04x\", %s{idProduct}==\"%04x\", MODE=\"0660\", "
                "GROUP=\"plugdev\"\n",
                subsystemMatch, attributes, vendorId, attributes, productId);
  return line;
}

}  // namespace

std::string UdevRulesText() {
  std::string text =
      "# Access to the TOLA adapter for the plugdev group. Generated at build time; do not edit.\n"
      "# USB devices of the file-class and generic interfaces, and the FTDI converters.\n";
  constexpr const char* kUsbDevice = "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\"";
  for (const TUsbMatch& match : {kFileClassMatch, kWinUsbMatch}) {
    text += Rule(kUsbDevice, "ATTR", match.VendorId, match.ProductId);
  }
  for (uint32_t id : kFtdiIds) {
    text += Rule(kUsbDevice, "ATTR", static_cast<uint16_t>(id >> 16), static_cast<uint16_t>(id));
  }
  text += "# The converters' serial ports, for the serial link.\n";
  for (uint32_t id : kFtdiIds) {
    text += Rule("SUBSYSTEM==\"tty\"", "ATTRS", static_cast<uint16_t>(id >> 16),
                 static_cast<uint16_t>(id));
  }
  return text;
}

}  // namespace tola
