/*
 * Implements the serial port component: it opens and closes the device, applies line, buffer and
 * time-out settings, runs status and line-control calls, and turns event batches into handler
 * calls. Open creates the device, applies the settings and only then starts a TComThread, which
 * calls DoEvents for each batch it sees. Every device call goes through WithDevice under a shared
 * lock on handleMutex_, and DestroyHandle takes that lock exclusively, so a close waits for the
 * calls under way. Close runs its steps in a fixed order: handlers, abort, thread stop, device
 * release, then handlers again.
 */
#include "serial/Cport.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "platform/SerialDevice.h"
#include "platform/SerialPortName.h"
#include "serial/ComThread.h"

namespace tola {
namespace {

// Indexed by TBaudRate ordinal; brCustom's 0 is never used because ApplyDCB takes customBaudRate_
// for it.
constexpr int32_t kRates[] = {0,     110,   300,   600,   1200,  2400,   4800,   9600,
                              14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

}  // namespace

TCustomComPort::TCustomComPort() = default;

TCustomComPort::~TCustomComPort() {
  try {
    Close();
  } catch (...) {
    // A close handler's exception has nowhere to go from a destructor; the port is down anyway.
  }
  // Joins a thread that was let go by a close from one of its own handlers; the thread holds a
  // reference to this port.
  retiredThread_.reset();
  NotifyFree();
}

// --- Opening and closing ---------------------------------------------------------------------

void TCustomComPort::Open() {
  if (Connected()) return;
  DoBeforeOpen();
  CreateHandle();
  // Set before the thread starts: DoEvents drops every batch while Connected() is false.
  connected_ = true;
  try {
    SetupComPort();
    if (!Events.Empty()) {
      eventThread_ = std::make_unique<TComThread>(*this, *device_, Events, syncMethod_);
      eventThread_->Start();
    }
  } catch (...) {
    // The thread goes before the device, because it holds a reference to *device_.
    eventThread_.reset();
    DestroyHandle();
    connected_ = false;
    throw;
  }
  CallAfterOpen();
}

void TCustomComPort::Close() {
  if (!Connected()) return;
  // Unlike a failed purge or a throwing handler, nothing may leave the port half open: an
  // unplugged device is closed all the same, and a handler's exception follows the teardown.
  std::exception_ptr failure;
  try {
    CallBeforeClose();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Wakes operations blocked on the device so that the thread stop and the exclusive lock in
    // DestroyHandle do not wait on them.
    AbortAllAsync();
  } catch (const EComPort&) {
    // Only a missing device refuses; there is nothing to abort then.
  }
  // Must come before DestroyHandle, because the thread waits on *device_ until it is stopped.
  StopEventThread();
  DestroyHandle();
  connected_ = false;
  try {
    // Runs after connected_ is cleared, so these handlers see a closed port.
    CallAfterClose();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TCustomComPort::StopEventThread() {
  if (!eventThread_) return;
  if (eventThread_->IsCurrentThread()) {
    // Closed by one of the thread's own handlers: it cannot wait for itself, so it is let go
    // of the device and joined later (next Open, or the destructor).
    eventThread_->Stop();
    eventThread_->Abandon();
    retiredThread_ = std::move(eventThread_);
  } else {
    eventThread_.reset();
  }
}

void TCustomComPort::SetConnected(bool value) {
  if (value == Connected()) return;
  if (value)
    Open();
  else
    Close();
}

void TCustomComPort::CreateHandle() {
  // A thread that is itself calling Open is kept; joining it from itself would deadlock.
  if (retiredThread_ && !retiredThread_->IsCurrentThread()) retiredThread_.reset();
  std::unique_ptr<SerialDevice> device;
  try {
    device = SerialDevice::Open(SerialDevicePath(port_));
  } catch (const SerialError& error) {
    throw EComPort(kComOpenFailed, error.Code());
  }
  // Exclusive, so no operation sees a half-swapped device; closing_ is cleared under the same
  // lock.
  std::unique_lock lock(handleMutex_);
  device_ = std::move(device);
  ++openCount_;
  closing_ = false;
}

void TCustomComPort::DestroyHandle() {
  // Operations that start from now on are refused, and those under way are woken, so the
  // exclusive lock below waits only for them to leave.
  closing_ = true;
  {
    std::shared_lock lock(handleMutex_);
    // Under a shared lock the abort runs alongside operations still holding theirs, which it
    // wakes.
    if (device_) device_->AbortPending();
  }
  std::unique_lock lock(handleMutex_);
  device_.reset();
}

template <typename Call>
auto TCustomComPort::WithDevice(int32_t code, Call call) {
  std::shared_lock lock(handleMutex_);
  // No device or a close in progress gives EBADF under the caller's code; a device error keeps its
  // own code, under the same code.
  if (!device_ || closing_) throw EComPort(code, EBADF);
  try {
    return call(*device_);
  } catch (const SerialError& error) {
    throw EComPort(code, error.Code());
  }
}

// --- Settings --------------------------------------------------------------------------------

void TCustomComPort::SetupComPort() {
  ApplyBuffer();
  ApplyDCB();
  ApplyTimeouts();
}

void TCustomComPort::ApplyBuffer() {
  if (!Applicable()) return;
  WithDevice(kComSetupFailed, [&](SerialDevice& device) {
    device.SetQueueSizes(buffer_.InputSize(), buffer_.OutputSize());
  });
}

void TCustomComPort::ApplyDCB() {
  if (!Applicable()) return;
  SerialLineSettings line;
  // For example br9600, ordinal 7, gives kRates[7] = 9600.
  line.baudRate = baudRate_ == brCustom ? customBaudRate_ : kRates[baudRate_];
  // dbFive (0) gives 5 data bits and dbEight (3) gives 8.
  line.dataBits = 5 + dataBits_;
  line.parity = static_cast<SerialParity>(parity_.Bits());
  line.stopBits = static_cast<SerialStopBits>(stopBits_);
  line.parityCheck = parity_.Check();
  line.ctsFlow = flowControl_.OutCTSFlow();
  line.dtr = static_cast<SerialLineMode>(flowControl_.ControlDTR());
  line.rts = static_cast<SerialLineMode>(flowControl_.ControlRTS());
  line.xonXoffOut = flowControl_.XonXoffOut();
  line.xonXoffIn = flowControl_.XonXoffIn();
  line.xonChar = static_cast<uint8_t>(flowControl_.XonChar());
  line.xoffChar = static_cast<uint8_t>(flowControl_.XoffChar());
  // DSR flow and sensitivity, continuing after XOFF, parity replacement, discarding zero bytes
  // and the event character have no counterpart in the kernel: they are kept and not applied.
  WithDevice(kComSetStateFailed, [&](SerialDevice& device) { device.Configure(line); });
}

void TCustomComPort::ApplyTimeouts() {
  // The time-outs are not the driver's here: each operation reads the ones in force when it
  // starts, so applying them is only taking them over.
  if (!Applicable()) return;
  std::lock_guard lock(timeoutsMutex_);
  applied_ = {timeouts_.ReadInterval(), timeouts_.ReadTotalMultiplier(),
              timeouts_.ReadTotalConstant(), timeouts_.WriteTotalMultiplier(),
              timeouts_.WriteTotalConstant()};
}

void TCustomComPort::BeginUpdate() {
  ++updateCount_;
}

void TCustomComPort::EndUpdate() {
  if (updateCount_ <= 0) return;
  // Nested updates count up; only the last EndUpdate applies the settings, and an unmatched one
  // does nothing.
  if (--updateCount_ == 0) SetupComPort();
}

void TCustomComPort::SetBaudRate(TBaudRate value) {
  if (value == baudRate_) return;
  baudRate_ = value;
  ApplyDCB();
}

void TCustomComPort::SetCustomBaudRate(int32_t value) {
  if (value == customBaudRate_) return;
  customBaudRate_ = value;
  ApplyDCB();
}

void TCustomComPort::SetStopBits(TStopBits value) {
  if (value == stopBits_) return;
  stopBits_ = value;
  ApplyDCB();
}

void TCustomComPort::SetDataBits(TDataBits value) {
  if (value == dataBits_) return;
  dataBits_ = value;
  ApplyDCB();
}

void TCustomComPort::SetDiscardNull(bool value) {
  if (value == discardNull_) return;
  discardNull_ = value;
  ApplyDCB();
}

void TCustomComPort::SetEventChar(char value) {
  if (value == eventChar_) return;
  eventChar_ = value;
  ApplyDCB();
}

void TCustomComPort::SetPort(const std::string& value) {
  if (value == port_) return;
  port_ = value;
  // The device path is fixed at open, so a new port takes effect only by reopening.
  if (Connected()) {
    Close();
    Open();
  }
}

void TCustomComPort::SetTimeouts(const TComTimeouts& value) {
  value.AssignTo(timeouts_);
  ApplyTimeouts();
}

void TCustomComPort::SetFlowControl(const TComFlowControl& value) {
  value.AssignTo(flowControl_);
  ApplyDCB();
}

void TCustomComPort::SetParity(const TComParity& value) {
  value.AssignTo(parity_);
  ApplyDCB();
}

void TCustomComPort::SetBuffer(const TComBuffer& value) {
  value.AssignTo(buffer_);
  ApplyBuffer();
}

void TCustomComPort::SetSyncMethod(TSyncMethod value) {
  if (value == syncMethod_) return;
  // The thread is created at Open with this method, so it cannot change under a running thread.
  if (Connected()) throw EComPort(kComChangeWhileOpen);
  syncMethod_ = value;
}

void TCustomComPort::SetEventThreadPriority(uint8_t value) {
  if (value == eventThreadPriority_) return;
  if (Connected()) throw EComPort(kComChangeWhileOpen);
  eventThreadPriority_ = value;
}

void TCustomComPort::SetTriggersOnRxChar(bool value) {
  if (hasRxBufLink_) throw EComPort(kComHasRxBufLink);
  triggersOnRxChar_ = value;
}

// --- Status and line control -----------------------------------------------------------------

int32_t TCustomComPort::InputCount() {
  return WithDevice(kComStatusFailed,
                    [](SerialDevice& device) { return static_cast<int32_t>(device.InputCount()); });
}

int32_t TCustomComPort::OutputCount() {
  return WithDevice(kComStatusFailed, [](SerialDevice& device) {
    return static_cast<int32_t>(device.OutputCount());
  });
}

TComSignals TCustomComPort::Signals() {
  const SerialModemLines lines =
      WithDevice(kComModemStatusFailed, [](SerialDevice& device) { return device.ModemLines(); });
  TComSignals signals;
  if (lines.cts) signals.Include(csCTS);
  if (lines.dsr) signals.Include(csDSR);
  if (lines.ring) signals.Include(csRing);
  if (lines.rlsd) signals.Include(csRLSD);
  return signals;
}

uint8_t TCustomComPort::StateFlags() {
  return WithDevice(kComStatusFailed, [](SerialDevice&) { return uint8_t{0}; });
}

TComErrors TCustomComPort::LastErrors() {
  const SerialLineErrors seen =
      WithDevice(kComStatusFailed, [](SerialDevice& device) { return device.TakeLineErrors(); });
  TComErrors errors;
  if (seen.frame) errors.Include(ceFrame);
  // A parity error counts only while parity checking is on.
  if (seen.parity && parity_.Check()) errors.Include(ceRxParity);
  if (seen.overrun) errors.Include(ceOverrun);
  if (seen.breakSeen) errors.Include(ceBreak);
  if (seen.rxOverflow) errors.Include(ceRxOver);
  return errors;
}

void TCustomComPort::SetBreak(bool state) {
  WithDevice(kComEscapeFailed, [&](SerialDevice& device) { device.SetBreak(state); });
}

void TCustomComPort::SetDTR(bool state) {
  WithDevice(kComEscapeFailed, [&](SerialDevice& device) { device.SetDtr(state); });
}

void TCustomComPort::SetRTS(bool state) {
  WithDevice(kComEscapeFailed, [&](SerialDevice& device) { device.SetRts(state); });
}

void TCustomComPort::SetXonXoff(bool state) {
  WithDevice(kComEscapeFailed, [&](SerialDevice& device) { device.SetOutputFlow(state); });
}

void TCustomComPort::ClearBuffer(bool input, bool output) {
  WithDevice(kComPurgeFailed, [&](SerialDevice& device) { device.Purge(input, output); });
}

void TCustomComPort::AbortAllAsync() {
  WithDevice(kComPurgeFailed, [](SerialDevice& device) { device.AbortPending(); });
}

void TCustomComPort::TransmitChar(char ch) {
  WithDevice(kComTransmitFailed,
             [&](SerialDevice& device) { device.TransmitChar(static_cast<uint8_t>(ch)); });
}

void TCustomComPort::WaitForEvent(TComEvents& events, const WakeEvent* stop, int32_t timeout) {
  // The event thread already waits on this device's events with its own mask; a second waiter
  // would fight over the mask.
  if (eventThread_) throw EComPort(kComThreadRunning);
  const uint16_t mask = EventMask(events);
  events = WithDevice(kComWaitFailed, [&](SerialDevice& device) {
    // The ticket is taken before the wait, so an abort that starts in between still ends this
    // wait.
    const uint64_t ticket = device.AbortTicket();
    device.SetEventMask(mask);
    struct ClearMask {
      SerialDevice& device;
      // Clears the mask on every exit, including an exception from the wait.
      ~ClearMask() {
        try {
          device.SetEventMask(0);
        } catch (const SerialError&) {
          // The wait's own failure, if any, is the one reported.
        }
      }
    } clear{device};
    // Any negative time-out becomes -1.
    return EventsOfMask(device.WaitEvent(stop, timeout < 0 ? -1 : timeout, ticket));
  });
}

bool TCustomComPort::WaitForInput(const WakeEvent* stop, int32_t timeout) {
  std::shared_lock lock(handleMutex_);
  if (!device_) throw EComPort(kComWaitFailed, EBADF);
  // The ticket first: a Close that began before it was taken is then seen below.
  const uint64_t ticket = device_->AbortTicket();
  if (closing_) throw EComPort(kComWaitFailed, EBADF);
  try {
    return device_->WaitReady(false, timeout < 0 ? -1 : timeout, ticket, stop) ==
           SerialDevice::WaitResult::Ready;
  } catch (const SerialError& error) {
    throw EComPort(kComWaitFailed, error.Code());
  }
}

// --- Events ----------------------------------------------------------------------------------

void TCustomComPort::DoEvents(TComEvents events) {
  // The fixed order of handler calls within one batch: errors first, then received bytes, and so
  // on.
  static constexpr std::pair<TComEvent, void (TCustomComPort::*)()> kOrder[] = {
      {evError, &TCustomComPort::CallError},     {evRxChar, &TCustomComPort::CallRxChar},
      {evTxEmpty, &TCustomComPort::CallTxEmpty}, {evBreak, &TCustomComPort::CallBreak},
      {evRing, &TCustomComPort::CallRing},       {evCTS, &TCustomComPort::CallCTSChange},
      {evDSR, &TCustomComPort::CallDSRChange},   {evRxFlag, &TCustomComPort::CallRxFlag},
      {evRLSD, &TCustomComPort::CallRLSDChange}, {evRx80Full, &TCustomComPort::CallRx80Full}};
  for (const auto& [event, call] : kOrder) {
    // A handler may have closed the port; the rest of the batch is then stale.
    if (!Connected()) return;
    if (events.Contains(event)) (this->*call)();
  }
}

void TCustomComPort::CallAfterOpen() {
  SendSignalToLink(leConn, true);
  DoAfterOpen();
  // Reports the real CTS, DSR and RLSD levels once, right after opening.
  CheckSignals(true);
}

void TCustomComPort::CallBeforeClose() {
  CheckSignals(false);
  DoBeforeClose();
}

void TCustomComPort::CallAfterClose() {
  SendSignalToLink(leConn, false);
  DoAfterClose();
}

void TCustomComPort::CheckSignals(bool open) {
  if (open) {
    CallCTSChange();
    CallDSRChange();
    CallRLSDChange();
    return;
  }
  // On close every line is reported off without reading the device, which is about to go.
  SendSignalToLink(leCTS, false);
  SendSignalToLink(leDSR, false);
  SendSignalToLink(leRLSD, false);
  DoCTSChange(false);
  DoDSRChange(false);
  DoRLSDChange(false);
}

void TCustomComPort::CallCTSChange() {
  const bool state = Signals().Contains(csCTS);
  SendSignalToLink(leCTS, state);
  DoCTSChange(state);
}

void TCustomComPort::CallDSRChange() {
  const bool state = Signals().Contains(csDSR);
  SendSignalToLink(leDSR, state);
  DoDSRChange(state);
}

void TCustomComPort::CallRLSDChange() {
  const bool state = Signals().Contains(csRLSD);
  SendSignalToLink(leRLSD, state);
  DoRLSDChange(state);
}

void TCustomComPort::CallError() {
  const TComErrors errors = LastErrors();
  if (!errors.Empty()) DoError(errors);
}

void TCustomComPort::CallRing() {
  NotifyLink(leRing);
  DoRing();
}

void TCustomComPort::CallRxFlag() {
  NotifyLink(leRxFlag);
  DoRxFlag();
}

void TCustomComPort::CallTxEmpty() {
  // A drained output queue also turns the link's transmit signal off.
  SendSignalToLink(leTx, false);
  NotifyLink(leTxEmpty);
  DoTxEmpty();
}

void TCustomComPort::CallBreak() {
  DoBreak();
}

void TCustomComPort::CallRx80Full() {
  DoRx80Full();
}

void TCustomComPort::CallRxChar() {
  // Throws when the port has no device or is closing.
  int32_t count = InputCount();
  if (count > 0) SendSignalToLink(leRx, true);
  // Bytes are read here unless triggersOnRxChar_ is set and no receiving link exists; in that case
  // only OnRxChar gets the count.
  if (count > 0 && !(triggersOnRxChar_ && !hasRxBufLink_)) {
    // The port reads what waits once and hands the same bytes to its own handler and every
    // receiving link. They get the count actually read, which another reader may have made
    // smaller than the count announced.
    std::vector<uint8_t> buffer;
    bool read = false;
    int32_t got = 0;
    auto readOnce = [&] {
      if (read) return;
      read = true;
      buffer.resize(static_cast<size_t>(count));
      // Read may return fewer bytes than the count announced; with 0 or less nobody gets a buffer.
      got = Read(buffer.data(), count);
      if (got > 0) DoRxBuf(buffer.data(), got);
    };
    // Only the first link with OnRxBuf triggers the read; later links get the same bytes, and the
    // port's own OnRxBuf runs once before them.
    ForEachLink([&](TComLink& link) {
      if (!link.OnRxBuf) return;
      readOnce();
      if (got > 0) link.OnRxBuf(*this, buffer.data(), got);
    });
    // Without triggersOnRxChar_ the bytes are read even when no link wants them, so OnRxBuf gets
    // them.
    if (!read && !triggersOnRxChar_) readOnce();
    // Once a read was made, OnRxChar is skipped even when it got no bytes, since the input queue
    // was already taken.
    if (read) count = 0;
  }
  // For example, with triggersOnRxChar_ set and no link holding OnRxBuf, 5 waiting bytes give
  // OnRxChar(5) and stay unread.
  if (count > 0) DoRxChar(count);
}

// --- Hooks -----------------------------------------------------------------------------------

void TCustomComPort::DoAfterClose() {
  if (OnAfterClose) OnAfterClose(*this);
}
void TCustomComPort::DoAfterOpen() {
  if (OnAfterOpen) OnAfterOpen(*this);
}
void TCustomComPort::DoBeforeClose() {
  if (OnBeforeClose) OnBeforeClose(*this);
}
void TCustomComPort::DoBeforeOpen() {
  if (OnBeforeOpen) OnBeforeOpen(*this);
}
void TCustomComPort::DoRxChar(int32_t count) {
  if (OnRxChar) OnRxChar(*this, count);
}
void TCustomComPort::DoRxBuf(const uint8_t* buffer, int32_t count) {
  if (OnRxBuf) OnRxBuf(*this, buffer, count);
}
void TCustomComPort::DoTxEmpty() {
  if (OnTxEmpty) OnTxEmpty(*this);
}
void TCustomComPort::DoBreak() {
  if (OnBreak) OnBreak(*this);
}
void TCustomComPort::DoRing() {
  if (OnRing) OnRing(*this);
}
void TCustomComPort::DoRxFlag() {
  if (OnRxFlag) OnRxFlag(*this);
}
void TCustomComPort::DoCTSChange(bool onOff) {
  if (OnCTSChange) OnCTSChange(*this, onOff);
}
void TCustomComPort::DoDSRChange(bool onOff) {
  if (OnDSRChange) OnDSRChange(*this, onOff);
}
void TCustomComPort::DoError(TComErrors errors) {
  if (OnError) OnError(*this, errors);
}
void TCustomComPort::DoRLSDChange(bool onOff) {
  if (OnRLSDChange) OnRLSDChange(*this, onOff);
}
void TCustomComPort::DoRx80Full() {
  if (OnRx80Full) OnRx80Full(*this);
}

}  // namespace tola
