/**
 * @brief The simulated FT232R's udev entry (FakeFt232r.h), played by umockdev. Header-only; the
 * program links umockdev.
 */
#pragma once

#include <string>

#include "tests/helpers/FakeFt232r.h"
#include "tests/helpers/Umockdev.h"

namespace tola::test::ft232r {

/// Records the converter in `testbed` at its place on the bus (1-4, bus 1, address 2).
inline void AddToTestbed(const Testbed& testbed) {
  const std::string bus = std::to_string(kBusNumber);
  const std::string address = std::to_string(kDeviceAddress);
  g_free(umockdev_testbed_add_device(testbed.get(), "usb", kPortPath, nullptr, "idVendor", "0403",
                                     "idProduct", "6001", "serial", "FTSIM", "busnum", bus.c_str(),
                                     "devnum", address.c_str(), nullptr, "DEVTYPE", "usb_device",
                                     nullptr));
}

}  // namespace tola::test::ft232r
