#include "links/UsbConnection.h"

#include <algorithm>
#include <exception>

#include "platform/DebugOutput.h"
#include "platform/SysfsRoot.h"
#include "platform/Tick.h"
#include "wire/Logger.h"

namespace tola {
namespace {

// With a device monitor, a searcher wakes at each arrival. It still looks again after this long,
// since a notice can be lost (a full socket buffer) or come before the device can be matched.
constexpr uint32_t kArrivalWaitMs = 2000;

}  // namespace

TUsbRxThread::TUsbRxThread(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbTransfer> read,
                           TRxDataSlot& onReceive, TOnFailure onFailure, const char* startLine,
                           const char* threadName)
    : startLine_(startLine),
      device_(std::move(device)),
      read_(std::move(read)),
      onReceive_(onReceive),
      onFailure_(std::move(onFailure)),
      thread_(threadName, [this](Thread& self) { Execute(self); }) {}

TUsbRxThread::~TUsbRxThread() {
  Stop();
}

void TUsbRxThread::Start() {
  thread_.Start();
}

void TUsbRxThread::Stop() {
  thread_.Terminate();
  // The read waits without a time limit: ending the device's transfers is what wakes it.
  device_->Abort();
  thread_.WaitFor();
}

void TUsbRxThread::Execute(Thread& self) {
  if (TraceOn) LogToFile(startLine_, TraceFile);
  int stalls = 0;
  TFailureRun failing;  // reads that brought nothing, the last one included
  while (!self.Terminated()) {
    int count = 0;
    TUsbStatus status = read_->Submit(buffer_, kBufferSize);
    // Asleep until bytes come or the device is aborted.
    if (status == TUsbStatus::Ok) status = read_->Wait(kUsbWaitForever, count);
    if (status == TUsbStatus::Cancelled) {
      // Aborted: the link is being closed, and Stop follows.
      self.SleepFor(kFailurePauseMs);
      continue;
    }
    if (status == TUsbStatus::NoDevice) {
      if (onFailure_) onFailure_(status);
      self.SleepFor(kFailurePauseMs);
      continue;
    }
    if (status == TUsbStatus::Stall) {
      // The device halted the endpoint: nothing goes through it until the halt is cleared.
      if (read_->ClearHalt() == TUsbStatus::Ok && ++stalls < kStallLimit) continue;
      if (onFailure_) onFailure_(TUsbStatus::Stall);
      stalls = 0;
      self.SleepFor(kFailurePauseMs);
      continue;
    }
    if (status == TUsbStatus::Ok) stalls = 0;
    if (status == TUsbStatus::Ok && count > 0) {
      failing.End();
      onReceive_.Deliver(buffer_, count);
      if (TraceOn) LogHexDump(buffer_, count, true, TraceFile);
      // More may wait: read again at once.
      continue;
    }
    // A failed read, an overflowing one (its bytes are not handed on) or an empty one: a device
    // that keeps answering so is no more use than a silent one.
    if (status != TUsbStatus::Ok && TraceOn) {
      LogToFile("Exception occurred in Usb ReadFile.", TraceFile);
    }
    if (failing.Failed() >= kReadFaultMs) {
      if (onFailure_) onFailure_(status);
      failing.End();
    }
    self.SleepFor(kFailurePauseMs);
  }
  if (TraceOn) LogToFile("USB Rx Thread stopping.", TraceFile);
}

TUsbConnection::TUsbConnection(TUsbLinkServices services, TUsbMatch match, const char* threadName,
                               const char* linkName)
    : services_(std::move(services)),
      arrivals_(services_.Arrivals != nullptr ? *services_.Arrivals : UsbArrivals()),
      match_(match),
      report_(linkName),
      guard_(std::make_shared<TRemovalGuard>()),
      thread_(threadName, [this](Thread& self) { Execute(self); }) {
  guard_->Owner = this;
}

TUsbConnection::~TUsbConnection() {
  // Derived classes have stopped the thread already; this only catches a thread never stopped.
  thread_.Terminate();
  thread_.WaitFor();
  std::lock_guard lock(guard_->Lock);
  guard_->Owner = nullptr;
}

void TUsbConnection::Start() {
  thread_.Start();
}

void TUsbConnection::Stop() {
  thread_.Terminate();
  { std::lock_guard lock(stateMutex_); }
  stateChanged_.notify_all();
  arrivals_.Wake();
  thread_.WaitFor();
}

bool TUsbConnection::DeviceOpen() const {
  std::lock_guard lock(deviceMutex_);
  return deviceOpen_;
}

std::shared_ptr<TUsbDevice> TUsbConnection::CurrentDevice() const {
  std::lock_guard lock(deviceMutex_);
  return device_;
}

void TUsbConnection::Trace(const std::string& text) const {
  if (TraceOn) LogToFile(text, TraceFile);
}

void TUsbConnection::Enumerate(std::vector<std::string>& list) {
  list.clear();
  enumerations_.fetch_add(1, std::memory_order_relaxed);
  if (!services_.Host) return;
  found_ = services_.Host->Enumerate(match_);
  for (const TUsbDeviceInfo& device : found_) list.push_back(device.Path);
}

const TUsbDeviceInfo* TUsbConnection::Found(const std::string& path) const {
  const auto device = std::find_if(found_.begin(), found_.end(),
                                   [&](const TUsbDeviceInfo& d) { return d.Path == path; });
  return device != found_.end() ? &*device : nullptr;
}

void TUsbConnection::PassedOver(const std::string& path, const std::string& reason) {
  const TUsbDeviceInfo* device = Found(path);
  const bool named = device != nullptr && device->FriendlyName != path;
  report_.PassedOver(named ? path + " (" + device->FriendlyName + ")" : path, reason);
}

void TUsbConnection::WaitForArrival(uint64_t seen, uint32_t periodMs) {
  arrivals_.WaitChange(seen, periodMs, [this] { return thread_.Terminated(); });
}

void TUsbConnection::Execute(Thread& self) {
  std::vector<std::string> paths;
  if (!CanOpen()) {
    self.SleepFor(UINT32_MAX);
    return;
  }
  try {
    while (!self.Terminated()) {
      if (rx_) {
        // A device is attached: wait for its removal.
        bool removed = false;
        bool faulted = false;
        {
          std::unique_lock lock(stateMutex_);
          stateChanged_.wait(lock, [&] { return removed_ || self.Terminated(); });
          removed = removed_;
          faulted = faulted_;
        }
        if (removed) CloseDevice();
        if (faulted) {
          Trace("The Usb device stopped working; it is opened again later.");
          self.SleepFor(kFaultPauseMs);
        }
        continue;
      }
      const uint64_t seen = arrivals_.Generation();
      Enumerate(paths);
      if (TraceOn && !paths.empty()) {
        Trace("The Usb Enumeration returned " + std::to_string(paths.size()) + " device(s).");
        for (const std::string& path : paths) Trace(path);
      }
      if (paths.empty()) {
        refused_.Clear();
        // Where USB devices are hidden (TOLA_SYSFS_ROOT), the device monitor has said so.
        if (UsbDevicesVisible() && services_.Host) {
          report_.Note("no device " + UsbIdText(match_.VendorId) + ":" +
                       UsbIdText(match_.ProductId) + " is present");
        }
        WaitForArrival(seen, arrivals_.HasMonitor() ? kArrivalWaitMs : kSearchPeriodMs);
      } else if (const uint32_t wait = OpenFirstUsable(paths, seen); wait != 0) {
        WaitForArrival(seen, wait);
      }
    }
  } catch (const std::exception& error) {
    Trace("An exception has occured in the Usb connection manager thread.");
    DebugOutput(std::string("USB connection thread: ") + error.what());
  }
  Trace("The Usb connection object is terminating.");
  CloseDevice();
}

uint32_t TUsbConnection::OpenFirstUsable(const std::vector<std::string>& paths,
                                         uint64_t generation) {
  refused_.KeepOnly(paths);
  uint32_t wait = kRefusedRetryMs;
  for (const std::string& path : paths) {
    if (const uint32_t left = refused_.Waiting(path, generation); left > 0) {
      wait = std::min(wait, left);
      continue;
    }
    const TUsbStatus status = OpenDevice(path);
    if (status == TUsbStatus::Ok) {
      refused_.Clear();
      return 0;
    }
    refused_.Note(path, status, generation);
    // Held elsewhere, or going: look again a little later rather than spin.
    if (TRefusedDevices::Passes(status)) wait = std::min(wait, kSearchPeriodMs);
  }
  return std::max<uint32_t>(wait, 1);
}

std::shared_ptr<TUsbDevice> TUsbConnection::OpenHandle(const std::string& path,
                                                       TUsbStatus& status) {
  status = TUsbStatus::Error;
  std::unique_ptr<TUsbDevice> device =
      services_.Host ? services_.Host->Open(path, match_, status) : nullptr;
  if (!device) {
    Trace("Unable to open a handle to the USB QPX device.");
    const TUsbDeviceInfo* info = Found(path);
    PassedOver(path, UsbOpenFailureText(status, info != nullptr ? info->Node : ""));
    return nullptr;
  }
  return device;
}

TUsbRxThread::TOnFailure TUsbConnection::ReadFailureHandler() {
  uint64_t session = 0;
  {
    std::lock_guard lock(deviceMutex_);
    session = session_ + 1;  // the session Attach is about to start
  }
  return [this, session](TUsbStatus status) { Removed(session, status != TUsbStatus::NoDevice); };
}

void TUsbConnection::Attach(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbRxThread> rx,
                            uint8_t outPipe) {
  uint64_t session = 0;
  report_.Forget();  // a later search says again what it passes over
  {
    std::lock_guard lock(stateMutex_);
    removed_ = false;
    faulted_ = false;
  }
  {
    std::lock_guard lock(deviceMutex_);
    device_ = device;
    outPipe_ = outPipe;
    writeStalls_ = 0;
    failingWrites_.End();
    session = ++session_;
    deviceOpen_ = true;
  }
  if (services_.RegisterRemoval) {
    removalToken_ = services_.RegisterRemoval(
        device->Path(), device->BusAddress(), [guard = guard_, session](void*) {
          std::lock_guard lock(guard->Lock);
          if (guard->Owner == nullptr) return;
          guard->Owner->Trace("Received a callback from the notification form.");
          guard->Owner->Removed(session);
        });
  }
  rx_ = std::move(rx);
  rx_->TraceOn = TraceOn;
  rx_->TraceFile = TraceFile;
  rx_->Start();
}

void TUsbConnection::ReleaseDevice() {
  std::shared_ptr<TUsbDevice> device;
  {
    std::lock_guard lock(deviceMutex_);
    deviceOpen_ = false;
    device = std::move(device_);
    outPipe_ = kNoPipe;
  }
  if (device) device->Abort();
  if (rx_) rx_->Stop();
  rx_.reset();
  if (removalToken_ != 0 && services_.UnregisterRemoval) services_.UnregisterRemoval(removalToken_);
  removalToken_ = 0;
  {
    std::lock_guard lock(stateMutex_);
    removed_ = false;
    faulted_ = false;
  }
}

void TUsbConnection::Removed(uint64_t session, bool fault) {
  {
    std::lock_guard lock(deviceMutex_);
    if (session != session_ || !deviceOpen_) return;
    // Turns IsOpen false at once; the connection thread closes the device.
    deviceOpen_ = false;
  }
  {
    std::lock_guard lock(stateMutex_);
    removed_ = true;
    faulted_ = fault;
  }
  stateChanged_.notify_all();
  if (OnRemoved) OnRemoved();
}

void TUsbConnection::WriteStalled(TUsbTransfer& transfer, uint64_t session) {
  const bool cleared = transfer.ClearHalt() == TUsbStatus::Ok;
  {
    std::lock_guard lock(deviceMutex_);
    if (session != session_) return;
    if (cleared && ++writeStalls_ < TUsbRxThread::kStallLimit) return;
    writeStalls_ = 0;
  }
  Removed(session, true);
}

int TUsbConnection::WriteDevice(const uint8_t* data, int count) {
  std::shared_ptr<TUsbDevice> device;
  uint8_t pipe = kNoPipe;
  uint64_t session = 0;
  {
    std::lock_guard lock(deviceMutex_);
    if (!deviceOpen_ || count <= 0) return 0;
    device = device_;
    pipe = outPipe_;
    session = session_;
  }
  const uint32_t started = GetTickCount();
  int written = 0;
  TUsbStatus status = TUsbStatus::Error;
  // With no OUT pipe nothing is submitted.
  if (pipe != kNoPipe) {
    std::unique_ptr<TUsbTransfer> transfer = WriteTransfer(*device, pipe);
    std::vector<uint8_t> buffer(data, data + count);
    if (transfer) status = transfer->Submit(buffer.data(), count);
    if (transfer && status == TUsbStatus::Ok) {
      status = transfer->Wait(kWriteWaitMs, written);
      if (status == TUsbStatus::TimedOut && !thread_.Terminated()) {
        status = transfer->Wait(kWriteWaitMs, written);
      }
      if (status == TUsbStatus::TimedOut) {
        transfer->CancelAndWait(written);
        status = TUsbStatus::TimedOut;
      }
    }
    if (status == TUsbStatus::Stall) WriteStalled(*transfer, session);
  }
  if (status == TUsbStatus::NoDevice) Removed(session);
  if (status != TUsbStatus::NoDevice && status != TUsbStatus::Stall) {
    // A device that takes nothing is no link, though its reads may still bring the adapter's
    // traffic: the run of writes that moved nothing began when the first of them did.
    bool fault = false;
    {
      std::lock_guard lock(deviceMutex_);
      if (session == session_ && (status == TUsbStatus::Ok || written > 0)) {
        writeStalls_ = 0;
        failingWrites_.End();
      } else if (session == session_) {
        fault = failingWrites_.Failed(started) >= kWriteFaultMs;
      }
    }
    if (fault) Removed(session, true);
  }
  if (status == TUsbStatus::Ok || written > 0) {
    // A write cut short still reports what went out, so the transmit thread never sends it twice.
    if (TraceOn) {
      LogHexDump(data, written, false, TraceFile);
      if (written < count) {
        Trace("ERROR - The number of bytes written to the Usb device is not correct (" +
              std::to_string(count) + " : " + std::to_string(written) + ").");
      }
    }
    return written;
  }
  if (TraceOn && DeviceOpen()) {
    Trace("ERROR - Failed to write " + std::to_string(count) + " bytes to the USB device.");
  }
  return 0;
}

}  // namespace tola
