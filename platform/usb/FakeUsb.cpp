/*
 * Implements the scripted USB host. TFakeUsbHost holds gadgets and monitor callbacks; Enumerate
 * and Open find gadgets by class or path, and Open returns a TFakeUsbHandle pinned to the gadget's
 * session and address, from which per-endpoint TFakeUsbTransfer objects are made. All transfer
 * state lives under the gadget's mutex. Submit sets it up and finishes most OUT transfers, while
 * others finish in TryComplete, which Wait re-runs whenever the gadget's condition variable is
 * notified. Unplug advances the session so older handles see the device gone, and callbacks run
 * after locks are released.
 */
#include "platform/usb/FakeUsb.h"

#include <algorithm>
#include <chrono>

namespace tola::fake {

std::vector<TUsbEndpoint> FileClassEndpoints() {
  return {{0x81, TUsbEndpointType::Bulk, 64}, {0x02, TUsbEndpointType::Bulk, 64}};
}

// Same addresses as FileClassEndpoints; only the endpoint type differs.
std::vector<TUsbEndpoint> WinUsbEndpoints() {
  return {{0x81, TUsbEndpointType::Interrupt, 64}, {0x02, TUsbEndpointType::Interrupt, 64}};
}

class TFakeUsbHandle;

// Holds the handle by reference, so it must not outlive it. running_ spans Submit to the Wait or
// CancelAndWait that returns a result; done_ marks a result as decided.
class TFakeUsbTransfer : public TUsbTransfer {
 public:
  TFakeUsbTransfer(TFakeUsbHandle& handle, TUsbEndpoint endpoint)
      : handle_(handle), endpoint_(endpoint) {}
  ~TFakeUsbTransfer() override {
    int ignored = 0;
    if (running_) CancelAndWait(ignored);
  }
  TUsbStatus Submit(uint8_t* buffer, int length) override;
  TUsbStatus Wait(uint32_t timeoutMs, int& transferred) override;
  TUsbStatus CancelAndWait(int& transferred) override;
  TUsbStatus ClearHalt() override;

 private:
  bool TryComplete();  // under the gadget's lock
  // Hands out the decided result and lets the transfer be submitted again.
  TUsbStatus Finish(int& transferred) {
    running_ = false;
    transferred = transferred_;
    return status_;
  }

  TFakeUsbHandle& handle_;
  TUsbEndpoint endpoint_;
  bool running_ = false;
  uint8_t* buffer_ = nullptr;
  int length_ = 0;
  int transferred_ = 0;
  bool done_ = false;
  TUsbStatus status_ = TUsbStatus::Ok;
};

class TFakeUsbHandle : public TUsbDevice {
 public:
  TFakeUsbHandle(std::shared_ptr<TFakeUsbGadget> gadget, uint64_t session, TUsbBusAddress address)
      : gadget_(std::move(gadget)), session_(session), address_(address) {}
  // Releases the exclusive open only for the session it opened in; after an Unplug the flag may
  // belong to a later open.
  ~TFakeUsbHandle() override {
    std::lock_guard lock(gadget_->mutex_);
    if (gadget_->session_ == session_) gadget_->open_ = false;
  }
  const std::string& Path() const override { return gadget_->setup_.Path; }
  TUsbBusAddress BusAddress() const override { return address_; }
  const std::vector<TUsbEndpoint>& Endpoints() const override { return gadget_->setup_.Endpoints; }
  // Only endpoints listed in the setup get a transfer; any other address gives null.
  std::unique_ptr<TUsbTransfer> NewTransfer(uint8_t address) override {
    const auto& endpoints = gadget_->setup_.Endpoints;
    auto found = std::find_if(endpoints.begin(), endpoints.end(),
                              [&](const TUsbEndpoint& e) { return e.Address == address; });
    if (found == endpoints.end()) return nullptr;
    return std::make_unique<TFakeUsbTransfer>(*this, *found);
  }
  // Waits on this handle's transfers wake and TryComplete ends them with Cancelled; later Submits
  // are refused.
  void Abort() override {
    {
      std::lock_guard lock(gadget_->mutex_);
      aborted_ = true;
    }
    gadget_->changed_.notify_all();
  }

  TFakeUsbGadget& Gadget() { return *gadget_; }
  bool Gone() const { return gadget_->session_ != session_ || !gadget_->present_; }
  bool aborted_ = false;  // under the gadget's lock

 private:
  std::shared_ptr<TFakeUsbGadget> gadget_;
  uint64_t session_;
  TUsbBusAddress address_;
};

// Decides a result at most once, in order: gone, aborted, halted endpoint, then for IN an injected
// overflow, babbling and waiting bytes. False means nothing happened yet and the caller keeps
// waiting; a stalled OUT transfer stays here until unplug, abort or a halt.
bool TFakeUsbTransfer::TryComplete() {
  if (done_) return true;
  TFakeUsbGadget& gadget = handle_.Gadget();
  if (handle_.Gone()) {
    status_ = TUsbStatus::NoDevice;
  } else if (handle_.aborted_) {
    status_ = TUsbStatus::Cancelled;
  } else if (gadget.halted_.count(endpoint_.Address) != 0) {
    status_ = TUsbStatus::Stall;
  } else if (endpoint_.In() && gadget.overflowNext_) {
    // One-shot: cleared by the first IN transfer on any endpoint that sees it.
    gadget.overflowNext_ = false;
    status_ = TUsbStatus::Overflow;
  } else if (endpoint_.In() && gadget.babbling_) {
    // Not cleared, so each IN transfer ends at once with this status until babbling is switched
    // off.
    status_ = gadget.babble_;
  } else if (endpoint_.In() && !gadget.toHost_[endpoint_.Address].empty()) {
    std::deque<uint8_t>& queue = gadget.toHost_[endpoint_.Address];
    const int count = std::min<int>(length_, static_cast<int>(queue.size()));
    std::copy_n(queue.begin(), count, buffer_);
    queue.erase(queue.begin(), queue.begin() + count);
    transferred_ = count;
    status_ = TUsbStatus::Ok;
  } else {
    return false;
  }
  done_ = true;
  return true;
}

// Error while still running or for a negative length; gone and aborted are checked before any
// state changes, so a refused Submit leaves the transfer idle.
TUsbStatus TFakeUsbTransfer::Submit(uint8_t* buffer, int length) {
  if (running_ || length < 0) return TUsbStatus::Error;
  TFakeUsbGadget& gadget = handle_.Gadget();
  std::vector<uint8_t> out;
  std::function<void(const uint8_t*, int)> onFromHost;
  {
    std::lock_guard lock(gadget.mutex_);
    if (handle_.Gone()) return TUsbStatus::NoDevice;
    if (handle_.aborted_) return TUsbStatus::Cancelled;
    running_ = true;
    done_ = false;
    buffer_ = buffer;
    length_ = length;
    transferred_ = 0;
    // A halted OUT endpoint stalls at once and takes nothing; IN halts are left to TryComplete.
    if (!endpoint_.In() && gadget.halted_.count(endpoint_.Address) != 0) {
      status_ = TUsbStatus::Stall;
      done_ = true;
    } else if (!endpoint_.In()) {
      // No limit (-1) takes the whole length; limit 16 on a 40-byte write takes 16. Stalled with
      // no limit takes nothing; stalled with a limit takes it, stays pending and reports the count
      // when cancelled.
      const int limit = gadget.writeLimit_ < 0 ? length : std::min(length, gadget.writeLimit_);
      const int taken = gadget.writeStalled_ && gadget.writeLimit_ < 0 ? 0 : limit;
      out.assign(buffer, buffer + taken);
      transferred_ = taken;
      if (!gadget.writeStalled_) {
        status_ = TUsbStatus::Ok;
        done_ = true;
      }
      onFromHost = gadget.onFromHost_;
      if (!onFromHost) gadget.written_.insert(gadget.written_.end(), out.begin(), out.end());
    }
  }
  // Called outside the lock so the callback may feed the gadget (ToHost) without deadlock; skipped
  // when nothing was taken.
  if (onFromHost && !out.empty()) onFromHost(out.data(), static_cast<int>(out.size()));
  // Ok means submitted; the result comes from Wait or CancelAndWait.
  return TUsbStatus::Ok;
}

TUsbStatus TFakeUsbTransfer::Wait(uint32_t timeoutMs, int& transferred) {
  transferred = 0;
  if (!running_) return TUsbStatus::Error;
  TFakeUsbGadget& gadget = handle_.Gadget();
  std::unique_lock lock(gadget.mutex_);
  // Runs TryComplete under the lock at each notification until it succeeds or the time passes. A
  // timeout leaves the transfer running, so the caller may wait again or cancel.
  if (!gadget.changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return TryComplete(); })) {
    if (endpoint_.In()) ++gadget.expiredInWaits_;
    return TUsbStatus::TimedOut;
  }
  return Finish(transferred);
}

// Never blocks: a result ready now still wins, else Cancelled; a stalled OUT transfer keeps the
// byte count it took.
TUsbStatus TFakeUsbTransfer::CancelAndWait(int& transferred) {
  transferred = 0;
  if (!running_) return TUsbStatus::Error;
  TFakeUsbGadget& gadget = handle_.Gadget();
  std::lock_guard lock(gadget.mutex_);
  if (!TryComplete()) {
    status_ = TUsbStatus::Cancelled;
    done_ = true;
  }
  return Finish(transferred);
}

// Refused while running. Each call on a present device is counted; a persistent halt is kept, so
// transfers still Stall. Notifying wakes other transfers waiting on the gadget.
TUsbStatus TFakeUsbTransfer::ClearHalt() {
  if (running_) return TUsbStatus::Error;
  TFakeUsbGadget& gadget = handle_.Gadget();
  {
    std::lock_guard lock(gadget.mutex_);
    if (handle_.Gone()) return TUsbStatus::NoDevice;
    ++gadget.haltsCleared_;
    auto halted = gadget.halted_.find(endpoint_.Address);
    if (halted != gadget.halted_.end() && !halted->second) gadget.halted_.erase(halted);
  }
  gadget.changed_.notify_all();
  return TUsbStatus::Ok;
}

TFakeUsbHost::TFakeUsbHost() = default;
TFakeUsbHost::~TFakeUsbHost() = default;

std::shared_ptr<TFakeUsbGadget> TFakeUsbHost::AddDevice(TFakeUsbDeviceSetup setup) {
  // The gadget takes its bus address from the host in its constructor.
  auto gadget = std::make_shared<TFakeUsbGadget>(*this, std::move(setup));
  {
    std::lock_guard lock(mutex_);
    gadgets_.push_back(gadget);
  }
  Announce(true, gadget->Setup().Path);
  return gadget;
}

void TFakeUsbHost::SetMonitor(std::function<void()> onAdded,
                              std::function<void(const std::string&)> onRemoved) {
  std::lock_guard lock(mutex_);
  onAdded_ = std::move(onAdded);
  onRemoved_ = std::move(onRemoved);
}

void TFakeUsbHost::SetRemovalNotice(
    std::function<void(const std::string&, TUsbBusAddress)> onRemoved) {
  std::lock_guard lock(mutex_);
  onRemovedAt_ = std::move(onRemoved);
}

TUsbBusAddress TFakeUsbHost::NextAddress() {
  std::lock_guard lock(mutex_);
  // Addresses 2..127 in turn; 1 is the root hub's.
  lastAddress_ = lastAddress_ >= 127 ? 2 : static_cast<uint8_t>(lastAddress_ + 1);
  return {1, lastAddress_};
}

uint64_t TFakeUsbHost::Enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

// Callbacks are copied under the host lock and called after release, so they may call Enumerate or
// Open. A removal calls both removal callbacks, the path-only one first.
void TFakeUsbHost::Announce(bool added, const std::string& path, TUsbBusAddress address) {
  std::function<void()> onAdded;
  std::function<void(const std::string&)> onRemoved;
  std::function<void(const std::string&, TUsbBusAddress)> onRemovedAt;
  {
    std::lock_guard lock(mutex_);
    onAdded = onAdded_;
    onRemoved = onRemoved_;
    onRemovedAt = onRemovedAt_;
  }
  if (added && onAdded) onAdded();
  if (!added && onRemoved) onRemoved(path);
  if (!added && onRemovedAt) onRemovedAt(path, address);
}

// Vendor, product and interface must match exactly and unplugged gadgets are skipped; every call
// is counted. Present takes the gadget lock inside the host's, and gadget methods call into the
// host only outside their own lock, which keeps that order.
std::vector<TUsbDeviceInfo> TFakeUsbHost::Enumerate(const TUsbMatch& match) {
  std::vector<TUsbDeviceInfo> list;
  std::lock_guard lock(mutex_);
  ++enumerations_;
  for (const auto& gadget : gadgets_) {
    const TUsbMatch& m = gadget->setup_.Match;
    if (m.VendorId == match.VendorId && m.ProductId == match.ProductId &&
        m.InterfaceNumber == match.InterfaceNumber && gadget->Present()) {
      list.push_back({gadget->setup_.Path, gadget->setup_.FriendlyName, ""});
    }
  }
  std::sort(list.begin(), list.end(),
            [](const TUsbDeviceInfo& a, const TUsbDeviceInfo& b) { return a.Path < b.Path; });
  return list;
}

// Of match only the interface is compared. Refusals run: NotFound, NoDevice, the scripted refusal,
// Busy, then Invalid; attempts count once path and interface match.
std::unique_ptr<TUsbDevice> TFakeUsbHost::Open(const std::string& path, const TUsbMatch& match,
                                               TUsbStatus& status) {
  std::shared_ptr<TFakeUsbGadget> gadget;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : gadgets_) {
      if (candidate->setup_.Path == path) gadget = candidate;
    }
  }
  status = TUsbStatus::NotFound;
  if (!gadget || gadget->setup_.Match.InterfaceNumber != match.InterfaceNumber) return nullptr;
  std::lock_guard lock(gadget->mutex_);
  ++gadget->openAttempts_;
  if (!gadget->present_) {
    status = TUsbStatus::NoDevice;
    return nullptr;
  }
  if (gadget->openRefused_ != TUsbStatus::Ok) {
    status = gadget->openRefused_;
    return nullptr;
  }
  if (gadget->open_ || gadget->heldElsewhere_) {
    status = TUsbStatus::Busy;
    return nullptr;
  }
  if (gadget->setup_.Endpoints.size() > static_cast<size_t>(kMaxInterfaceEndpoints)) {
    status = TUsbStatus::Invalid;
    return nullptr;
  }
  gadget->open_ = true;
  ++gadget->opens_;
  status = TUsbStatus::Ok;
  return std::make_unique<TFakeUsbHandle>(gadget, gadget->session_, gadget->address_);
}

TFakeUsbGadget::TFakeUsbGadget(TFakeUsbHost& host, TFakeUsbDeviceSetup setup)
    : host_(host), setup_(std::move(setup)), address_(host.NextAddress()) {}

// Endpoint 0 picks the first IN endpoint of the setup; notifying wakes a Wait to take the bytes.
void TFakeUsbGadget::ToHost(const uint8_t* data, int count, uint8_t endpoint) {
  if (endpoint == 0) {
    for (const TUsbEndpoint& e : setup_.Endpoints) {
      if (e.In()) {
        endpoint = e.Address;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    std::deque<uint8_t>& queue = toHost_[endpoint];
    queue.insert(queue.end(), data, data + count);
  }
  changed_.notify_all();
}

void TFakeUsbGadget::SetOnFromHost(std::function<void(const uint8_t*, int)> onFromHost) {
  std::lock_guard lock(mutex_);
  onFromHost_ = std::move(onFromHost);
}

std::vector<uint8_t> TFakeUsbGadget::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void TFakeUsbGadget::SetWriteLimit(int bytes) {
  std::lock_guard lock(mutex_);
  writeLimit_ = bytes;
}

void TFakeUsbGadget::SetWriteStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  writeStalled_ = stalled;
}

void TFakeUsbGadget::InjectOverflow() {
  {
    std::lock_guard lock(mutex_);
    overflowNext_ = true;
  }
  changed_.notify_all();
}

void TFakeUsbGadget::Halt(uint8_t endpoint, bool persistent) {
  {
    std::lock_guard lock(mutex_);
    halted_[endpoint] = persistent;
  }
  changed_.notify_all();
}

void TFakeUsbGadget::SetBabbling(bool on, TUsbStatus status) {
  {
    std::lock_guard lock(mutex_);
    babbling_ = on;
    babble_ = status;
  }
  changed_.notify_all();
}

int TFakeUsbGadget::ExpiredInWaits() const {
  std::lock_guard lock(mutex_);
  return expiredInWaits_;
}

void TFakeUsbGadget::SetOpenRefused(TUsbStatus status) {
  std::lock_guard lock(mutex_);
  openRefused_ = status;
}

int TFakeUsbGadget::OpenAttempts() const {
  std::lock_guard lock(mutex_);
  return openAttempts_;
}

int TFakeUsbGadget::HaltsCleared() const {
  std::lock_guard lock(mutex_);
  return haltsCleared_;
}

void TFakeUsbGadget::SetHeldElsewhere(bool held) {
  std::lock_guard lock(mutex_);
  heldElsewhere_ = held;
}

// Repeated unplugs return early, so the removal is announced once. Waiting transfers wake and end
// with NoDevice; the address kept under the lock is what the removal callback receives.
void TFakeUsbGadget::Unplug(bool announce) {
  TUsbBusAddress gone;
  {
    std::lock_guard lock(mutex_);
    if (!present_) return;
    present_ = false;
    open_ = false;
    ++session_;
    toHost_.clear();
    gone = address_;
  }
  changed_.notify_all();
  if (announce) host_.Announce(false, setup_.Path, gone);
}

void TFakeUsbGadget::Plug() {
  // Drawn before the gadget lock is taken, keeping host-lock calls outside the gadget's.
  const TUsbBusAddress address = host_.NextAddress();
  {
    std::lock_guard lock(mutex_);
    if (present_) return;
    present_ = true;
    address_ = address;
  }
  host_.Announce(true, setup_.Path);
}

bool TFakeUsbGadget::Present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

TUsbBusAddress TFakeUsbGadget::BusAddress() const {
  std::lock_guard lock(mutex_);
  return address_;
}

bool TFakeUsbGadget::OpenNow() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int TFakeUsbGadget::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace tola::fake
