/*
 * Implements the scripted FTDI back end. TFakeFtdiLibrary keeps its converters shared and lists
 * those present with an asked id. Open hands out a TFakeFtdiHandle bound to the converter's
 * current session and bus address. Each handle call locks the converter's mutex and first checks
 * that session, so once Unplug advances it, every older handle fails. The converter's condition
 * variable wakes writes held by SetWriteWaits, and callbacks are copied under the lock and run
 * after it is released.
 */
#include "platform/usb/FakeFtdi.h"

#include <algorithm>
#include <chrono>

namespace tola::fake {

class TFakeFtdiHandle : public TFtdiDevice {
 public:
  TFakeFtdiHandle(std::shared_ptr<TFakeFtdiConverter> converter, uint64_t session,
                  TUsbBusAddress address)
      : c_(std::move(converter)), session_(session), address_(address) {}
  // Releases the exclusive open only if no Unplug came since; after one, open_ may belong to a
  // later open of the same converter.
  ~TFakeFtdiHandle() override {
    std::lock_guard lock(c_->mutex_);
    if (c_->session_ == session_) c_->open_ = false;
  }
  // Setters record values for the test to read back and fail only once the handle is gone; Abort
  // does not stop them.
  bool SetBaudRate(uint32_t rate) override {
    return Set([&] { c_->baud_ = rate; });
  }
  bool SetDataCharacteristics8N1() override {
    return Set([&] { c_->eightN1_ = true; });
  }
  bool SetNoFlowControl() override {
    return Set([&] { c_->noFlow_ = true; });
  }
  bool SetTimeouts(uint32_t, uint32_t writeMs) override {
    return Set([&] { c_->writeTimeout_ = writeMs; });
  }
  bool SetLatencyTimer(uint8_t ms) override {
    return Set([&] { c_->latency_ = ms; });
  }

  // Checks run gone, then aborted, then the scripted read failure, so an unplugged converter
  // reports NoDevice whatever else is set; every failure reports an empty queue.
  TUsbStatus GetQueueStatus(uint32_t& rxQueued) override {
    std::lock_guard lock(c_->mutex_);
    rxQueued = 0;
    if (Gone()) return TUsbStatus::NoDevice;
    if (aborted_) return TUsbStatus::Cancelled;
    if (c_->readFailure_ != TUsbStatus::Ok) return c_->readFailure_;
    rxQueued = static_cast<uint32_t>(c_->toHost_.size());
    return TUsbStatus::Ok;
  }
  // Takes at most count bytes from the front and never waits: an empty queue gives Ok with read 0.
  // With 10 bytes queued and count 4, read is 4 and 6 stay.
  TUsbStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read) override {
    std::lock_guard lock(c_->mutex_);
    read = 0;
    if (Gone()) return TUsbStatus::NoDevice;
    if (aborted_) return TUsbStatus::Cancelled;
    read = std::min<uint32_t>(count, static_cast<uint32_t>(c_->toHost_.size()));
    std::copy_n(c_->toHost_.begin(), read, buffer);
    c_->toHost_.erase(c_->toHost_.begin(), c_->toHost_.begin() + read);
    return TUsbStatus::Ok;
  }
  TUsbStatus Write(const uint8_t* data, uint32_t count, uint32_t timeoutMs,
                   uint32_t& written) override {
    written = 0;
    // Copied under the lock and called after release, so the callback may call back into the
    // converter without deadlocking on its mutex.
    std::function<void(const uint8_t*, int)> onFromHost;
    {
      std::unique_lock lock(c_->mutex_);
      // The predicate ends the wait early when waiting is switched off, the converter is unplugged
      // or this handle is aborted; writesWaiting_ lets a test see the write has reached the wait.
      if (c_->writeWaits_ && !Gone() && !aborted_) {
        ++c_->writesWaiting_;
        c_->changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !c_->writeWaits_ || Gone() || aborted_; });
        --c_->writesWaiting_;
        // Still held after the wait means the time limit ran out: nothing is taken.
        if (c_->writeWaits_ && !Gone() && !aborted_) {
          ++c_->writesTimedOut_;
          return TUsbStatus::TimedOut;
        }
      }
      // Checked again because the wait may have ended through Unplug or Abort.
      if (Gone()) return TUsbStatus::NoDevice;
      if (aborted_) return TUsbStatus::Cancelled;
      if (c_->writeFailure_ != TUsbStatus::Ok) return c_->writeFailure_;
      onFromHost = c_->onFromHost_;
      if (!onFromHost) c_->written_.insert(c_->written_.end(), data, data + count);
    }
    if (onFromHost) onFromHost(data, static_cast<int>(count));
    written = count;
    return TUsbStatus::Ok;
  }
  TUsbStatus ClearHalt(TFtdiPipe) override {
    std::lock_guard lock(c_->mutex_);
    if (Gone()) return TUsbStatus::NoDevice;
    ++c_->haltClears_;
    return TUsbStatus::Ok;
  }
  TUsbBusAddress BusAddress() const override { return address_; }
  // Notifies after unlocking, waking this handle's writes held in the wait; its reads, queue
  // checks and writes then end with Cancelled.
  void Abort() override {
    {
      std::lock_guard lock(c_->mutex_);
      aborted_ = true;
    }
    c_->changed_.notify_all();
  }

 private:
  // True once an Unplug has advanced the session past this handle's, even after a later Plug.
  bool Gone() const { return c_->session_ != session_ || !c_->present_; }
  template <class F>
  bool Set(F apply) {
    std::lock_guard lock(c_->mutex_);
    if (Gone()) return false;
    apply();
    return true;
  }
  std::shared_ptr<TFakeFtdiConverter> c_;
  uint64_t session_;
  TUsbBusAddress address_;
  bool aborted_ = false;  // under the converter's lock
};

void TFakeFtdiConverter::ToHost(const uint8_t* data, int count) {
  std::lock_guard lock(mutex_);
  toHost_.insert(toHost_.end(), data, data + count);
}

void TFakeFtdiConverter::SetOnFromHost(std::function<void(const uint8_t*, int)> onFromHost) {
  std::lock_guard lock(mutex_);
  onFromHost_ = std::move(onFromHost);
}

std::vector<uint8_t> TFakeFtdiConverter::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void TFakeFtdiConverter::SetTtyOpen(bool open) {
  std::lock_guard lock(mutex_);
  ttyOpen_ = open;
}

void TFakeFtdiConverter::SetOpenRefused(TUsbStatus status) {
  std::lock_guard lock(mutex_);
  openRefused_ = status;
}

int TFakeFtdiConverter::OpenAttempts() const {
  std::lock_guard lock(mutex_);
  return openAttempts_;
}

void TFakeFtdiConverter::SetWriteFailure(TUsbStatus status) {
  std::lock_guard lock(mutex_);
  writeFailure_ = status;
}

void TFakeFtdiConverter::SetWriteWaits(bool waits) {
  {
    std::lock_guard lock(mutex_);
    writeWaits_ = waits;
  }
  changed_.notify_all();
}

int TFakeFtdiConverter::WritesWaiting() const {
  std::lock_guard lock(mutex_);
  return writesWaiting_;
}

int TFakeFtdiConverter::WritesTimedOut() const {
  std::lock_guard lock(mutex_);
  return writesTimedOut_;
}

void TFakeFtdiConverter::SetReadFailure(TUsbStatus status) {
  std::lock_guard lock(mutex_);
  readFailure_ = status;
}

int TFakeFtdiConverter::HaltClears() const {
  std::lock_guard lock(mutex_);
  return haltClears_;
}

// Advancing the session ends every existing handle at once; open_ is cleared so the converter can
// be opened again after Plug, and bytes queued for the host are dropped.
void TFakeFtdiConverter::Unplug() {
  {
    std::lock_guard lock(mutex_);
    present_ = false;
    open_ = false;
    ++session_;
    toHost_.clear();
  }
  changed_.notify_all();
}

// Ignored while present, so only a real re-plug moves the address: from device 2 to 3 after the
// first, and from 127 back to 2. The session stays as Unplug left it, so older handles stay gone.
void TFakeFtdiConverter::Plug() {
  std::lock_guard lock(mutex_);
  if (present_) return;
  present_ = true;
  // Enumerated again: the host gives it the next address.
  address_.Device = address_.Device >= 127 ? 2 : static_cast<uint8_t>(address_.Device + 1);
}

TUsbBusAddress TFakeFtdiConverter::BusAddress() const {
  std::lock_guard lock(mutex_);
  return address_;
}

bool TFakeFtdiConverter::OpenNow() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int TFakeFtdiConverter::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

uint32_t TFakeFtdiConverter::BaudRate() const {
  std::lock_guard lock(mutex_);
  return baud_;
}

uint8_t TFakeFtdiConverter::LatencyMs() const {
  std::lock_guard lock(mutex_);
  return latency_;
}

uint32_t TFakeFtdiConverter::WriteTimeoutMs() const {
  std::lock_guard lock(mutex_);
  return writeTimeout_;
}

bool TFakeFtdiConverter::Configured8N1NoFlow() const {
  std::lock_guard lock(mutex_);
  return eightN1_ && noFlow_;
}

size_t TFakeFtdiConverter::Queued() const {
  std::lock_guard lock(mutex_);
  return toHost_.size();
}

std::shared_ptr<TFakeFtdiConverter> TFakeFtdiLibrary::AddConverter(TFtdiDeviceInfo info) {
  auto converter = std::make_shared<TFakeFtdiConverter>(std::move(info));
  std::lock_guard lock(mutex_);
  converters_.push_back(converter);
  return converter;
}

void TFakeFtdiLibrary::SetListFails(bool fails) {
  std::lock_guard lock(mutex_);
  listFails_ = fails;
}

// The output is cleared before the scripted failure, so a failed list is empty. Each converter's
// lock is taken inside the library's; sorting by path makes the order independent of insertion.
bool TFakeFtdiLibrary::ListDevices(const std::vector<uint32_t>& ids,
                                   std::vector<TFtdiDeviceInfo>& list) {
  list.clear();
  std::lock_guard lock(mutex_);
  if (listFails_) return false;
  for (const auto& converter : converters_) {
    std::lock_guard converterLock(converter->mutex_);
    if (converter->present_ &&
        std::find(ids.begin(), ids.end(), converter->info_.Id) != ids.end()) {
      list.push_back(converter->info_);
    }
  }
  std::sort(list.begin(), list.end(),
            [](const TFtdiDeviceInfo& a, const TFtdiDeviceInfo& b) { return a.Path < b.Path; });
  return true;
}

// Finds by path alone, the last added winning for duplicate paths. Refusals run: unknown or absent
// gives NoDevice, then the scripted refusal, then Busy for an open tty or an existing handle.
// Attempts are counted once the path is known.
std::unique_ptr<TFtdiDevice> TFakeFtdiLibrary::Open(const TFtdiDeviceInfo& device,
                                                    TUsbStatus& status) {
  std::shared_ptr<TFakeFtdiConverter> converter;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : converters_) {
      if (candidate->info_.Path == device.Path) converter = candidate;
    }
  }
  status = TUsbStatus::NoDevice;
  if (!converter) return nullptr;
  std::lock_guard lock(converter->mutex_);
  ++converter->openAttempts_;
  if (!converter->present_) return nullptr;
  if (converter->openRefused_ != TUsbStatus::Ok) {
    status = converter->openRefused_;
    return nullptr;
  }
  if (converter->ttyOpen_ || converter->open_) {
    status = TUsbStatus::Busy;
    return nullptr;
  }
  converter->open_ = true;
  ++converter->opens_;
  status = TUsbStatus::Ok;
  // The handle captures session and address now, so it keeps this address after a later Plug.
  return std::make_unique<TFakeFtdiHandle>(converter, converter->session_, converter->address_);
}

}  // namespace tola::fake
