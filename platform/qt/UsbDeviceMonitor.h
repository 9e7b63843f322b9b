/**
 * @brief The device monitor of a Qt program: reads the udev monitor of USB devices on the main
 * thread whenever its socket is readable, so arrivals wake the USB links' searches (UsbArrivals)
 * and removals reach `onRemoved` with the device's syspath. While it lives, searchers wait for
 * arrivals instead of polling; when no monitor can be made here, they keep polling.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace tola {

class TUsbArrivals;
class TUsbMonitor;

class TUsbDeviceMonitor {
 public:
  /// Create on the main thread, after the application object.
  /// @param[in] onRemoved called on the main thread for each removed USB device
  /// @param[in] arrivals  the signal to bump; null: the process's (UsbArrivals)
  explicit TUsbDeviceMonitor(std::function<void(const std::string& path)> onRemoved,
                             TUsbArrivals* arrivals = nullptr);
  ~TUsbDeviceMonitor();
  TUsbDeviceMonitor(const TUsbDeviceMonitor&) = delete;
  TUsbDeviceMonitor& operator=(const TUsbDeviceMonitor&) = delete;

  /// Whether a udev monitor runs.
  bool Active() const { return monitor_ != nullptr; }

 private:
  std::function<void(const std::string&)> onRemoved_;
  TUsbArrivals& arrivals_;
  std::unique_ptr<TUsbMonitor> monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tola
