#include "links/FtdiConduit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/SysfsRoot.h"
#include "platform/Tick.h"
#include "platform/usb/UsbIds.h"
#include "wire/Logger.h"

namespace tola {

uint32_t ParseFtdiRate(const std::string& text) {
  if (text.empty()) return TFtdiConduit::kDefaultRate;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value <= 0 || value > INT32_MAX) {
    return TFtdiConduit::kDefaultRate;
  }
  return static_cast<uint32_t>(value);
}

TFtdiRxThread::TFtdiRxThread(std::shared_ptr<TFtdiDevice> handle, TRxDataSlot& onReceive,
                             const std::atomic<uint8_t>& logLevel, TOnGone onGone)
    : handle_(std::move(handle)),
      onReceive_(onReceive),
      logLevel_(logLevel),
      onGone_(std::move(onGone)),
      thread_("ftdi-rx", [this](Thread& self) { Execute(self); }) {}

TFtdiRxThread::~TFtdiRxThread() {
  Stop();
}

void TFtdiRxThread::Start() {
  thread_.Start();
}

void TFtdiRxThread::Stop() {
  thread_.Terminate();
  thread_.WaitFor();
}

void TFtdiRxThread::Gone(bool fault, const std::string& why) {
  gone_ = true;
  if (onGone_) onGone_(fault, why);
}

int TFtdiRxThread::Turn() {
  if (!handle_ || gone_) return 0;
  uint32_t queued = 0;
  TUsbStatus status = handle_->GetQueueStatus(queued);
  uint32_t read = 0;
  if (status == TUsbStatus::Ok && queued > 0) {
    // What does not fit stays queued for the next turn.
    status = handle_->Read(buffer_, std::min(queued, kBufferSize), read);
  }
  if (status == TUsbStatus::NoDevice) {
    Gone(false, "the converter is gone");
    return 0;
  }
  // The link is being closed, and Stop follows: no failure of the converter's.
  if (status == TUsbStatus::Cancelled) return 0;
  if (status == TUsbStatus::Stall) {
    // The converter halted the endpoint: nothing comes through until the halt is cleared.
    const TUsbStatus cleared = handle_->ClearHalt(TFtdiPipe::Read);
    if (cleared == TUsbStatus::NoDevice) {
      Gone(false, "the converter is gone");
    } else if (cleared != TUsbStatus::Ok) {
      Gone(true, "the read endpoint halted and the converter refused to clear it");
    } else if (++stalls_ >= kStallLimit) {
      Gone(true, "the read endpoint halted " + std::to_string(kStallLimit) +
                     " times in a row, each halt cleared");
    }
    return 0;
  }
  if (status != TUsbStatus::Ok) {
    // Said once for a run of failures, which are retried ever more slowly; a run that lasts is a
    // fault, as a halt that stays is, not something to wait out until the silence limit.
    if (failures_++ == 0 && logLevel_.load(std::memory_order_relaxed) >= 1)
      LogDebug("Exception occurred in FTDI Usb Read.");
    if (failingReads_.Failed() >= kReadFaultMs) {
      Gone(true, std::string("reads have failed for ") + std::to_string(kReadFaultMs) +
                     " ms and more (" + UsbStatusText(status) + ")");
    }
    return 0;
  }
  stalls_ = 0;
  failures_ = 0;
  failingReads_.End();
  if (read > 0) onReceive_.Deliver(buffer_, static_cast<int>(read));
  return static_cast<int>(read);
}

void TFtdiRxThread::Execute(Thread& self) {
  int read = 0;
  while (!self.Terminated()) {
    // A converter that went away is only waited out: the link reports it closed. While data
    // flows, the next turn follows at once: its transfer waits for the converter, which answers
    // within its latency period (1 ms), so the line is read without a gap and nothing spins. A
    // read that keeps failing is tried again after a pause that doubles each time.
    if (!handle_ || gone_) {
      if (!self.SleepFor(10)) break;
    } else if (read == 0 &&
               !self.SleepFor(std::min(kMaxFailurePauseMs, kPollMs << std::min(failures_, 7)))) {
      break;
    }
    read = Turn();
  }
}

TFtdiConduit::TFtdiConduit(TFtdiLinkServices services)
    : services_(std::move(services)),
      arrivals_(services_.Arrivals != nullptr ? *services_.Arrivals : UsbArrivals()) {
  if (!services_.Library) throw std::runtime_error("Unable to load FTDI DLL (FTD2XX.DLL).");
  guard_->Owner = this;
}

TFtdiConduit::~TFtdiConduit() {
  Close();
  std::lock_guard lock(guard_->Lock);
  guard_->Owner = nullptr;
}

bool TFtdiConduit::Open(const std::string& param1, const std::string&) {
  baudRate_ = ParseFtdiRate(param1);
  {
    std::lock_guard lock(mutex_);
    if (handle_) return false;
  }
  logLevel_.store(LogLevel, std::memory_order_relaxed);
  // Read before the list is made, so a device notice while it is made is not missed.
  const uint64_t generation = arrivals_.Generation();
  std::vector<TFtdiDeviceInfo> devices;
  const std::vector<uint32_t> ids(kFtdiIds.begin(), kFtdiIds.end());
  if (!services_.Library->ListDevices(ids, devices)) {
    report_.Note("Unable to get FTDI device list.");
    return false;
  }
  // Where USB devices are hidden (TOLA_SYSFS_ROOT), the device monitor has said so.
  if (devices.empty() && UsbDevicesVisible()) {
    report_.Note("no converter " + UsbIdText(kAdapterFtdiId >> 16) + ":" +
                 UsbIdText(kAdapterFtdiId & 0xFFFF) + " or " + UsbIdText(kPlainFtdiId >> 16) + ":" +
                 UsbIdText(kPlainFtdiId & 0xFFFF) + " is present");
  }
  std::vector<std::string> present;
  for (const TFtdiDeviceInfo& device : devices) present.push_back(device.Path);
  refused_.KeepOnly(present);
  for (const TFtdiDeviceInfo& device : devices) {
    if (device.Id != kAdapterFtdiId && device.Id != kPlainFtdiId) continue;
    {
      // A converter that just stopped working is not taken straight back.
      std::lock_guard lock(mutex_);
      if (device.Path == faultPath_ && TicksSince(faultAt_) < kFaultPauseMs) continue;
    }
    // Nor one refused lately for a reason that does not pass by itself: the manager asks many
    // times a second while it searches.
    if (refused_.Waiting(device.Path, generation) > 0) continue;
    TUsbStatus status = TUsbStatus::Error;
    std::shared_ptr<TFtdiDevice> handle = services_.Library->Open(device, status);
    refused_.Note(device.Path, handle ? TUsbStatus::Ok : status, generation);
    if (!handle) {
      report_.PassedOver(device.Path + " (serial " + device.Serial + ")",
                         "Unable to open an FTDI device that matches the search: " +
                             UsbOpenFailureText(status, device.Node));
      continue;
    }
    report_.Forget();  // a later search says again what it passes over
    handle->SetBaudRate(baudRate_);
    handle->SetDataCharacteristics8N1();
    handle->SetNoFlowControl();
    handle->SetTimeouts(kTimeoutMs, kTimeoutMs);
    handle->SetLatencyTimer(kLatencyMs);
    uint64_t session = 0;
    {
      std::lock_guard lock(mutex_);
      handle_ = handle;
      path_ = device.Path;
      removed_ = false;
      writeStalls_ = 0;
      failingWrites_.End();
      session = ++session_;
    }
    if (services_.RegisterRemoval) {
      // The hooks may run a closure just after it was unregistered, even once this link is
      // gone: it reaches the link only through the guard.
      removalToken_ = services_.RegisterRemoval(device.Path, handle->BusAddress(),
                                                [guard = guard_, session](void*) {
                                                  std::lock_guard lock(guard->Lock);
                                                  if (guard->Owner != nullptr)
                                                    guard->Owner->Removed(session);
                                                });
    }
    rx_ = std::make_unique<TFtdiRxThread>(handle, onReceive_, logLevel_,
                                          [this, session](bool fault, const std::string& why) {
                                            if (fault) {
                                              Faulted(session, why);
                                            } else {
                                              Removed(session);
                                            }
                                          });
    rx_->Start();
    SleepMs(5);
    return true;
  }
  return false;
}

void TFtdiConduit::Removed(uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || removed_) return;
    removed_ = true;
  }
  ReportClosed();
}

void TFtdiConduit::Faulted(uint64_t session, const std::string& why) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (session != session_ || removed_) return;
    path = faultPath_ = path_;
    faultAt_ = GetTickCount();
  }
  LogDebug("FTDI: " + path + ": " + why + "; the link is taken down, and the converter is opened " +
           "again in " + std::to_string(kFaultPauseMs) + " ms at the earliest.");
  Removed(session);
}

void TFtdiConduit::Close() {
  std::shared_ptr<TFtdiDevice> handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
  }
  // A write that waits on the converter, and the read thread's transfer, end now rather than at
  // their time limits: neither the transmit thread nor the next link's first write waits for them.
  if (handle) handle->Abort();
  if (rx_) rx_->Stop();
  rx_.reset();
  if (removalToken_ != 0 && services_.UnregisterRemoval) services_.UnregisterRemoval(removalToken_);
  removalToken_ = 0;
  std::lock_guard lock(mutex_);
  // A write still returning keeps the converter until it has.
  handle_.reset();
  removed_ = false;
}

bool TFtdiConduit::IsOpen() {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr && !removed_;
}

int TFtdiConduit::Write(const uint8_t* data, int count) {
  std::shared_ptr<TFtdiDevice> handle;
  uint64_t session = 0;
  // What is left of the second that writes may move nothing: a write waits no longer than that,
  // whatever the converter's own time-out, so the link goes down once it has passed.
  uint32_t budget = kWriteFaultMs;
  {
    std::lock_guard lock(mutex_);
    if (!handle_ || removed_ || count <= 0) return 0;
    handle = handle_;
    session = session_;
    budget -= std::min(budget, failingWrites_.Lasted());
  }
  const uint32_t started = GetTickCount();
  uint32_t written = 0;
  const TUsbStatus status = handle->Write(data, static_cast<uint32_t>(count), budget, written);
  if (status == TUsbStatus::NoDevice) {
    Removed(session);
  } else {
    WriteFailed(handle, session, status, written, started);
  }
  // A write cut short still reports what went out, so it is never sent twice.
  return static_cast<int>(written);
}

void TFtdiConduit::WriteFailed(const std::shared_ptr<TFtdiDevice>& handle, uint64_t session,
                               TUsbStatus status, uint32_t written, uint32_t started) {
  // Ended by Close: no failure of the converter's.
  if (status == TUsbStatus::Cancelled) return;
  // The halt is cleared before the transmit thread offers the bytes again.
  const TUsbStatus cleared =
      status == TUsbStatus::Stall ? handle->ClearHalt(TFtdiPipe::Write) : TUsbStatus::Ok;
  if (cleared == TUsbStatus::NoDevice) {
    Removed(session);
    return;
  }
  std::string fault;
  {
    std::lock_guard lock(mutex_);
    if (session != session_) return;
    if (status == TUsbStatus::Stall) {
      if (cleared != TUsbStatus::Ok) {
        fault = "the write endpoint halted and the converter refused to clear it";
      } else if (++writeStalls_ >= TFtdiRxThread::kStallLimit) {
        fault = "the write endpoint halted " + std::to_string(TFtdiRxThread::kStallLimit) +
                " times in a row, each halt cleared";
      }
    } else if (status == TUsbStatus::Ok || written > 0) {
      writeStalls_ = 0;
      failingWrites_.End();
    } else {
      // Moved nothing: the run of such writes began when the first of them did.
      if (failingWrites_.Failed(started) >= kWriteFaultMs) {
        fault = std::string("writes have failed for ") + std::to_string(kWriteFaultMs) +
                " ms and more (" + UsbStatusText(status) + ")";
      }
    }
  }
  if (!fault.empty()) Faulted(session, fault);
}

}  // namespace tola
