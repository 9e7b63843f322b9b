/**
 * @brief A serial device (a tty) opened exclusively on a non-blocking descriptor: line settings,
 * non-blocking reads and writes, waits that another thread can abort, modem lines, line-error
 * counts and the communication events the device can report.
 *
 * Errors: every failed system call throws SerialError carrying its errno, translated here and
 * nowhere else. A device that went away (unplugged adapter, pseudo-terminal whose other side
 * closed: the kernel hangs the tty up) is SerialFailure::Unplugged with errno EIO or the call's own
 * code; an operation ended by AbortPending is SerialFailure::Aborted with ECANCELED.
 *
 * Threads: the calls may run on several threads at once (a reader, a writer, an event waiter and
 * a thread that reconfigures), except that the object must outlive all of them.
 *
 * What the kernel does not offer is emulated or left out, and said so at each call: queue sizes
 * are fixed by the driver, the event character is not seen without reading the data, and a
 * device without modem lines (a pseudo-terminal, many CDC devices) shows every line off.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemError.h"
#include "platform/WakeEvent.h"

namespace tola {

enum class SerialFailure : uint8_t {
  Failed,     ///< any other failure; the errno says which
  Unplugged,  ///< the device is gone; only closing it is left to do
  Aborted,    ///< AbortPending ended the wait
};

class SerialError : public SystemError {
 public:
  SerialError(const std::string& what, int code, SerialFailure kind)
      : SystemError(what, code), kind_(kind) {}
  SerialFailure Kind() const { return kind_; }

 private:
  SerialFailure kind_;
};

enum class SerialParity : uint8_t { None, Odd, Even, Mark, Space };
enum class SerialStopBits : uint8_t { One, OneAndHalf, Two };
/// How a modem output line (DTR, RTS) is driven.
enum class SerialLineMode : uint8_t { Off, On, Handshake, Toggle };

/// The line settings the kernel can hold. Every other setting of a port has no counterpart here.
struct SerialLineSettings {
  int32_t baudRate = 9600;  ///< bit/s; any positive rate (non-standard ones through BOTHER)
  int dataBits = 8;         ///< 5..8
  SerialParity parity = SerialParity::None;
  /// One and a half stop bits is what two stop bits mean to a UART at five data bits.
  SerialStopBits stopBits = SerialStopBits::One;
  bool parityCheck = false;  ///< received parity is checked (INPCK)
  bool ctsFlow = false;      ///< output waits for CTS (hardware flow control, CRTSCTS)
  /// Handshake drives DTR on: the kernel has no DTR flow control.
  SerialLineMode dtr = SerialLineMode::Off;
  /// Handshake is hardware flow control (CRTSCTS); Toggle drives RTS on: the kernel does not
  /// raise RTS only while sending.
  SerialLineMode rts = SerialLineMode::Off;
  bool xonXoffOut = false;  ///< output obeys received XON/XOFF (IXON)
  bool xonXoffIn = false;   ///< the kernel sends XOFF/XON as its input queue fills (IXOFF)
  uint8_t xonChar = 17;
  uint8_t xoffChar = 19;
};

/// Modem input lines; all off on a device that has none.
struct SerialModemLines {
  bool cts = false;
  bool dsr = false;
  bool ring = false;
  bool rlsd = false;  ///< carrier detect
};

/// Receive errors seen since they were last taken.
struct SerialLineErrors {
  bool frame = false;
  bool parity = false;
  bool overrun = false;  ///< the UART lost bytes
  bool breakSeen = false;
  bool rxOverflow = false;  ///< the kernel's input buffer lost bytes
  bool Any() const { return frame || parity || overrun || breakSeen || rxOverflow; }
};

/// Communication events, one bit each (the values of the event mask they stand in for).
enum SerialEvent : uint16_t {
  kSerialRxChar = 0x0001,    ///< bytes arrived
  kSerialRxFlag = 0x0002,    ///< the event character arrived: never reported (see WaitEvent)
  kSerialTxEmpty = 0x0004,   ///< the output queue ran empty after a write
  kSerialCts = 0x0008,       ///< CTS changed
  kSerialDsr = 0x0010,       ///< DSR changed
  kSerialRlsd = 0x0020,      ///< carrier detect changed
  kSerialBreak = 0x0040,     ///< a break was received
  kSerialError = 0x0080,     ///< a frame, parity or overrun error occurred
  kSerialRing = 0x0100,      ///< the ring indicator went on
  kSerialRx80Full = 0x0400,  ///< the input queue reached 80 % of its size
};

class SerialDevice {
 public:
  /// How long WaitEvent sleeps between looks at what poll cannot wait for: modem lines and error
  /// counters, unread input growing, output draining. Only used while such an event is asked for.
  static constexpr int kEventPollMs = 10;

  /**
   * Opens `path` for reading and writing, close-on-exec, without becoming its controlling
   * terminal and with CLOCAL (modem control lines never block the open or the I/O), in raw mode.
   * Exclusive: a flock that every opener here takes (it binds root as well) plus TIOCEXCL (keeps
   * out other programs that open the tty, unless they are privileged). May block briefly.
   * @throws SerialError: ENOENT missing, EBUSY held by another opener, ENOTTY not a terminal,
   * EACCES no permission, or the open's own errno.
   */
  static std::unique_ptr<SerialDevice> Open(const std::string& path);
  /// Releases the exclusive hold and closes. Never throws. Closing may wait while the driver sends
  /// what is queued (the kernel bounds that wait).
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  /**
   * Applies the line settings at once (unsent output is not waited for), DTR and RTS included.
   * @throws SerialError EINVAL for a rate <= 0 or data bits outside 5..8 (nothing is changed),
   * or the errno of the driver's refusal.
   */
  void Configure(const SerialLineSettings& settings);
  /// Records the queue sizes asked for. The kernel's queues are fixed by the driver; the input size
  /// only sets the level of kSerialRx80Full. Non-positive sizes are refused with EINVAL.
  void SetQueueSizes(int32_t input, int32_t output);

  /**
   * Reads what is waiting, at most `size` bytes. Never blocks.
   * @returns the count read, 0 when nothing waits. @throws SerialError (Unplugged after hang-up).
   */
  size_t Read(void* buffer, size_t size);
  /**
   * Writes what the output queue takes now, at most `size` bytes. Never blocks.
   * @returns the count queued, 0 when the queue is full. @throws SerialError.
   */
  size_t Write(const void* data, size_t size);

  /// The abort count, to take before an operation starts and hand to its waits.
  uint64_t AbortTicket();
  /// Ends every wait whose ticket was taken before this call (now or when it next waits). Never
  /// blocks or fails.
  void AbortPending();

  enum class WaitResult { Ready, TimedOut, Stopped };
  /**
   * Waits until a Read (forWrite false) or a Write (true) can make progress, `timeoutMs` passes
   * (-1: no limit), or `stop` (optional) is set. May block.
   * @throws SerialError Aborted when AbortPending ran after `ticket` was taken; Unplugged when the
   * device hung up.
   */
  WaitResult WaitReady(bool forWrite, int timeoutMs, uint64_t ticket,
                       const WakeEvent* stop = nullptr);

  /// Bytes received and not yet read (FIONREAD). @throws SerialError.
  size_t InputCount() const;
  /// Bytes written and not yet sent (TIOCOUTQ). @throws SerialError.
  size_t OutputCount() const;
  /// Discards the input queue, the output queue or both. @throws SerialError.
  void Purge(bool input, bool output);

  /// The modem input lines; all off when the device has none. @throws SerialError (unplugged).
  SerialModemLines ModemLines() const;
  /// Errors counted by the driver since the last call (none on a device that keeps no counts).
  /// @throws SerialError (unplugged).
  SerialLineErrors TakeLineErrors();

  /// Starts or ends a break. A device that cannot send one ignores it. @throws SerialError.
  void SetBreak(bool on);
  /// Drives DTR or RTS; a device without modem lines ignores it. @throws SerialError.
  void SetDtr(bool on);
  void SetRts(bool on);
  /// Resumes (true) or suspends (false) output as a received XON or XOFF would. @throws
  /// SerialError.
  void SetOutputFlow(bool on);
  /// Queues one byte; fails with EAGAIN when the output queue is full. @throws SerialError.
  void TransmitChar(uint8_t byte);

  /// Chooses the events WaitEvent reports and forgets those seen so far.
  void SetEventMask(uint16_t mask);
  uint16_t EventMask() const { return eventMask_.load(); }
  /**
   * Waits for an event of the mask. Events that happen between two waits are kept for the next
   * one. kSerialRxFlag is never reported: the character cannot be seen without reading the data.
   * Modem-line, break and error events need a driver that reports them (TIOCMGET, TIOCGICOUNT).
   * May block; polls every kEventPollMs for what poll cannot wait for.
   * @param[in] stop ends the wait when set (optional)
   * @param[in] timeoutMs -1: no limit
   * @param[in] ticket when given, AbortPending after it was taken ends the wait as it ends
   * WaitReady; without one the wait ignores AbortPending (an event thread outlives purges).
   * @returns the events seen (within the mask), 0 when `stop`, the time-out or an empty mask ended
   * the wait. @throws SerialError Unplugged when the device hung up, Aborted.
   */
  uint16_t WaitEvent(const WakeEvent* stop, int timeoutMs,
                     std::optional<uint64_t> ticket = std::nullopt);

 private:
  /// The driver's interrupt counts (TIOCGICOUNT); they only grow.
  struct Counters {
    int cts = 0, dsr = 0, rng = 0, dcd = 0;
    int frame = 0, parity = 0, overrun = 0, brk = 0, bufOverrun = 0;
  };
  struct EventState;
  explicit SerialDevice(int fd);
  bool ReadCounters(Counters& counters) const;
  bool ReadLines(SerialModemLines& lines) const;
  uint16_t Look(EventState& state);
  class AbortWatch;
  void SetModemLine(int line, bool on);
  [[noreturn]] void Fail(const char* what) const;

  int fd_;
  WakeEvent abortWake_;  // set by AbortPending until its waiters have left
  std::mutex abortMutex_;
  uint64_t abortCount_ = 0;  // under abortMutex_
  int waiters_ = 0;          // under abortMutex_: waits under way
  int oldWaiters_ = 0;       // under abortMutex_: of those, the ones an abort has ended
  WakeEvent writeWake_;      // a write happened: an event wait looks for the output draining
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<int32_t> inputSize_{1024};
  std::atomic<uint16_t> eventMask_{0};
  std::mutex eventMutex_;  // what the last look of an event wait saw
  std::unique_ptr<EventState> events_;
  std::mutex errorMutex_;  // counts at the last TakeLineErrors
  Counters errorBase_;
};

}  // namespace tola
