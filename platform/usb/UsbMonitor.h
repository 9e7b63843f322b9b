/**
 * @brief USB arrival and removal notices: a udev monitor of USB devices, and the arrival signal
 * that searching threads wait on instead of scanning sysfs on a short period.
 *
 * Who reads the monitor: a program with an event loop reads it on its main thread when its
 * descriptor is readable (platform/qt/UsbDeviceMonitor); a program without one calls Dispatch on
 * a thread of its own. Either way each notice that can make a device of a class appear (a device
 * or one of its interfaces added, a driver bound or unbound, attributes changed) bumps the arrival
 * signal, and each device's "remove" goes to the removal callback with the device's syspath and
 * the bus address it had: a device enumerated again at the same port keeps its syspath, so only
 * the address tells a late notice about the device that went from one about the device there now.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usb/UsbIds.h"

namespace tola {

/**
 * A generation count that goes up at every device arrival. A searcher reads it before it
 * enumerates and then waits for a change, so an arrival during the enumeration is never missed.
 *
 * Without a monitor (HasMonitor false) nothing ever bumps it, and searchers fall back to their
 * period. Every member may be called from any thread.
 */
class TUsbArrivals {
 public:
  uint64_t Generation() const;
  /// A device arrived: every waiter looks again.
  void Notify();
  /// Wakes the waiters so they check their stop condition; the generation stays.
  void Wake();
  /**
   * Waits until the generation differs from `seen`, `stop` returns true (checked at every wake),
   * or `timeoutMs` passes.
   * @returns true when the generation changed.
   */
  bool WaitChange(uint64_t seen, uint32_t timeoutMs, const std::function<bool()>& stop);

  /// Whether a monitor feeds this signal; searchers then wait for arrivals instead of polling.
  bool HasMonitor() const;
  void SetHasMonitor(bool on);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  bool hasMonitor_ = false;
};

/// The process's arrival signal, shared by every searcher.
TUsbArrivals& UsbArrivals();

/// One notice from the monitor.
struct TUsbEvent {
  /// Add: something may have appeared (a device or interface "add", "bind", "unbind", "change");
  /// Remove: a device (not an interface) went away.
  enum class TAction { Add, Remove, Other };
  TAction Action = TAction::Other;
  std::string SysPath;  ///< of the device or interface the notice is about
  /// The device's bus address, from the notice itself (BUSNUM, DEVNUM); not known for interfaces.
  TUsbBusAddress Address;
};

/// Receives a removed device's syspath and the bus address it had.
using TUsbRemovalCallback = std::function<void(const std::string& path, TUsbBusAddress address)>;

/**
 * A udev monitor of USB devices. Listens to the udev daemon's events when one runs, else to the
 * kernel's own (containers often run no udev daemon; then devices are usable at once anyway, as
 * there are no rules to wait for). Move-only owner of the monitor and its descriptor.
 */
class TUsbMonitor {
 public:
  /// @returns null when no monitor can be made here (no netlink access), or USB devices are
  /// hidden (UsbDevicesVisible false); the reason goes to DebugOutput.
  static std::unique_ptr<TUsbMonitor> Create();
  ~TUsbMonitor();
  TUsbMonitor(const TUsbMonitor&) = delete;
  TUsbMonitor& operator=(const TUsbMonitor&) = delete;

  /// Readable when a notice waits; non-blocking, close-on-exec.
  int Fd() const;
  /// The next waiting notice, without blocking; nothing when none waits.
  std::optional<TUsbEvent> Receive();

  /**
   * Reads every waiting notice: arrivals bump `arrivals`, removals go to `onRemoved`.
   * @returns the number of notices read.
   */
  int Dispatch(TUsbArrivals& arrivals, const TUsbRemovalCallback& onRemoved);

 private:
  struct TImpl;
  explicit TUsbMonitor(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> impl_;
};

/**
 * The fallback where no udev monitor can be had: one thread lists the machine's USB devices every
 * `periodMs` and bumps `arrivals` when a device name appears that the last listing lacked. Every
 * searcher then waits for arrivals as with a monitor, so the machine is listed once per period
 * instead of once per searcher, and searchers sleep. Removals are not reported: the links learn
 * them from their transfers. Marks `arrivals` as monitored while it runs.
 */
class TUsbPollingMonitor {
 public:
  /// The Part's search period.
  static constexpr uint32_t kDefaultPeriodMs = 15;

  /// @param[in] devicesFolder the folder listing one entry per USB device and interface; empty:
  ///            bus/usb/devices of SysfsRoot (so a hidden USB tree is never listed)
  explicit TUsbPollingMonitor(TUsbArrivals& arrivals, uint32_t periodMs = kDefaultPeriodMs,
                              std::string devicesFolder = {});
  /// Stops the thread.
  ~TUsbPollingMonitor();
  TUsbPollingMonitor(const TUsbPollingMonitor&) = delete;
  TUsbPollingMonitor& operator=(const TUsbPollingMonitor&) = delete;

  /// Listings so far.
  uint64_t Listings() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tola
