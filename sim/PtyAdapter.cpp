#include "sim/PtyAdapter.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
      thread_([this](Thread& self) { Serve(self); }) {
  if (!wake_.Valid()) ThrowSystemError("eventfd");
  slave_ = OpenRawSlave(slavePath_);
  if (!SetTerminalRate(slave_.Get(), baudRate)) {
    if (baudRate <= 0) errno = EINVAL;
    ThrowSystemError("line rate " + std::to_string(baudRate));
  }
  adapter_->SetOnBaudChange([this](uint8_t index) {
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

void PtyAdapter::Wake() {
  const uint64_t one = 1;
  // A full counter (never in practice) still wakes the poll, so the result does not matter.
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

void PtyAdapter::Serve(Thread& self) {
  while (!self.Terminated()) {
    bool pending = false;
    {
      std::lock_guard lock(outMutex_);
      pending = !out_.empty();
    }
    pollfd fds[2] = {
        {master_.Get(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
        {wake_.Get(), POLLIN, 0},
    };
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) self.SleepFor(10);
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wake_.Get(), &count, sizeof count);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      ReadFromHost();
    } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      // Cannot happen while slave_ is open; should it anyway, do not spin on it.
      self.SleepFor(10);
    }
    WriteToHost();
  }
}

void PtyAdapter::ReadFromHost() {
  uint8_t buffer[kReadChunk];
  const ssize_t count = read(master_.Get(), buffer, sizeof buffer);
  if (count <= 0) return;
  // The host sets its rate before it writes, so the rate now is the one its bytes came at.
  if (ReadTerminalRates(master_.Get()).output != baudRate_.load()) {
    ignoredBytes_ += static_cast<uint64_t>(count);
    return;
  }
  adapter_->FromHost(buffer, static_cast<int>(count));
}

void PtyAdapter::WriteToHost() {
  std::lock_guard lock(outMutex_);
  size_t done = 0;
  while (done < out_.size()) {
    const ssize_t count = write(master_.Get(), out_.data() + done, out_.size() - done);
    if (count <= 0) break;  // the terminal is full (EAGAIN): poll for room
    done += static_cast<size_t>(count);
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace tola::sim
