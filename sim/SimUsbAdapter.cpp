#include "sim/SimUsbAdapter.h"

#include <chrono>

#include "platform/ThreadName.h"

namespace tola::sim {

SimUsbAdapter::SimUsbAdapter(SimAdapter& adapter, std::shared_ptr<fake::TFakeUsbGadget> gadget,
                             uint32_t restartDelayMs)
    : adapter_(adapter), gadget_(std::move(gadget)), restartDelayMs_(restartDelayMs) {
  gadget_->SetOnFromHost(
      [this](const uint8_t* bytes, int count) { adapter_.FromHost(bytes, count); });
  outputToken_ = adapter_.AttachOutput(
      [this](const uint8_t* bytes, int count) { gadget_->ToHost(bytes, count); });
  if (restartDelayMs_ == kNoRestart) return;
  restarter_ = std::thread([this] { RunRestarts(); });
  // Runs under the adapter's lock: only hand the restart to the restarter thread.
  adapter_.SetOnRestart([this](uint8_t) {
    std::lock_guard lock(mutex_);
    ++pending_;
    wake_.notify_all();
  });
}

SimUsbAdapter::~SimUsbAdapter() {
  adapter_.SetOnRestart(nullptr);
  adapter_.DetachOutput(outputToken_);
  gadget_->SetOnFromHost(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (restarter_.joinable()) restarter_.join();
}

int SimUsbAdapter::Restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void SimUsbAdapter::RunRestarts() {
  NameCurrentThread("sim-usb-boot");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_ > 0; });
    if (stopping_) return;
    pending_ = 0;
    lock.unlock();
    gadget_->Unplug(true);
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(restartDelayMs_), [this] { return stopping_; });
    lock.unlock();
    gadget_->Plug();
    lock.lock();
    ++restarts_;
  }
}

}  // namespace tola::sim
