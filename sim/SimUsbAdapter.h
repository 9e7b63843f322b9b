/**
 * @brief The simulated adapter behind a fake USB device or FTDI converter: what the host writes
 * to the device reaches the adapter, and the adapter's frames wait on the device's IN side.
 *
 * With a restart delay, a change of operating mode restarts the device as a real adapter does: it
 * leaves the bus at once and comes back under the same path after the delay, in its new mode.
 * Without one, a mode change restarts nothing. Everything is undone by the destructor.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/usb/FakeFtdi.h"
#include "platform/usb/FakeUsb.h"
#include "sim/SimAdapter.h"

namespace tola::sim {

class SimUsbAdapter {
 public:
  static constexpr uint32_t kNoRestart = UINT32_MAX;

  /// @param[in] restartDelayMs how long a restart keeps the device away; kNoRestart: a mode
  /// change restarts nothing
  SimUsbAdapter(std::shared_ptr<SimAdapter> adapter, std::shared_ptr<fake::TFakeUsbGadget> gadget,
                uint32_t restartDelayMs = kNoRestart);
  /// The fake converter library has no device monitor: a restart shows to the host only as
  /// failing calls, as an unannounced unplug of a USB device does.
  SimUsbAdapter(std::shared_ptr<SimAdapter> adapter,
                std::shared_ptr<fake::TFakeFtdiConverter> converter,
                uint32_t restartDelayMs = kNoRestart);
  ~SimUsbAdapter();
  SimUsbAdapter(const SimUsbAdapter&) = delete;
  SimUsbAdapter& operator=(const SimUsbAdapter&) = delete;

  /// Restarts completed so far.
  int Restarts() const;

 private:
  using ByteEvent = std::function<void(const uint8_t*, int)>;
  /// What the wiring does with the device, whichever kind it is; all but toHost own the device.
  struct FarEnd {
    ByteEvent toHost;                           ///< bytes the device sends to the host
    std::function<void(ByteEvent)> onFromHost;  ///< sets the receiver of the host's bytes
    std::function<void()> unplug;
    std::function<void()> plug;
  };
  template <class Device>
  static FarEnd EndOf(std::shared_ptr<Device> device);

  SimUsbAdapter(std::shared_ptr<SimAdapter> adapter, FarEnd device, uint32_t restartDelayMs);
  void RunRestarts();

  std::shared_ptr<SimAdapter> adapter_;
  FarEnd device_;
  const uint32_t restartDelayMs_;
  uint64_t outputToken_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int pending_ = 0;
  int restarts_ = 0;
  bool stopping_ = false;
  std::thread restarter_;  // last: it uses everything above
};

}  // namespace tola::sim
