/*
 * Reports USB arrivals and removals from the kernel monitor's descriptor in the Qt loop, or from
 * polling when no monitor can be created, and marks the arrivals as monitored while it watches
 * them. On another sysfs tree it watches nothing but still marks them.
 */
#include "platform/qt/UsbDeviceMonitor.h"

#include <QSocketNotifier>

#include "platform/SysfsRoot.h"
#include "platform/usb/UsbMonitor.h"

namespace tola {

TUsbDeviceMonitor::TUsbDeviceMonitor(TUsbRemovalCallback onRemoved, TUsbArrivals* arrivals)
    : onRemoved_(std::move(onRemoved)),
      arrivals_(arrivals != nullptr ? *arrivals : UsbArrivals()),
      monitor_(TUsbMonitor::Create()) {
  if (!UsbDevicesVisible()) {
    // No device can appear: searchers only look again on their longest period.
    arrivals_.SetHasMonitor(true);
    hidden_ = true;
    return;
  }
  if (!monitor_) {
    polling_ = std::make_unique<TUsbPollingMonitor>(arrivals_);
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(monitor_->Fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated,
                   [this] { monitor_->Dispatch(arrivals_, onRemoved_); });
  arrivals_.SetHasMonitor(true);
}

TUsbDeviceMonitor::~TUsbDeviceMonitor() {
  polling_.reset();
  // The polling case never set the flag here, so it is not cleared here.
  if (monitor_ || hidden_) arrivals_.SetHasMonitor(false);
}

}  // namespace tola
