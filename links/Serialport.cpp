#include "links/Serialport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "serial/Cport.h"
#include "wire/Logger.h"

namespace tola {
namespace {

constexpr auto kRetakePause = std::chrono::microseconds(200);

// The errno values of a device that went away.
bool IsHangUp(int32_t code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

}  // namespace

TBaudRate BaudIndexToRate(uint8_t index) {
  switch (index) {
    case 1:
      return br19200;
    case 2:
      return br38400;
    case 3:
      return br57600;
    case 4:
      return br115200;
    default:
      return br9600;
  }
}

std::string BaudIndexToText(uint8_t index) {
  static constexpr const char* kTexts[] = {"9600", "19200", "38400", "57600", "115200"};
  return index < std::size(kTexts) ? kTexts[index] : "?";
}

uint32_t BaudIndexToBitsPerSecond(uint8_t index) {
  static constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
  return index < std::size(kRates) ? kRates[index] : kRates[0];
}

/// Holds the port exclusively. Announced first, so the reader leaves its wait for data and keeps
/// out until every pending reconfiguration is done, and no new write starts. Reads, writes and
/// waits under way are aborted, so taking the port never waits for a device; one that began just
/// before an abort is caught by the next.
class TSerialPort::ExclusiveUse {
 public:
  explicit ExclusiveUse(TSerialPort& owner) : owner_(owner) {
    {
      std::lock_guard lock(owner_.stateMutex_);
      if (owner_.pending_++ == 0) owner_.stopWait_.Set();
    }
    lock_ = std::unique_lock(owner_.portMutex_, std::try_to_lock);
    while (!lock_.owns_lock()) {
      try {
        owner_.port_->AbortAllAsync();
      } catch (const EComPort&) {
        // Closed: nothing is under way on the device.
      }
      std::this_thread::sleep_for(kRetakePause);
      lock_.try_lock();
    }
  }
  ~ExclusiveUse() {
    lock_.unlock();
    {
      std::lock_guard lock(owner_.stateMutex_);
      if (--owner_.pending_ == 0 && !owner_.thread_.Terminated()) owner_.stopWait_.Reset();
    }
    owner_.stateChanged_.notify_all();
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  TSerialPort& owner_;
  std::unique_lock<std::shared_mutex> lock_;
};

TSerialPort::TSerialPort()
    : port_(std::make_unique<TComPort>()),
      thread_("tola-serial", [this](Thread& self) { Execute(self); }) {
  port_->SetBaudRate(BaudIndexToRate(baudIndex_));
  port_->SetDataBits(dbEight);
  port_->Parity().SetBits(prNone);
  port_->SetStopBits(sbOneStopBit);
  port_->SetPort(portName_);
  port_->SetSyncMethod(smNone);
  // No event thread of the component's own: this thread reads, and waits for data itself.
  port_->Events = TComEvents{};
  // A write returns what moved within the stall limit, however long the run: nothing moved is a
  // fault, never a wait of 100 ms a byte.
  port_->Timeouts().SetWriteTotalMultiplier(0);
  port_->Timeouts().SetWriteTotalConstant(kWriteStallMs);
}

TSerialPort::~TSerialPort() {
  Terminate();
  WaitFor();
  onReceive_.Set(nullptr);
  try {
    std::unique_lock lock(portMutex_);
    port_->Close();
  } catch (...) {
    // The port is torn down whatever a close reports.
  }
}

void TSerialPort::SetOnReceive(TRxDataEvent onReceive) {
  onReceive_.Set(std::move(onReceive));
}

void TSerialPort::Start() {
  thread_.Start();
}

void TSerialPort::Terminate() {
  thread_.Terminate();
  {
    std::lock_guard lock(stateMutex_);
    stopWait_.Set();
  }
  stateChanged_.notify_all();
}

void TSerialPort::WaitFor() {
  thread_.WaitFor();
}

void TSerialPort::Execute(Thread& self) {
  while (!self.Terminated()) {
    try {
      if (!Turn()) break;
    } catch (const std::exception& error) {
      LogDebug(std::string("Serial port thread: ") + error.what());
      Pause(kFailurePauseMs);
    }
  }
  try {
    std::unique_lock lock(portMutex_);
    port_->Close();
  } catch (...) {
    // Closing always tears the port down; nothing is left to report it to.
  }
}

void TSerialPort::Trace(const std::string& text) {
  LogToFile(text, TraceFile);
}

void TSerialPort::Pause(uint32_t ms) {
  std::unique_lock lock(stateMutex_);
  stateChanged_.wait_for(lock, std::chrono::milliseconds(ms),
                         [this] { return thread_.Terminated(); });
}

bool TSerialPort::Readable() {
  return thread_.Terminated() || (pending_ == 0 && !reinitialising_.load() && port_->Connected());
}

bool TSerialPort::Turn() {
  {
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait(lock, [this] { return Readable(); });
    if (thread_.Terminated()) return false;
  }
  bool failed = false;
  bool hungUp = false;
  {
    std::shared_lock lock(portMutex_);
    if (!port_->Connected()) return !thread_.Terminated();
    // A full buffer means more is waiting: it is read at once. A read that took less emptied the
    // driver's queue, so another look would find nothing: the wait below, which ends at once for
    // bytes that came after the read, is the only call until more bytes come.
    if (ReadPortLocked(kReceiveBufferSize) == kReceiveBufferSize) return !thread_.Terminated();
    try {
      // Readiness, not an event: bytes that came after the read end the wait at once.
      port_->WaitForInput(&stopWait_, -1);
      failing_ = false;
    } catch (const EComPort& error) {
      if (IsHangUp(error.WinCode())) {
        hungUp = true;
      } else if (error.WinCode() != ECANCELED && error.WinCode() != EBADF) {
        // Aborted or closed by a reconfiguration is no failure; say others once per run.
        if (!failing_) LogDebug(std::string("Serial port thread: ") + error.what());
        failing_ = true;
        failed = true;
      }
    }
  }
  if (hungUp) CloseAfterFault("the device hung up");
  if (failed) Pause(kFailurePauseMs);
  return !thread_.Terminated();
}

// A device that is gone or wedged is closed at once, as its removal would be: the link reports
// itself closed, and the reader sleeps until the port is opened again.
void TSerialPort::CloseAfterFault(const std::string& why) {
  LogDebug("Serial port thread: " + PortName() + ": " + why + "; port closed");
  if (TraceOn) Trace("Closing the port: " + why);
  SetOpen(false);
  if (OnFaultClosed) OnFaultClosed();
}

int TSerialPort::ReadPort(int max) {
  std::shared_lock lock(portMutex_);
  return ReadPortLocked(max);
}

int TSerialPort::ReadPortLocked(int max) {
  if (!port_->Connected()) return 0;
  int count = 0;
  try {
    count = port_->Read(buffer_, std::clamp(max, 0, kReceiveBufferSize));
  } catch (const std::exception&) {
    if (TraceOn) Trace("Exception occurred in ComPort->Read()");
    count = 0;
  }
  if (count > 0) {
    onReceive_.Deliver(buffer_, count);
    if (TraceOn) LogHexDump(buffer_, count, true, TraceFile);
  }
  return count;
}

int TSerialPort::WritePort(const uint8_t* data, int count) {
  int written = 0;
  try {
    std::shared_lock lock(portMutex_);
    // A close or reconfiguration is taking the port: it would abort the write anyway.
    if (pending_.load() > 0) return 0;
    written = port_->Write(data, count);
  } catch (const std::exception&) {
    if (TraceOn) Trace("An exception occurred while writing to the serial port.");
    return 0;
  }
  if (written == 0 && count > 0) {
    CloseAfterFault("no byte could be written for " + std::to_string(kWriteStallMs) + " ms");
    return 0;
  }
  if (TraceOn) LogHexDump(data, written, false, TraceFile);
  return written;
}

void TSerialPort::SetOpen(bool open) {
  ExclusiveUse use(*this);
  OpenLocked(open);
}

void TSerialPort::OpenLocked(bool open) {
  if (open) {
    if (TraceOn) Trace("Connecting to " + PortName());
    int error = 0;
    try {
      port_->Open();
    } catch (const EComPort& failure) {
      error = failure.WinCode();
      if (TraceOn) Trace("Exception occurred in ComPort->Open()");
    } catch (const std::exception&) {
      // Connected tells whether the device stayed open (a failure after it opened).
      error = -1;
      if (TraceOn) Trace("Exception occurred in ComPort->Open()");
    }
    lastOpenError_.store(error);
  } else {
    try {
      // Unsent bytes are dropped first: closing a tty waits while the driver sends what it
      // holds, seconds at a low rate or for ever on a line held by flow control.
      if (port_->Connected()) port_->ClearBuffer(false, true);
    } catch (const std::exception&) {
      // A device that went away has nothing left to send.
    }
    try {
      port_->Close();
    } catch (const std::exception&) {
      // Close tears the port down even when a step of it fails.
    }
    if (TraceOn) Trace("Disconnecting from " + PortName());
  }
}

bool TSerialPort::IsOpen() const {
  return port_->Connected();
}

int TSerialPort::LastOpenError() const {
  return lastOpenError_.load();
}

uint8_t TSerialPort::BaudIndex() const {
  std::lock_guard lock(settingsMutex_);
  return baudIndex_;
}

std::string TSerialPort::PortName() const {
  std::lock_guard lock(settingsMutex_);
  return portName_;
}

std::string TSerialPort::PortInfo() const {
  std::lock_guard lock(settingsMutex_);
  return portName_ + " : " + BaudIndexToText(baudIndex_);
}

void TSerialPort::SetBaudIndex(uint8_t index) {
  ExclusiveUse use(*this);
  uint8_t old = 0;
  {
    std::lock_guard lock(settingsMutex_);
    old = baudIndex_;
    if (old == index) return;
    baudIndex_ = index;
  }
  if (TraceOn)
    Trace("Changing baud rate from " + BaudIndexToText(old) + " to " + BaudIndexToText(index));
  ReinitialiseLocked();
}

void TSerialPort::SetPortName(const std::string& name) {
  ExclusiveUse use(*this);
  std::string old;
  {
    std::lock_guard lock(settingsMutex_);
    if (portName_ == name) return;
    old = portName_;
    portName_ = name;
  }
  if (TraceOn) Trace("Switching from " + old + " to " + name);
  ReinitialiseLocked();
}

void TSerialPort::Reinitialise() {
  ExclusiveUse use(*this);
  ReinitialiseLocked();
}

void TSerialPort::ReinitialiseLocked() {
  reinitialising_ = true;
  std::string name;
  uint8_t index = 0;
  {
    std::lock_guard lock(settingsMutex_);
    name = portName_;
    index = baudIndex_;
  }
  const bool wasOpen = port_->Connected();
  if (wasOpen) OpenLocked(false);
  try {
    // Both are only stored while the port is closed.
    port_->SetPort(name);
    port_->SetBaudRate(BaudIndexToRate(index));
  } catch (const std::exception& error) {
    LogDebug(std::string("Serial port thread: ") + error.what());
  }
  if (TraceOn) Trace("Re-initializing the Com Port");
  if (wasOpen) OpenLocked(true);
  reinitialising_ = false;
}

}  // namespace tola
