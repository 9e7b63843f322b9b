/**
 * @brief A serial port: opened by name with exclusive access, given line settings, queue sizes
 * and time-outs, read and written with asynchronous operations, and, while open, watched by an
 * event thread that hands communication events to handlers on the thread SyncMethod chooses.
 *
 * Every failure is an EComPort with a code of the component's table and the errno of the call
 * that failed.
 *
 * Threads: Open, Close, the setters and BeginUpdate/EndUpdate are serialised by the caller. Reads
 * and writes (each with its own TAsync record) may run on other threads at the same time, and a
 * Close aborts the ones under way; Connected may be read from any thread. Handlers run on the
 * main thread (smThreadSync and smWindowSync, through the process's TMainThreadDispatcher: the
 * application object's event loop in a Qt program) or on the event thread (smNone). A port must
 * not be destroyed from one of its own handlers.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/ComLink.h"
#include "serial/ComSettings.h"
#include "serial/ComTypes.h"
#include "serial/EComPort.h"

namespace tola {

class SerialDevice;
class WakeEvent;
class TComThread;
class IniFile;
class TRegistryKey;

/// One asynchronous read or write, started by ReadAsync or WriteAsync and finished by
/// WaitForAsync. The bytes move while the caller waits for the record or asks whether it is
/// complete; what arrives or drains meanwhile waits in the kernel's queues.
class TAsync {
 public:
  TOperationKind Kind = okWrite;
  /// The record's own copy of the bytes of a write, kept until the record is freed.
  std::vector<uint8_t> Data;
  int32_t Size = 0;

 private:
  friend class TCustomComPort;
  using Clock = std::chrono::steady_clock;
  bool pending_ = false;
  uint8_t* target_ = nullptr;  // the caller's buffer of a read
  int32_t requested_ = 0;
  int32_t done_ = 0;
  int error_ = 0;           // errno once the operation failed
  uint64_t openCount_ = 0;  // the opening of the port the operation belongs to
  uint64_t ticket_ = 0;
  bool returnAtOnce_ = false;
  bool hasDeadline_ = false;
  Clock::time_point deadline_;
  std::chrono::milliseconds interval_{0};  // longest gap between bytes of a read; 0: none
  Clock::time_point lastByte_;
};

using PAsync = std::unique_ptr<TAsync>;

/// A fresh record: never started, so waiting on it gives 0 at once.
void InitAsync(PAsync& record);
/// Frees the record (and its copy of written bytes) and clears the pointer.
void DoneAsync(PAsync& record);

class TCustomComPort {
 public:
  TCustomComPort();
  /// Closes the port; never throws.
  virtual ~TCustomComPort();
  TCustomComPort(const TCustomComPort&) = delete;
  TCustomComPort& operator=(const TCustomComPort&) = delete;

  // Opening and closing.
  /// Opens and applies every setting; nothing when open. @throws EComPort 1 (the device cannot be
  /// opened; the port stays closed), 7/8/9 (a setting was refused; closed again), 11 (the line
  /// signals could not be read at the end; the port stays open).
  void Open();
  /// Closes; nothing when closed. The port is always torn down, on an unplugged device too; an
  /// exception from a close handler reaches the caller after the teardown.
  void Close();
  bool Connected() const { return connected_.load(); }
  void SetConnected(bool value);
  virtual void CreateHandle();
  virtual void DestroyHandle();
  /// ApplyBuffer, ApplyDCB, ApplyTimeouts.
  virtual void SetupComPort();
  /// Push one group of settings to the open port (nothing when closed or inside BeginUpdate).
  /// @throws EComPort 9, 7 (also for a rate <= 0), 8.
  virtual void ApplyBuffer();
  virtual void ApplyDCB();
  virtual void ApplyTimeouts();
  void BeginUpdate();
  void EndUpdate();

  // Properties.
  TBaudRate BaudRate() const { return baudRate_; }
  void SetBaudRate(TBaudRate value);
  int32_t CustomBaudRate() const { return customBaudRate_; }
  void SetCustomBaudRate(int32_t value);
  const std::string& Port() const { return port_; }
  /// A new name on an open port closes it and opens the new one.
  void SetPort(const std::string& value);
  TStopBits StopBits() const { return stopBits_; }
  void SetStopBits(TStopBits value);
  TDataBits DataBits() const { return dataBits_; }
  void SetDataBits(TDataBits value);
  /// Kept; the kernel has no way to drop received zero bytes.
  bool DiscardNull() const { return discardNull_; }
  void SetDiscardNull(bool value);
  /// Kept; evRxFlag is never reported, since the kernel does not watch for the character.
  char EventChar() const { return eventChar_; }
  void SetEventChar(char value);
  TComTimeouts& Timeouts() { return timeouts_; }
  TComFlowControl& FlowControl() { return flowControl_; }
  TComParity& Parity() { return parity_; }
  TComBuffer& Buffer() { return buffer_; }
  void SetTimeouts(const TComTimeouts& value);
  void SetFlowControl(const TComFlowControl& value);
  void SetParity(const TComParity& value);
  void SetBuffer(const TComBuffer& value);
  TSyncMethod SyncMethod() const { return syncMethod_; }
  /// @throws EComPort 14 for a new value while open.
  void SetSyncMethod(TSyncMethod value);
  /// 0..6, idle to time-critical. Kept; the event thread runs at the process's priority.
  uint8_t EventThreadPriority() const { return eventThreadPriority_; }
  /// @throws EComPort 14 for a new value while open.
  void SetEventThreadPriority(uint8_t value);
  bool TriggersOnRxChar() const { return triggersOnRxChar_; }
  /// @throws EComPort 22 while a registered link has an OnRxBuf handler.
  void SetTriggersOnRxChar(bool value);

  /// The events the event thread waits for; read by Open only. Empty: no event thread.
  TComEvents Events = kAllComEvents;
  /// The component's name: the INI section and the last part of the registry key of its stored
  /// settings.
  std::string Name;
  /// The groups StoreSettings writes.
  TStoredProps StoredProps{spBasic};

  // Settings storage.
  /// Writes the groups of StoredProps to an INI file (`location` is its name) or a registry key
  /// ("HKEY_CURRENT_USER\path" or "HKEY_LOCAL_MACHINE\path"; the key is path\Name).
  /// @throws EComPort 16 when anything cannot be written (what was written stays).
  void StoreSettings(TStoreType type, const std::string& location);
  /// Reads every group back into the properties, inside one BeginUpdate/EndUpdate.
  /// @throws EComPort 17 for a registry integer that is missing or of another type, or when
  /// applying the settings fails (what was set before stays set).
  void LoadSettings(TStoreType type, const std::string& location);
  /// Opens the setup dialog on this port, through the hook the widget library installs when the
  /// program loads. @throws std::logic_error in a program without that library, or without a
  /// QApplication to show the dialog in.
  void ShowSetupDialog();

  TRxCharEvent OnRxChar;
  TRxBufEvent OnRxBuf;
  TNotifyEvent OnTxEmpty;
  TNotifyEvent OnBreak;
  TNotifyEvent OnRing;
  TComSignalEvent OnCTSChange;
  TComSignalEvent OnDSRChange;
  TComSignalEvent OnRLSDChange;
  TComErrorEvent OnError;
  TNotifyEvent OnRxFlag;
  TNotifyEvent OnAfterOpen;
  TNotifyEvent OnAfterClose;
  TNotifyEvent OnBeforeOpen;
  TNotifyEvent OnBeforeClose;
  TNotifyEvent OnRx80Full;

  // Input and output; counts in bytes.
  /// Writes and waits for the end. @returns the count written (fewer when the write time-out
  /// passed). @throws EComPort 2 (also on a closed port).
  int32_t Write(const void* buffer, int32_t count);
  /// Reads and waits for the end; with the default time-outs returns at once with what arrived.
  /// @returns the count read. @throws EComPort 3 (also on a closed port).
  int32_t Read(void* buffer, int32_t count);
  int32_t WriteStr(const std::string& text);
  /// Sizes `text` to `count`, reads into it, then sizes it to the count read.
  int32_t ReadStr(std::string& text, int32_t count);
  /// Start an operation on `record`. @returns the count when it finished at once, else 0.
  /// @throws EComPort 4 without a record, 2 or 3 when it cannot start.
  int32_t WriteAsync(const void* buffer, int32_t count, TAsync* record);
  /// `buffer` must stay valid until the record has been waited for.
  int32_t ReadAsync(void* buffer, int32_t count, TAsync* record);
  int32_t WriteStrAsync(const std::string& text, TAsync* record);
  /// `text` must stay alive and unchanged in size until the record has been waited for.
  int32_t ReadStrAsync(std::string& text, int32_t count, TAsync* record);
  /// Waits for the end. @returns the count moved. @throws EComPort 4, or 2 (write) or 3 (read)
  /// when the operation failed, was aborted or its port closed.
  int32_t WaitForAsync(TAsync* record);
  /// Moves what can move now, without waiting. @throws EComPort 4, 6.
  bool IsAsyncCompleted(TAsync* record);
  /// Ends every operation under way: their waits end with code 2 or 3. @throws EComPort 5 when
  /// closed.
  void AbortAllAsync();

  // Status and line control. @throws EComPort with the code of each group (10, 11, 12, 5, 13).
  int32_t InputCount();
  int32_t OutputCount();
  /// The modem lines; all off on a device that has none (a pseudo-terminal).
  TComSignals Signals();
  /// Always 0: the kernel reports no flow-control waiting states.
  uint8_t StateFlags();
  /// Receive errors since the last call; a parity error only when Parity().Check() is set.
  TComErrors LastErrors();
  void SetBreak(bool state);
  void SetDTR(bool state);
  void SetRTS(bool state);
  /// true resumes output as a received XON would, false suspends it as an XOFF would.
  void SetXonXoff(bool state);
  void ClearBuffer(bool input, bool output);
  void TransmitChar(char ch);
  /**
   * Waits for one of `events` on a port opened with an empty Events set.
   * @param[in,out] events the events to wait for; on return those that occurred (empty when `stop`
   * or the time-out ended the wait)
   * @param[in] stop ends the wait when set (optional)
   * @param[in] timeout milliseconds; negative: no limit
   * @throws EComPort 20 while the event thread runs, 21 when the wait fails (closed, unplugged).
   */
  void WaitForEvent(TComEvents& events, const WakeEvent* stop, int32_t timeout);
  /**
   * Waits until a read returns bytes at once. Unlike the evRxChar event it looks at what waits,
   * not at what arrived since the wait began, so bytes that came before it end it at once.
   * Close, AbortAllAsync and `stop` end it too.
   * @param[in] timeout milliseconds; negative: no limit
   * @returns true when bytes wait.
   * @throws EComPort 21 when the wait fails or is aborted: WinCode EIO when the device hung up,
   * ECANCELED when aborted, EBADF when closed.
   */
  bool WaitForInput(const WakeEvent* stop, int32_t timeout);

  // Links. @throws EComPort 18 for a link registered twice or not registered. Any thread; once
  // UnRegisterLink returns, no other thread is calling the link.
  void RegisterLink(TComLink* link);
  void UnRegisterLink(TComLink* link);
  /// Any registered link with an OnRxBuf handler.
  bool HasLink() const;
  /// Asks to be told when the port is destroyed: `onDestroyed` runs in the destructor, after the
  /// port closed. `owner` names the request; a second request of the same owner replaces it.
  void FreeNotification(const void* owner, std::function<void()> onDestroyed);
  void RemoveFreeNotification(const void* owner);

 protected:
  virtual void DoAfterClose();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoBeforeOpen();
  virtual void DoRxChar(int32_t count);
  virtual void DoRxBuf(const uint8_t* buffer, int32_t count);
  virtual void DoTxEmpty();
  virtual void DoBreak();
  virtual void DoRing();
  virtual void DoRxFlag();
  virtual void DoCTSChange(bool onOff);
  virtual void DoDSRChange(bool onOff);
  virtual void DoError(TComErrors errors);
  virtual void DoRLSDChange(bool onOff);
  virtual void DoRx80Full();

  virtual void StoreRegistry(TRegistryKey& key);
  virtual void StoreIniFile(IniFile& file);
  virtual void LoadRegistry(const TRegistryKey& key);
  virtual void LoadIniFile(const IniFile& file);

  void SendSignalToLink(TComLinkEvent event, bool onOff);
  void NotifyLink(TComLinkEvent event);
  void TxNotifyLink(const uint8_t* buffer, int32_t count);

 private:
  friend class TComThread;
  struct AppliedTimeouts {
    int32_t readInterval, readTotalMultiplier, readTotalConstant;
    int32_t writeTotalMultiplier, writeTotalConstant;
  };

  // What an event thread calls, on the thread SyncMethod chose.
  void DoEvents(TComEvents events);
  void CallAfterOpen();
  void CallBeforeClose();
  void CallAfterClose();
  void CallCTSChange();
  void CallDSRChange();
  void CallRLSDChange();
  void CallError();
  void CallRing();
  void CallRxFlag();
  void CallTxEmpty();
  void CallBreak();
  void CallRx80Full();
  void CallRxChar();
  void CheckSignals(bool open);
  void StopEventThread();
  void ForEachLink(const std::function<void(TComLink&)>& call);
  void NotifyFree() noexcept;
  bool Applicable() const { return Connected() && updateCount_ == 0; }
  int32_t StartAsync(TAsync* record, TOperationKind kind, const void* buffer, int32_t count);
  bool Progress(TAsync& record, bool wait);
  template <typename Call>
  auto WithDevice(int32_t code, Call call);

  std::unique_ptr<TComThread> eventThread_;
  std::unique_ptr<TComThread> retiredThread_;  // ended by Close from one of its own handlers
  mutable std::shared_mutex handleMutex_;      // exclusive only to create and destroy the device
  std::unique_ptr<SerialDevice> device_;
  std::atomic<bool> closing_{false};
  uint64_t openCount_ = 0;  // under handleMutex_
  std::atomic<bool> connected_{false};
  int32_t updateCount_ = 0;
  // The links are registered on the window's thread and called on the dispatching one: the list
  // is guarded, and unregistering waits for a call to that link under way on another thread.
  mutable std::mutex linksMutex_;
  std::condition_variable linkCallEnded_;
  std::vector<TComLink*> links_;
  std::vector<std::pair<TComLink*, std::thread::id>> linkCalls_;  // calls under way
  std::vector<std::pair<const void*, std::function<void()>>> freeNotifications_;
  std::atomic<bool> hasRxBufLink_{false};
  std::mutex timeoutsMutex_;
  AppliedTimeouts applied_{};  // the time-outs in force, under timeoutsMutex_

  TBaudRate baudRate_ = br9600;
  int32_t customBaudRate_ = 9600;
  std::string port_ = "COM1";
  TStopBits stopBits_ = sbOneStopBit;
  TDataBits dataBits_ = dbEight;
  bool discardNull_ = false;
  char eventChar_ = 0;
  TComParity parity_{this};
  TComFlowControl flowControl_{this};
  TComTimeouts timeouts_{this};
  TComBuffer buffer_{this};
  TSyncMethod syncMethod_ = smThreadSync;
  uint8_t eventThreadPriority_ = 3;
  bool triggersOnRxChar_ = true;
};

/// The port as applications place it; the same object under its published name.
class TComPort : public TCustomComPort {};

/// Batches setting changes into one application: BeginUpdate now, EndUpdate by End() or, when a
/// setter threw first, on the way out, so a port is never left in update mode.
class TComPortUpdate {
 public:
  explicit TComPortUpdate(TCustomComPort& port) : port_(port) { port_.BeginUpdate(); }
  /// Ends the batch and applies it. @throws what EndUpdate throws.
  void End() {
    if (std::exchange(ended_, true)) return;
    port_.EndUpdate();
  }
  /// Ends the batch when End() was not reached; an apply failure then gives way to the exception
  /// already on its way.
  ~TComPortUpdate() {
    if (ended_) return;
    try {
      port_.EndUpdate();
    } catch (...) {
    }
  }
  TComPortUpdate(const TComPortUpdate&) = delete;
  TComPortUpdate& operator=(const TComPortUpdate&) = delete;

 private:
  TCustomComPort& port_;
  bool ended_ = false;
};

/// What ShowSetupDialog opens; the widget library installs it when it loads (an empty one removes
/// it).
using TComSetupDialogHook = std::function<void(TCustomComPort& port)>;
void SetComSetupDialogHook(TComSetupDialogHook hook);

/// Where an exception from a handler that runs detached from its caller goes (smWindowSync): the
/// application installs its handler; the default writes the message to the debugger output.
using TApplicationExceptionHandler = std::function<void(std::exception_ptr error)>;
void SetApplicationExceptionHandler(TApplicationExceptionHandler handler);
void HandleApplicationException(std::exception_ptr error);

}  // namespace tola
