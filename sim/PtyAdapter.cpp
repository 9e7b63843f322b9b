#include "sim/PtyAdapter.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "platform/SystemError.h"
#include "sim/PtyRate.h"

namespace tola::sim {

namespace {

constexpr int kReadChunk = 4096;
// The rates of the baud indexes of mtSetBaudRate.
constexpr int32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};

UniqueFd OpenMaster() {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid()) ThrowSystemError("posix_openpt");
  if (grantpt(master.Get()) != 0) ThrowSystemError("grantpt");
  if (unlockpt(master.Get()) != 0) ThrowSystemError("unlockpt");
  const int flags = fcntl(master.Get(), F_GETFL);
  if (flags < 0 || fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ThrowSystemError("fcntl pty master");
  }
  return master;
}

std::string SlaveName(int master) {
  char name[128];
  const int error = ptsname_r(master, name, sizeof name);
  if (error != 0) {
    errno = error;
    ThrowSystemError("ptsname_r");
  }
  return name;
}

UniqueFd OpenRawSlave(const std::string& path) {
  UniqueFd slave(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.Valid()) ThrowSystemError("open " + path);
  termios settings{};
  if (tcgetattr(slave.Get(), &settings) != 0) ThrowSystemError("tcgetattr " + path);
  cfmakeraw(&settings);
  if (tcsetattr(slave.Get(), TCSANOW, &settings) != 0) ThrowSystemError("tcsetattr " + path);
  return slave;
}

}  // namespace

PtyAdapter::PtyAdapter(std::shared_ptr<SimAdapter> adapter, int32_t baudRate)
    : adapter_(adapter ? std::move(adapter) : std::make_shared<SimAdapter>()),
      master_(OpenMaster()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      slavePath_(SlaveName(master_.Get())),
      baudRate_(baudRate),
      thread_("sim-pty", [this](Thread& self) { Serve(self); }) {
  if (!wake_.Valid()) ThrowSystemError("eventfd");
  slave_ = OpenRawSlave(slavePath_);
  if (!SetTerminalRate(slave_.Get(), baudRate)) {
    if (baudRate <= 0) errno = EINVAL;
    ThrowSystemError("line rate " + std::to_string(baudRate));
  }
  adapter_->SetOnBaudChange([this](uint8_t index) {
    // Called from ReadFromHost on the serving thread: the acknowledgement, already queued, goes to
    // the host only once this returns, so a delay here holds it back and the change with it.
    if (const uint32_t delay = rateChangeDelayMs_.load();
        delay > 0 && baudRate_.load() != kBaudRates[index]) {
      thread_.SleepFor(delay);
    }
    if (baudRate_.exchange(kBaudRates[index]) == kBaudRates[index]) return;
    std::lock_guard lock(rateMutex_);
    if (onRateChange_) onRateChange_(kBaudRates[index]);
  });
  outputToken_ = adapter_->AttachOutput(
      [this](const uint8_t* bytes, int count) { FromAdapter(bytes, count); });
  thread_.Start();
}

PtyAdapter::~PtyAdapter() {
  adapter_->DetachOutput(outputToken_);
  adapter_->SetOnBaudChange(nullptr);
  thread_.Terminate();
  Wake();
  thread_.WaitFor();
}

void PtyAdapter::SetOnRateChange(std::function<void(int32_t rate)> onRateChange) {
  std::lock_guard lock(rateMutex_);
  onRateChange_ = std::move(onRateChange);
}

uint64_t PtyAdapter::Overruns() const {
  std::lock_guard lock(outMutex_);
  return overruns_;
}

// Runs under the adapter's lock, with one whole frame (or one InjectBytes block).
void PtyAdapter::FromAdapter(const uint8_t* bytes, int count) {
  if (ReadTerminalRates(master_.Get()).input != baudRate_.load()) {
    lostBytes_ += static_cast<uint64_t>(count);
    return;
  }
  bool wasEmpty = false;
  {
    std::lock_guard lock(outMutex_);
    if (out_.size() + static_cast<size_t>(count) > kMaxPending) {
      ++overruns_;
      return;
    }
    wasEmpty = out_.empty();
    out_.insert(out_.end(), bytes, bytes + count);
  }
  // The thread polls for writability only while bytes wait, so it must hear of the first ones.
  if (wasEmpty) Wake();
}

void PtyAdapter::SetReading(bool reading) {
  reading_.store(reading);
  Wake();
}

void PtyAdapter::SetRateChangeDelay(std::chrono::milliseconds delay) {
  rateChangeDelayMs_.store(static_cast<uint32_t>(std::max<int64_t>(delay.count(), 0)));
}

void PtyAdapter::Wake() {
  const uint64_t one = 1;
  // A full counter (never in practice) still wakes the poll, so the result does not matter.
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

void PtyAdapter::HoldToLineRate(bool hold) {
  {
    // Once this returns, no byte moves by the plan made before it.
    std::lock_guard lock(holdMutex_);
    holdLineRate_.store(hold);
  }
  Wake();
}

int PtyAdapter::LineBudget::Available(int32_t rate, bool backlog) {
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
  last_ = now;
  // Behind a backlog, at most a second of the line is made up.
  const double limit = backlog ? std::max(kFifoBytes, rate / 10.0) : kFifoBytes;
  credit_ = std::min(limit, credit_ + ms * rate / 10000.0);
  // Never negative: a caller waits on 0 only.
  return std::max(0, static_cast<int>(std::floor(credit_)));
}

int PtyAdapter::LineBudget::WaitMs(int32_t rate) const {
  const double missing = 1.0 - credit_;
  return std::max(1, static_cast<int>(std::ceil(missing * 10000.0 / std::max(rate, 1))));
}

void PtyAdapter::Serve(Thread& self) {
  while (!self.Terminated()) {
    bool pending = false;
    {
      std::lock_guard lock(outMutex_);
      pending = !out_.empty();
    }
    // A wedged adapter reads nothing at all; otherwise at most what the line carries.
    int readable = reading_.load() ? kReadChunk : 0;
    size_t writable = kMaxPending;
    int timeout = -1;
    // The turn's plan: bytes moved by one made before the hold began would pass unchecked, or be
    // charged to a budget that never had them and leave the poll without a time-out.
    const bool held = holdLineRate_.load();
    if (held) {
      const int32_t rate = baudRate_.load();
      if (readable > 0) {
        readable = fromHost_.Available(rate, hostBacklog_);
        if (readable == 0) timeout = fromHost_.WaitMs(rate);
      }
      writable = static_cast<size_t>(toHost_.Available(rate));
      if (pending && writable == 0) {
        const int wait = toHost_.WaitMs(rate);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    const short events =
        static_cast<short>((readable > 0 ? POLLIN : 0) | (pending && writable > 0 ? POLLOUT : 0));
    pollfd fds[2] = {
        {master_.Get(), events, 0},
        {wake_.Get(), POLLIN, 0},
    };
    if (poll(fds, 2, timeout) < 0) {
      if (errno != EINTR) self.SleepFor(10);
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wake_.Get(), &count, sizeof count);
    }
    std::lock_guard lock(holdMutex_);
    if (holdLineRate_.load() != held) continue;  // switched meanwhile: plan again
    if ((fds[0].revents & POLLIN) != 0) {
      const int read = ReadFromHost(readable, held);
      hostBacklog_ = read > 0 && read == std::min(readable, kReadChunk);
    } else {
      if (readable > 0) hostBacklog_ = false;  // nothing waits: the line is idle
      // Cannot happen while slave_ is open; should it anyway, do not spin on it.
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) self.SleepFor(10);
    }
    if (writable > 0) WriteToHost(writable, held);
  }
}

int PtyAdapter::ReadFromHost(int most, bool held) {
  uint8_t buffer[kReadChunk];
  const ssize_t count =
      read(master_.Get(), buffer, std::min(sizeof buffer, static_cast<size_t>(most)));
  if (count <= 0) return 0;
  if (held) fromHost_.Spend(static_cast<int>(count));
  // The host sets its rate before it writes, so the rate now is the one its bytes came at.
  if (ReadTerminalRates(master_.Get()).output != baudRate_.load()) {
    ignoredBytes_ += static_cast<uint64_t>(count);
    return static_cast<int>(count);
  }
  adapter_->FromHost(buffer, static_cast<int>(count));
  return static_cast<int>(count);
}

void PtyAdapter::WriteToHost(size_t most, bool held) {
  std::lock_guard lock(outMutex_);
  const size_t limit = std::min(out_.size(), most);
  size_t done = 0;
  while (done < limit) {
    const ssize_t count = write(master_.Get(), out_.data() + done, limit - done);
    if (count <= 0) break;  // the terminal is full (EAGAIN): poll for room
    done += static_cast<size_t>(count);
  }
  if (held) toHost_.Spend(static_cast<int>(done));
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace tola::sim
