/**
 * @brief The simulated adapter behind a fake USB device: what the host writes to the device's OUT
 * endpoint reaches the adapter, and the adapter's frames come back on its IN endpoint.
 *
 * A change of operating mode restarts the device as a real adapter does: it leaves the bus at
 * once and comes back under the same path after the restart delay, in its new mode.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/usb/FakeUsb.h"
#include "sim/SimAdapter.h"

namespace tola::sim {

class SimUsbAdapter {
 public:
  static constexpr uint32_t kNoRestart = UINT32_MAX;

  /// @param[in] restartDelayMs how long a restart keeps the device away; kNoRestart: a mode
  /// change restarts nothing
  SimUsbAdapter(SimAdapter& adapter, std::shared_ptr<fake::TFakeUsbGadget> gadget,
                uint32_t restartDelayMs = kNoRestart);
  ~SimUsbAdapter();
  SimUsbAdapter(const SimUsbAdapter&) = delete;
  SimUsbAdapter& operator=(const SimUsbAdapter&) = delete;

  /// Restarts completed so far.
  int Restarts() const;

 private:
  void RunRestarts();

  SimAdapter& adapter_;
  std::shared_ptr<fake::TFakeUsbGadget> gadget_;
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
