/**
 * @brief The adapter as a fake USB device of either class, for tests and benchmarks that plug it
 * into the fake USB host: its match rule, its endpoints and a udev-like path.
 */
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/FakeUsb.h"
#include "platform/usb/UsbIds.h"

namespace tola::test {

/// Which of the adapter's two USB interfaces a device carries.
enum class UsbKind { FileClass, WinUsb };

/// The kind's name, so a test run on each kind is named after it
/// (::testing::PrintToStringParamName).
inline std::ostream& operator<<(std::ostream& out, UsbKind kind) {
  return out << (kind == UsbKind::FileClass ? "FileClass" : "WinUsb");
}

inline TUsbMatch MatchOf(UsbKind kind) {
  return kind == UsbKind::FileClass ? kFileClassMatch : kWinUsbMatch;
}

/// A device path as udev gives it; `port` tells devices apart and sorts them.
inline std::string UsbPath(int port) {
  return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
}

/// An adapter of `kind`'s class at `path`, with that class's endpoints unless others are given.
inline fake::TFakeUsbDeviceSetup FakeAdapterSetup(UsbKind kind, std::string path,
                                                  std::vector<TUsbEndpoint> endpoints = {}) {
  fake::TFakeUsbDeviceSetup setup;
  setup.Path = std::move(path);
  setup.Match = MatchOf(kind);
  setup.Endpoints = !endpoints.empty()           ? std::move(endpoints)
                    : kind == UsbKind::FileClass ? fake::FileClassEndpoints()
                                                 : fake::WinUsbEndpoints();
  return setup;
}

}  // namespace tola::test
