/**
 * @brief The device monitor of a Qt program: reads the udev monitor of USB devices on the main
 * thread whenever its socket is readable, so arrivals wake the USB links' searches (UsbArrivals)
 * and removals reach `onRemoved` with the device's syspath and the bus address it had. Where no
 * udev monitor can be made (no netlink access), a TUsbPollingMonitor lists the USB devices on the
 * search period instead, and removals are left to the links' transfers. Where USB devices are
 * hidden (UsbDevicesVisible false) it watches nothing. While it lives, searchers wait for arrivals.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/usb/UsbMonitor.h"

class QSocketNotifier;

namespace tola {

class TUsbDeviceMonitor {
 public:
  /// Create on the main thread, after the application object.
  /// @param[in] onRemoved called on the main thread for each removed USB device
  /// @param[in] arrivals  the signal to bump; null: the process's (UsbArrivals)
  explicit TUsbDeviceMonitor(TUsbRemovalCallback onRemoved, TUsbArrivals* arrivals = nullptr);
  ~TUsbDeviceMonitor();
  TUsbDeviceMonitor(const TUsbDeviceMonitor&) = delete;
  TUsbDeviceMonitor& operator=(const TUsbDeviceMonitor&) = delete;

  /// Whether a udev monitor runs (else the polling fallback does).
  bool Active() const { return monitor_ != nullptr; }

 private:
  TUsbRemovalCallback onRemoved_;
  TUsbArrivals& arrivals_;
  std::unique_ptr<TUsbMonitor> monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<TUsbPollingMonitor> polling_;
  bool hidden_ = false;
};

}  // namespace tola
