#include "platform/usb/UsbMonitor.h"

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/SysfsRoot.h"
#include "platform/Thread.h"
#include "platform/usb/UdevDevices.h"

namespace tola {

uint64_t TUsbArrivals::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void TUsbArrivals::Notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void TUsbArrivals::Wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool TUsbArrivals::WaitChange(uint64_t seen, uint32_t timeoutMs,
                              const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return generation_ != seen || (stop && stop()); });
  return generation_ != seen;
}

bool TUsbArrivals::HasMonitor() const {
  std::lock_guard lock(mutex_);
  return hasMonitor_;
}

void TUsbArrivals::SetHasMonitor(bool on) {
  {
    std::lock_guard lock(mutex_);
    hasMonitor_ = on;
  }
  // Searchers that waited for arrivals must fall back to their period at once, and vice versa.
  Notify();
}

TUsbArrivals& UsbArrivals() {
  static TUsbArrivals arrivals;
  return arrivals;
}

struct TUsbMonitor::TImpl {
  struct udev* Context = nullptr;
  udev_monitor* Monitor = nullptr;
  ~TImpl() {
    if (Monitor != nullptr) udev_monitor_unref(Monitor);
    if (Context != nullptr) udev_unref(Context);
  }
};

TUsbMonitor::TUsbMonitor(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TUsbMonitor::~TUsbMonitor() = default;

std::unique_ptr<TUsbMonitor> TUsbMonitor::Create() {
  if (!UsbDevicesVisible()) {
    DebugOutput("USB monitor: USB devices are hidden (TOLA_SYSFS_ROOT); none is watched");
    return nullptr;
  }
  auto impl = std::make_unique<TImpl>();
  impl->Context = udev_new();
  if (impl->Context == nullptr) {
    DebugOutput("USB monitor: udev_new failed");
    return nullptr;
  }
  // The daemon re-broadcasts each event once its rules have run (permissions set); without a
  // daemon nothing would come on its channel, so listen to the kernel's.
  const bool daemon = access("/run/udev/control", F_OK) == 0;
  impl->Monitor = udev_monitor_new_from_netlink(impl->Context, daemon ? "udev" : "kernel");
  // Devices and their interfaces alike: a class match needs the interface, which the kernel
  // creates (and announces) after the device's own "add".
  if (impl->Monitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(impl->Monitor, "usb", nullptr) < 0 ||
      udev_monitor_enable_receiving(impl->Monitor) < 0) {
    DebugOutput("USB monitor: no udev monitor here; devices are searched for periodically");
    return nullptr;
  }
  return std::unique_ptr<TUsbMonitor>(new TUsbMonitor(std::move(impl)));
}

int TUsbMonitor::Fd() const {
  // libudev opens its socket non-blocking and close-on-exec.
  return udev_monitor_get_fd(impl_->Monitor);
}

std::optional<TUsbEvent> TUsbMonitor::Receive() {
  udev_device* device = udev_monitor_receive_device(impl_->Monitor);
  if (device == nullptr) return std::nullopt;
  TUsbEvent event;
  const char* action = udev_device_get_action(device);
  const std::string_view name = action != nullptr ? action : "";
  const char* type = udev_device_get_devtype(device);
  const bool isDevice = type != nullptr && std::string_view(type) == "usb_device";
  // Whatever can make a match appear: a device or interface added, a driver bound or unbound
  // (a claim may have become possible), changed attributes.
  if (name == "add" || name == "bind" || name == "unbind" || name == "change") {
    event.Action = TUsbEvent::TAction::Add;
  }
  // The device's own removal; its interfaces go with it.
  if (name == "remove" && isDevice) event.Action = TUsbEvent::TAction::Remove;
  if (const char* path = udev_device_get_syspath(device)) event.SysPath = path;
  // Read from the notice, not from sysfs: a removed device's attributes are gone with it.
  event.Address = {udev::UsbNumber(udev_device_get_property_value(device, "BUSNUM")),
                   udev::UsbNumber(udev_device_get_property_value(device, "DEVNUM"))};
  udev_device_unref(device);
  return event;
}

int TUsbMonitor::Dispatch(TUsbArrivals& arrivals, const TUsbRemovalCallback& onRemoved) {
  int count = 0;
  while (std::optional<TUsbEvent> event = Receive()) {
    ++count;
    if (event->Action == TUsbEvent::TAction::Add) arrivals.Notify();
    if (event->Action == TUsbEvent::TAction::Remove && onRemoved) {
      onRemoved(event->SysPath, event->Address);
    }
  }
  return count;
}

struct TUsbPollingMonitor::TImpl {
  TImpl(TUsbArrivals& arrivals, uint32_t periodMs, std::string folder)
      : Arrivals(arrivals),
        PeriodMs(periodMs),
        Folder(folder.empty() ? SysfsRoot() + "/bus/usb/devices" : std::move(folder)),
        Worker("usb-poll", [this](Thread& self) { Run(self); }) {}

  // The names of the USB devices and interfaces, sorted; empty when the folder is missing.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(Folder, error), end; !error && it != end;
         it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void Run(Thread& self) {
    std::vector<std::string> known = List();
    while (self.SleepFor(PeriodMs)) {
      std::vector<std::string> now = List();
      Listings.fetch_add(1, std::memory_order_relaxed);
      if (!std::includes(known.begin(), known.end(), now.begin(), now.end())) Arrivals.Notify();
      known = std::move(now);
    }
  }

  TUsbArrivals& Arrivals;
  uint32_t PeriodMs;
  std::string Folder;
  std::atomic<uint64_t> Listings{0};
  Thread Worker;
};

TUsbPollingMonitor::TUsbPollingMonitor(TUsbArrivals& arrivals, uint32_t periodMs,
                                       std::string devicesFolder)
    : impl_(std::make_unique<TImpl>(arrivals, periodMs, std::move(devicesFolder))) {
  impl_->Worker.Start();
  arrivals.SetHasMonitor(true);
}

TUsbPollingMonitor::~TUsbPollingMonitor() {
  impl_->Worker.Terminate();
  impl_->Worker.WaitFor();
  impl_->Arrivals.SetHasMonitor(false);
}

uint64_t TUsbPollingMonitor::Listings() const {
  return impl_->Listings.load(std::memory_order_relaxed);
}

}  // namespace tola
