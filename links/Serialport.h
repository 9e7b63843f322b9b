/**
 * @brief The serial port thread: owns one COM port, reads it continuously and hands every chunk
 * it reads to a receive closure; offers the serial link and its detection the operations to open,
 * close, write and reconfigure the port.
 *
 * The port starts closed, named "COM1" at baud index 0 (9600 bit/s), 8 data bits, no parity, one
 * stop bit, with no event thread of the component's own.
 *
 * Threads: the work loop is the only reader and runs the receive closure. SetOpen, SetBaudIndex,
 * SetPortName, Reinitialise and WritePort may be called from any other thread. Opening, closing
 * and reconfiguring take the port exclusively, reads and writes take it shared, so no read or write
 * ever reaches a descriptor that a reopen has replaced. A reconfiguration or close first aborts
 * the reads, writes and waits under way, and a close drops unsent output, so neither waits for a
 * device: a write stuck on an adapter that stopped reading ends at once. An idle reader waits
 * until the port is readable.
 *
 * Faults: a device that hangs up (the other side of a pseudo-terminal closed, a USB-serial
 * converter unplugged) is closed by the reader at once, so IsOpen turns false as for a removal;
 * the reader then sleeps until the port is opened again. A write that moves no byte for
 * kWriteStallMs closes the port the same way: the adapter has stopped reading.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/Thread.h"
#include "platform/WakeEvent.h"
#include "serial/ComTypes.h"
#include "wire/Conduit.h"

namespace tola {

class TComPort;

/// The rate of a baud index: 0 9600, 1 19200, 2 38400, 3 57600, 4 115200; any other br9600.
TBaudRate BaudIndexToRate(uint8_t index);
/// The rate of a baud index as text ("9600" .. "115200"); "?" for any other index.
std::string BaudIndexToText(uint8_t index);
/// The rate of a baud index in bit/s (9600 .. 115200); 9600, the rate it opens at, for any other.
uint32_t BaudIndexToBitsPerSecond(uint8_t index);

class TSerialPort {
 public:
  static constexpr int kReceiveBufferSize = 64;
  /// The pause after a failed turn that was not a hang-up.
  static constexpr uint32_t kFailurePauseMs = 2;
  /// A write that moves nothing for this long is a fault of the link. It is above the 4 s that a
  /// converter's full transmit buffer (4 KB) takes to drain at 9600 bit/s, below the manager's
  /// 12 s silence limit.
  static constexpr int32_t kWriteStallMs = 5000;

  /// Creates the port with its settings; the thread runs only after Start.
  TSerialPort();
  /// Stops the thread (when the owner has not) and closes the port. Never throws.
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  /// Sets the receive closure; once it returns, the previous one is not running and never runs
  /// again. Null stops delivery.
  void SetOnReceive(TRxDataEvent onReceive);
  /// Set before Start: runs after a fault (a hang-up, a stalled write) has closed the port.
  std::function<void()> OnFaultClosed;

  void Start();
  /// Asks the work loop to end and wakes it; then WaitFor.
  void Terminate();
  void WaitFor();

  /**
   * One turn of the work loop: waits while the port is closed or being reconfigured, else reads
   * and, unless the read filled the buffer, waits until the port is readable (at once when bytes
   * came after the read). Ends early on Terminate. A hang-up closes the port; another failure is
   * logged (debugger output) and the turn ends after a short pause.
   * @returns false once termination was requested.
   */
  bool Turn();

  /**
   * Reads up to `max` bytes (at most kReceiveBufferSize) when the port is open and hands them to
   * the receive closure with the count read.
   * @returns the count read; 0 when closed, when nothing waits, or when the read failed.
   */
  int ReadPort(int max);
  /// @returns the count the component wrote; 0 on a failure (closed port, a close or
  /// reconfiguration under way, a stall: the port is then closed).
  int WritePort(const uint8_t* data, int count);

  /// Opens (true) or closes (false) the port. A failed open leaves it closed, unless the device
  /// opened and a later step failed; IsOpen tells which.
  void SetOpen(bool open);
  /// The component's connected flag; cheap, from any thread.
  bool IsOpen() const;
  /// Why the last open failed: the system's error code (errno: ENOENT, EACCES, EBUSY, ENOTTY,
  /// ...); -1 for a failure of another kind; 0 when it succeeded.
  int LastOpenError() const;

  uint8_t BaudIndex() const;
  /// A new index closes and reopens an open port at its rate; a closed port stays closed.
  void SetBaudIndex(uint8_t index);
  std::string PortName() const;
  /// A new name (exact comparison) closes and reopens an open port under it.
  void SetPortName(const std::string& name);
  /// Gives the component the name and rate, closing and reopening the port when it was open.
  void Reinitialise();

  /// "COM3 : 115200"-style text of the current name and rate.
  std::string PortInfo() const;

  /// Trace of traffic and port changes, to TraceFile; off after construction.
  std::atomic<bool> TraceOn{false};
  /// Set before Start; read by the thread.
  std::string TraceFile = "TOLALog.txt";

 private:
  class ExclusiveUse;
  void Execute(Thread& self);
  void Trace(const std::string& text);
  void OpenLocked(bool open);
  void ReinitialiseLocked();
  int ReadPortLocked(int max);
  void Pause(uint32_t ms);
  bool Readable();
  void CloseAfterFault(const std::string& why);

  std::unique_ptr<TComPort> port_;
  mutable std::shared_mutex portMutex_;  // shared: read, write, wait; exclusive: open, close, setup

  mutable std::mutex settingsMutex_;  // the name and index, read by the main thread for texts
  std::string portName_ = "COM1";
  uint8_t baudIndex_ = 0;

  // Reconfigurations waiting for or holding the port; the reader keeps out while any is pending.
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  std::atomic<int> pending_{0};  // changed under stateMutex_
  std::atomic<bool> reinitialising_{false};
  WakeEvent stopWait_;  // set while a reconfiguration is pending or on Terminate

  TRxDataSlot onReceive_;
  uint8_t buffer_[kReceiveBufferSize] = {};  // only the reader uses it
  bool failing_ = false;                     // the reader's last wait failed
  std::atomic<int> lastOpenError_{0};
  Thread thread_;
};

}  // namespace tola
