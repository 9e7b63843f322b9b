#include "sim/SimUsbAdapter.h"

#include <chrono>

#include "platform/ThreadName.h"

namespace tola::sim {

template <class Device>
SimUsbAdapter::FarEnd SimUsbAdapter::EndOf(std::shared_ptr<Device> device) {
  // The adapter's sink holds the device weakly: the adapter may outlive this wiring.
  std::weak_ptr<Device> weak = device;
  return {[weak](const uint8_t* bytes, int count) {
            if (auto far = weak.lock()) far->ToHost(bytes, count);
          },
          [device](ByteEvent receiver) { device->SetOnFromHost(std::move(receiver)); },
          [device] { device->Unplug(); }, [device] { device->Plug(); }};
}

SimUsbAdapter::SimUsbAdapter(std::shared_ptr<SimAdapter> adapter,
                             std::shared_ptr<fake::TFakeUsbGadget> gadget, uint32_t restartDelayMs)
    : SimUsbAdapter(std::move(adapter), EndOf(std::move(gadget)), restartDelayMs) {}

SimUsbAdapter::SimUsbAdapter(std::shared_ptr<SimAdapter> adapter,
                             std::shared_ptr<fake::TFakeFtdiConverter> converter,
                             uint32_t restartDelayMs)
    : SimUsbAdapter(std::move(adapter), EndOf(std::move(converter)), restartDelayMs) {}

SimUsbAdapter::SimUsbAdapter(std::shared_ptr<SimAdapter> adapter, FarEnd device,
                             uint32_t restartDelayMs)
    : adapter_(std::move(adapter)), device_(std::move(device)), restartDelayMs_(restartDelayMs) {
  // The fakes call the receiver outside their locks, so a write may still be delivering after the
  // destructor: the receiver holds the adapter weakly, never this object.
  std::weak_ptr<SimAdapter> weakAdapter = adapter_;
  device_.onFromHost([weakAdapter](const uint8_t* bytes, int count) {
    if (auto sim = weakAdapter.lock()) sim->FromHost(bytes, count);
  });
  outputToken_ = adapter_->AttachOutput(device_.toHost);
  if (restartDelayMs_ == kNoRestart) return;
  restarter_ = std::thread([this] { RunRestarts(); });
  // Runs under the adapter's lock: only hand the restart to the restarter thread.
  adapter_->SetOnRestart([this](uint8_t) {
    std::lock_guard lock(mutex_);
    ++pending_;
    wake_.notify_all();
  });
}

SimUsbAdapter::~SimUsbAdapter() {
  if (restarter_.joinable()) adapter_->SetOnRestart(nullptr);
  adapter_->DetachOutput(outputToken_);
  device_.onFromHost(nullptr);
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
    device_.unplug();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(restartDelayMs_), [this] { return stopping_; });
    lock.unlock();
    device_.plug();
    lock.lock();
    ++restarts_;
  }
}

}  // namespace tola::sim
