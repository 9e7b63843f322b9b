/**
 * @brief The main window's device-removal hooks: a link registers the device it holds with a
 * closure, and learns on the main thread that the device is going or gone.
 *
 * Each registration has its own token, so one link's unregister never clears another's. A notice
 * reaches the registrations of its device path, and, where both the notice and a registration
 * carry a bus address, only those of that address: a device enumerated again at the same port
 * keeps its path, so a late notice about the device that went never takes down the link that has
 * opened the one there now. Notices may come from any thread (a device monitor, a transfer that
 * failed with "no device"); the closures always run on the main thread, through the dispatcher
 * given at construction, and never after Unregister of their token has returned on the main thread.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb/UsbIds.h"
#include "wire/Conduit.h"

namespace tola {

using TRemovalToken = uint64_t;

class TDeviceRemovalHooks {
 public:
  /// Runs a closure later on the main thread.
  using TPost = std::function<void(std::function<void()>)>;

  explicit TDeviceRemovalHooks(TPost postToMainThread);
  ~TDeviceRemovalHooks();
  TDeviceRemovalHooks(const TDeviceRemovalHooks&) = delete;
  TDeviceRemovalHooks& operator=(const TDeviceRemovalHooks&) = delete;

  /**
   * @param[in] device    the device's path (a udev syspath for USB devices)
   * @param[in] onRemoved called with a null sender on the main thread when `device` goes
   * @param[in] address   where the device opened is on the bus; not known: any notice for the path
   * @returns the registration's token, never 0.
   */
  TRemovalToken Register(const std::string& device, TDeviceRemovedEvent onRemoved,
                         TUsbBusAddress address = {});
  /// Drops one registration; an unknown or spent token changes nothing.
  void Unregister(TRemovalToken token);
  /// The device at `device`, at `address` on the bus when known, is being or has been removed.
  /// Any thread.
  void DeviceRemoved(const std::string& device, TUsbBusAddress address = {});

  size_t Registrations() const;

 private:
  struct TRegistration {
    std::string Device;
    TUsbBusAddress Address;
    TDeviceRemovedEvent OnRemoved;
  };
  // Shared with posted closures, which may run after this object is gone.
  struct TState {
    std::mutex Lock;
    std::map<TRemovalToken, TRegistration> Registrations;
    TRemovalToken Next = 1;
    bool Alive = true;
  };

  TPost post_;
  std::shared_ptr<TState> state_;
};

}  // namespace tola
