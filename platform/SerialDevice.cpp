#include "platform/SerialDevice.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/SerialTermios.h"

namespace tola {
namespace {

using Clock = std::chrono::steady_clock;

// The errno values a hung-up or vanished tty gives.
bool IsUnplugged(int code) {
  return code == EIO || code == ENXIO || code == ENODEV;
}

// Ioctls that a tty without the facility (a pseudo-terminal has no modem lines or counters)
// refuses with one of these.
bool IsUnsupported(int code) {
  return code == ENOTTY || code == EINVAL;
}

[[noreturn]] void Throw(const std::string& what, int code) {
  const SerialFailure kind = IsUnplugged(code) ? SerialFailure::Unplugged : SerialFailure::Failed;
  throw SerialError(what + ": " + std::strerror(code), code, kind);
}

[[noreturn]] void ThrowHangUp(const char* what) {
  throw SerialError(std::string(what) + ": device hung up", EIO, SerialFailure::Unplugged);
}

// Milliseconds left until `deadline`, for poll; -1 without one.
int Remaining(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

constexpr uint16_t kLineEvents = kSerialCts | kSerialDsr | kSerialRlsd | kSerialRing;
constexpr uint16_t kCounterEvents = kLineEvents | kSerialBreak | kSerialError;
constexpr uint16_t kInputEvents = kSerialRxChar | kSerialRx80Full;

}  // namespace

struct SerialDevice::EventState {
  uint16_t pending = 0;   // seen, not yet reported
  uint64_t received = 0;  // bytes ever received: read so far plus waiting
  size_t input = 0;       // bytes waiting
  uint64_t written = 0;
  bool draining = false;  // written since the output queue was last seen empty
  bool linesKnown = false;
  SerialModemLines lines;
  bool countersKnown = false;
  Counters counters;
  bool noLines = false;  // the device has no modem lines or keeps no counts: never ask again
  bool noCounters = false;
};

std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Throw("open " + path, errno);
  auto fail = [&](const char* what, int code) {
    ::close(fd);
    Throw(what + (" " + path), code);
  };
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) fail("tcgetattr", errno);
  // flock binds every opener that takes it, root included, where TIOCEXCL does not bind root.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) fail("flock", errno == EWOULDBLOCK ? EBUSY : errno);
  if (ioctl(fd, TIOCEXCL) != 0) fail("TIOCEXCL", errno);
  // Raw at once, so nothing is echoed or translated before the owner configures the line, and
  // VMIN 1: a non-blocking read then gives EAGAIN when idle and 0 only after a hang-up.
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) fail("tcsetattr", errno);
  return std::unique_ptr<SerialDevice>(new SerialDevice(fd));
}

SerialDevice::SerialDevice(int fd) : fd_(fd), events_(std::make_unique<EventState>()) {
  if (!ReadCounters(errorBase_)) errorBase_ = Counters{};
}

SerialDevice::~SerialDevice() {
  (void)ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also drops the flock
}

void SerialDevice::Fail(const char* what) const {
  Throw(what, errno);
}

void SerialDevice::Configure(const SerialLineSettings& line) {
  if (line.baudRate <= 0 || line.dataBits < 5 || line.dataBits > 8)
    throw SerialError("line settings out of range", EINVAL, SerialFailure::Failed);
  if (const int code = detail::ApplyLineSettings(fd_, line); code != 0)
    Throw("line settings", code);
  SetModemLine(TIOCM_DTR, line.dtr != SerialLineMode::Off);
  if (line.rts != SerialLineMode::Handshake)
    SetModemLine(TIOCM_RTS, line.rts != SerialLineMode::Off);
}

void SerialDevice::SetQueueSizes(int32_t input, int32_t output) {
  if (input <= 0 || output <= 0)
    throw SerialError("queue sizes out of range", EINVAL, SerialFailure::Failed);
  inputSize_ = input;
}

size_t SerialDevice::Read(void* buffer, size_t size) {
  if (size == 0) return 0;
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, size);
    if (count > 0) {
      bytesRead_ += static_cast<uint64_t>(count);
      return static_cast<size_t>(count);
    }
    if (count == 0) ThrowHangUp("read");  // VMIN is 1: end of file is a hang-up
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) Fail("read");
  }
}

size_t SerialDevice::Write(const void* data, size_t size) {
  if (size == 0) return 0;
  for (;;) {
    const ssize_t count = ::write(fd_, data, size);
    if (count >= 0) {
      bytesWritten_ += static_cast<uint64_t>(count);
      if (count > 0 && (eventMask_ & kSerialTxEmpty) != 0) writeWake_.Set();
      return static_cast<size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) Fail("write");
  }
}

uint64_t SerialDevice::AbortTicket() {
  std::lock_guard lock(abortMutex_);
  return abortCount_;
}

void SerialDevice::AbortPending() {
  std::lock_guard lock(abortMutex_);
  ++abortCount_;
  // Every wait under way now holds an older ticket; the wake stays set until the last has left.
  oldWaiters_ = waiters_;
  if (oldWaiters_ > 0) abortWake_.Set();
}

// Registers one wait against AbortPending for its duration. A wait whose ticket an abort has
// passed ends; the abort wake stays set until every wait it ended has left.
class SerialDevice::AbortWatch {
 public:
  AbortWatch(SerialDevice& device, std::optional<uint64_t> ticket)
      : device_(device), ticket_(ticket) {
    if (!ticket_) return;
    std::lock_guard lock(device_.abortMutex_);
    if (*ticket_ != device_.abortCount_) throw Aborted();
    ++device_.waiters_;
  }
  ~AbortWatch() {
    if (!ticket_) return;
    std::lock_guard lock(device_.abortMutex_);
    --device_.waiters_;
    if (*ticket_ != device_.abortCount_ && --device_.oldWaiters_ == 0) device_.abortWake_.Reset();
  }
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;

  /// The descriptor to poll: the abort wake, or none when there is no ticket or the wake is
  /// stale (set for waits an older abort ended, which are leaving).
  int Descriptor() const { return ticket_ && !stale_ ? device_.abortWake_.Descriptor() : -1; }
  /// After a poll: throws when this wait was aborted; notes a stale wake so the next poll leaves
  /// it out and looks again after kEventPollMs instead of spinning on it.
  void Check(short revents) {
    if (!ticket_) return;
    {
      std::lock_guard lock(device_.abortMutex_);
      if (*ticket_ != device_.abortCount_) throw Aborted();
    }
    stale_ = (revents & POLLIN) != 0;
  }
  /// The poll time-out, shortened while the wake is left out.
  int Limit(int timeout) const {
    return stale_ && (timeout < 0 || timeout > kEventPollMs) ? kEventPollMs : timeout;
  }

 private:
  static SerialError Aborted() {
    return SerialError("wait aborted", ECANCELED, SerialFailure::Aborted);
  }
  SerialDevice& device_;
  std::optional<uint64_t> ticket_;
  bool stale_ = false;
};

SerialDevice::WaitResult SerialDevice::WaitReady(bool forWrite, int timeoutMs, uint64_t ticket,
                                                 const WakeEvent* stop) {
  AbortWatch watch(*this, ticket);
  const auto deadline = DeadlineIn(timeoutMs);
  const short wanted = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    pollfd fds[3] = {{fd_, wanted, 0},
                     {watch.Descriptor(), POLLIN, 0},
                     {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, watch.Limit(Remaining(deadline)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    watch.Check(fds[1].revents);
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ThrowHangUp("poll");
    if ((fds[0].revents & wanted) != 0) return WaitResult::Ready;
    if ((fds[2].revents & POLLIN) != 0) return WaitResult::Stopped;
    if (deadline && Clock::now() >= *deadline) return WaitResult::TimedOut;
  }
}

size_t SerialDevice::InputCount() const {
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) Fail("FIONREAD");
  return static_cast<size_t>(std::max(count, 0));
}

size_t SerialDevice::OutputCount() const {
  int count = 0;
  if (ioctl(fd_, TIOCOUTQ, &count) != 0) Fail("TIOCOUTQ");
  return static_cast<size_t>(std::max(count, 0));
}

void SerialDevice::Purge(bool input, bool output) {
  if (!input && !output) return;
  // Dropped input counts as read, so an event wait does not take later bytes for old ones.
  size_t dropped = 0;
  if (input) dropped = InputCount();
  if (tcflush(fd_, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) != 0) Fail("tcflush");
  bytesRead_ += dropped;
}

bool SerialDevice::ReadLines(SerialModemLines& lines) const {
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) {
    if (IsUnsupported(errno)) return false;
    Fail("TIOCMGET");
  }
  lines.cts = (bits & TIOCM_CTS) != 0;
  lines.dsr = (bits & TIOCM_DSR) != 0;
  lines.ring = (bits & TIOCM_RI) != 0;
  lines.rlsd = (bits & TIOCM_CD) != 0;
  return true;
}

SerialModemLines SerialDevice::ModemLines() const {
  SerialModemLines lines;
  if (!ReadLines(lines)) return SerialModemLines{};
  return lines;
}

bool SerialDevice::ReadCounters(Counters& counters) const {
  serial_icounter_struct raw{};
  if (ioctl(fd_, TIOCGICOUNT, &raw) != 0) {
    if (IsUnsupported(errno)) return false;
    Fail("TIOCGICOUNT");
  }
  counters = Counters{raw.cts,    raw.dsr,     raw.rng, raw.dcd,        raw.frame,
                      raw.parity, raw.overrun, raw.brk, raw.buf_overrun};
  return true;
}

SerialLineErrors SerialDevice::TakeLineErrors() {
  std::lock_guard lock(errorMutex_);
  Counters now;
  if (!ReadCounters(now)) return {};
  SerialLineErrors errors;
  errors.frame = now.frame != errorBase_.frame;
  errors.parity = now.parity != errorBase_.parity;
  errors.overrun = now.overrun != errorBase_.overrun;
  errors.breakSeen = now.brk != errorBase_.brk;
  errors.rxOverflow = now.bufOverrun != errorBase_.bufOverrun;
  errorBase_ = now;
  return errors;
}

void SerialDevice::SetBreak(bool on) {
  if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0 && !IsUnsupported(errno)) Fail("break");
}

void SerialDevice::SetModemLine(int line, bool on) {
  if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !IsUnsupported(errno)) Fail("modem line");
}

void SerialDevice::SetDtr(bool on) {
  SetModemLine(TIOCM_DTR, on);
}
void SerialDevice::SetRts(bool on) {
  SetModemLine(TIOCM_RTS, on);
}

void SerialDevice::SetOutputFlow(bool on) {
  if (tcflow(fd_, on ? TCOON : TCOOFF) != 0) Fail("tcflow");
}

void SerialDevice::TransmitChar(uint8_t byte) {
  if (Write(&byte, 1) == 0) Throw("transmit", EAGAIN);
}

void SerialDevice::SetEventMask(uint16_t mask) {
  std::lock_guard lock(eventMutex_);
  eventMask_ = mask;
  writeWake_.Reset();
  EventState& state = *events_;
  state = EventState{};
  (void)Look(state);  // the baseline: only what happens from now on is an event
  state.pending = 0;
}

// Compares the device with the last look and records what changed in `pending`.
uint16_t SerialDevice::Look(EventState& state) {
  const uint16_t mask = eventMask_;
  if ((mask & (kInputEvents | kSerialTxEmpty)) != 0) {
    // Bytes ever received = read so far + waiting, taken as one consistent pair.
    uint64_t before, after;
    size_t input;
    do {
      before = bytesRead_;
      input = InputCount();
      after = bytesRead_;
    } while (before != after);
    const uint64_t received = after + input;
    if (received > state.received) state.pending |= kSerialRxChar;
    const size_t full = static_cast<size_t>(inputSize_.load()) * 8 / 10;
    if (input >= full && state.input < full) state.pending |= kSerialRx80Full;
    state.received = received;
    state.input = input;

    const uint64_t written = bytesWritten_;
    if (written != state.written) state.draining = true;
    state.written = written;
    if (state.draining && (mask & kSerialTxEmpty) != 0 && OutputCount() == 0) {
      state.pending |= kSerialTxEmpty;
      state.draining = false;
    }
  }
  if ((mask & kLineEvents) != 0 && !state.noLines) {
    SerialModemLines lines;
    if (!ReadLines(lines)) {
      state.noLines = true;
    } else {
      if (state.linesKnown) {
        if (lines.cts != state.lines.cts) state.pending |= kSerialCts;
        if (lines.dsr != state.lines.dsr) state.pending |= kSerialDsr;
        if (lines.rlsd != state.lines.rlsd) state.pending |= kSerialRlsd;
        if (lines.ring && !state.lines.ring) state.pending |= kSerialRing;
      }
      state.lines = lines;
      state.linesKnown = true;
    }
  }
  if ((mask & kCounterEvents) != 0 && !state.noCounters) {
    Counters counters;
    if (!ReadCounters(counters)) {
      state.noCounters = true;
    } else {
      // The counts catch changes too short for two looks at the lines to see.
      if (state.countersKnown) {
        const Counters& old = state.counters;
        if (counters.cts != old.cts) state.pending |= kSerialCts;
        if (counters.dsr != old.dsr) state.pending |= kSerialDsr;
        if (counters.dcd != old.dcd) state.pending |= kSerialRlsd;
        if (counters.rng != old.rng) state.pending |= kSerialRing;
        if (counters.brk != old.brk) state.pending |= kSerialBreak;
        if (counters.frame != old.frame || counters.parity != old.parity ||
            counters.overrun != old.overrun || counters.bufOverrun != old.bufOverrun)
          state.pending |= kSerialError;
      }
      state.counters = counters;
      state.countersKnown = true;
    }
  }
  return state.pending & mask;
}

uint16_t SerialDevice::WaitEvent(const WakeEvent* stop, int timeoutMs,
                                 std::optional<uint64_t> ticket) {
  AbortWatch watch(*this, ticket);
  const auto deadline = DeadlineIn(timeoutMs);
  for (;;) {
    bool pollInput = false;
    bool periodic = false;
    {
      std::lock_guard lock(eventMutex_);
      const uint16_t mask = eventMask_;
      if (mask == 0) return 0;
      writeWake_.Reset();
      EventState& state = *events_;
      if (const uint16_t seen = Look(state); seen != 0) {
        state.pending &= static_cast<uint16_t>(~seen);
        return seen;
      }
      // Poll wakes for the first byte; more bytes behind unread ones, the lines, the counts and
      // the output draining have no readiness of their own and are looked at every kEventPollMs.
      pollInput = (mask & kInputEvents) != 0 && state.input == 0;
      periodic = ((mask & kInputEvents) != 0 && state.input > 0) ||
                 ((mask & kSerialTxEmpty) != 0 && state.draining) ||
                 ((mask & kLineEvents) != 0 && !state.noLines) ||
                 ((mask & kCounterEvents) != 0 && !state.noCounters);
    }
    pollfd fds[4] = {{fd_, static_cast<short>(pollInput ? POLLIN : 0), 0},
                     {writeWake_.Descriptor(), POLLIN, 0},
                     {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0},
                     {watch.Descriptor(), POLLIN, 0}};
    int timeout = watch.Limit(Remaining(deadline));
    if (periodic && (timeout < 0 || timeout > kEventPollMs)) timeout = kEventPollMs;
    const int ready = ::poll(fds, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    watch.Check(fds[3].revents);
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ThrowHangUp("poll");
    if ((fds[2].revents & POLLIN) != 0) return 0;
    if (ready == 0 && deadline && Clock::now() >= *deadline) return 0;
  }
}

}  // namespace tola
