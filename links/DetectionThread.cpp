#include "links/DetectionThread.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "links/Enumcom.h"
#include "links/Serialport.h"
#include "platform/DeviceNode.h"
#include "platform/Registry.h"
#include "platform/SerialPortName.h"
#include "platform/SysfsRoot.h"
#include "platform/Tick.h"
#include "wire/RegistryKey.h"

namespace tola {
namespace {

constexpr char kUsbPort[] = "USB";  // a "port" value naming the USB link, not a serial port

// A port as the search's lines name it: a name that is no path says where it was looked up
// ("ttyS3 (looked up as /dev/ttyS3)"), so a user who typed it knows what was opened.
std::string PortLabel(const std::string& name) {
  const std::string path = SerialDevicePath(name);
  return path == name ? name : name + " (looked up as " + path + ")";
}

}  // namespace

std::optional<uint8_t> RateToBaudIndex(uint32_t rate) {
  static constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
  for (uint8_t index = 0; index < std::size(kRates); ++index) {
    if (kRates[index] == rate) return index;
  }
  return std::nullopt;
}

std::array<uint8_t, 7> SetBaudFrame(uint8_t index) {
  const uint8_t checksum = static_cast<uint8_t>(-(0x03 + index));
  return {0x7E, 0xA5, 0x03, index, checksum, 0x7E, 0xA6};
}

// --- Reply matcher -----------------------------------------------------------------------------

void TReplyMatcher::Arm() {
  std::lock_guard lock(mutex_);
  fill_ = 0;
  scan_ = 0;
  state_ = rsWaiting;
}

void TReplyMatcher::Disarm() {
  {
    std::lock_guard lock(mutex_);
    state_ = rsIdle;
  }
  changed_.notify_all();
}

void TReplyMatcher::Append(const uint8_t* data, int count) {
  std::unique_lock lock(mutex_);
  if (state_ != rsWaiting) return;
  const uint32_t size = static_cast<uint32_t>(std::max(count, 0));
  if (size < kBufferSize - fill_) {
    if (size > 0) std::memcpy(buffer_.data() + fill_, data, size);
    fill_ += size;
  }
  // The scan runs over what is stored even when this read was dropped.
  while (scan_ < fill_ && fill_ - scan_ >= ackSetBaudRate.size()) {
    if (buffer_[scan_] == 0x7E &&
        std::equal(ackSetBaudRate.begin(), ackSetBaudRate.end(), buffer_.begin() + scan_)) {
      state_ = rsSeen;
      lock.unlock();
      changed_.notify_all();
      return;
    }
    ++scan_;
  }
}

uint8_t TReplyMatcher::WaitWhileWaiting(std::chrono::milliseconds limit,
                                        const std::function<bool()>& cancelled) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return state_ != rsWaiting || cancelled(); });
  return state_;
}

void TReplyMatcher::Wake() {
  { std::lock_guard lock(mutex_); }  // a waiter between its check and its sleep is not missed
  changed_.notify_all();
}

uint8_t TReplyMatcher::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int TReplyMatcher::FillLength() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(fill_);
}

int TReplyMatcher::ScanPosition() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(scan_);
}

// --- Settings and candidates -------------------------------------------------------------------

TDetectionSettings TDetectionThread::ReadSettings() {
  TDetectionSettings settings;
  try {
    const TRegistryKey key(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
    settings.DevicePort = key.ReadString("DevicePort").value_or("");
    settings.PreviousPort = key.ReadString(kPreviousPortValue).value_or("");
    settings.AutoPortScan = key.ReadBool("AutoPortScan").value_or(true);
    if (const std::optional<uint32_t> fixed = key.ReadInteger("FixedBaudRate")) {
      settings.AutoBaud = false;
      settings.FixedBaudIndex = RateToBaudIndex(*fixed).value_or(0);
    }
    if (const std::optional<uint32_t> highest = key.ReadInteger("MaxBaudRate")) {
      settings.MaxBaudIndex = RateToBaudIndex(*highest).value_or(4);
    }
  } catch (...) {
    // Any failure reading the key gives the defaults, silently.
    settings = TDetectionSettings{};
  }
  return settings;
}

std::vector<std::string> TDetectionThread::BuildCandidates(const TDetectionSettings& settings) {
  std::vector<std::string> listed;
  if (settings.AutoPortScan) GetComPortList(&listed);
  std::vector<std::string> named;
  // The comparison with "USB" is exact: "usb" would be a port name like any other.
  for (const std::string* port : {&settings.DevicePort, &settings.PreviousPort}) {
    if (!port->empty() && *port != kUsbPort) named.push_back(*port);
  }
  // A port that stands in the list twice (the previous port is usually among the listed ones too)
  // is probed once, at its first place: a second probe of a port that did not answer only
  // lengthens the pass. Names are compared by the device they lead to.
  std::vector<std::string> candidates;
  std::set<std::string> devices;
  for (const std::vector<std::string>* ports : {&named, &listed}) {
    for (const std::string& port : *ports) {
      if (devices.insert(SerialDevicePath(port)).second) candidates.push_back(port);
    }
  }
  return candidates;
}

// --- Thread ------------------------------------------------------------------------------------

TDetectionThread::TDetectionThread(TSerialPort& port) : TDetectionThread(port, ReadSettings()) {}

TDetectionThread::TDetectionThread(TSerialPort& port, TDetectionSettings settings)
    : port_(port),
      settings_(std::move(settings)),
      candidates_(BuildCandidates(settings_)),
      previousPort_(settings_.PreviousPort),
      thread_("tola-detect", [this](Thread& self) { Execute(self); }) {}

TDetectionThread::~TDetectionThread() {
  Terminate();
  WaitFor();
}

void TDetectionThread::Start() {
  thread_.Start();
}

void TDetectionThread::Terminate() {
  thread_.Terminate();
  { std::lock_guard lock(scanMutex_); }
  scanChanged_.notify_all();
  matcher_.Wake();
}

void TDetectionThread::WaitFor() {
  thread_.WaitFor();
}

bool TDetectionThread::IsFound() const {
  std::lock_guard lock(scanMutex_);
  return found_;
}

bool TDetectionThread::PassFinished() const {
  std::lock_guard lock(scanMutex_);
  return !found_ && candidateIndex_ >= static_cast<int>(candidates_.size());
}

int TDetectionThread::CandidateIndex() const {
  std::lock_guard lock(scanMutex_);
  return candidateIndex_;
}

void TDetectionThread::RestartScan() {
  {
    std::lock_guard lock(scanMutex_);
    found_ = false;
    candidateIndex_ = 0;
    ++restarts_;
  }
  // With no candidate there is nothing to probe: the manager's search, which restarts a finished
  // pass every turn, need not wake the thread.
  if (!candidates_.empty()) scanChanged_.notify_all();
}

void TDetectionThread::Execute(Thread& self) {
  {
    std::lock_guard lock(scanMutex_);
    candidateIndex_ = 0;
  }
  const int count = static_cast<int>(candidates_.size());
  if (candidates_.empty()) {
    report_.Say("no serial port to try: none is listed under " + SysfsRoot() +
                "/class/tty or in TOLA_EXTRA_PORTS" +
                (settings_.AutoPortScan ? "" : " (AutoPortScan is off)") +
                ", and no DevicePort or PreviousPort is set");
  } else {
    std::string ports;
    for (const std::string& port : candidates_) {
      ports += (ports.empty() ? "" : ", ") + PortLabel(port);
    }
    report_.Say("ports to try: " + ports);
  }
  while (!self.Terminated()) {
    int index = 0;
    uint64_t pass = 0;
    {
      // Found, or a pass done: nothing to do until the link restarts the scan.
      std::unique_lock lock(scanMutex_);
      scanChanged_.wait(lock,
                        [&] { return self.Terminated() || (!found_ && candidateIndex_ < count); });
      if (self.Terminated()) break;
      index = candidateIndex_;
      pass = restarts_;
    }
    const bool answered = ProbePort(candidates_[static_cast<size_t>(index)]);
    if (answered) SavePreviousPort(port_.PortName());
    std::lock_guard lock(scanMutex_);
    if (pass != restarts_) continue;  // restarted meanwhile: start again from its first candidate
    if (answered) {
      found_ = true;
    } else {
      candidateIndex_ = index + 1;
    }
  }
  candidates_.clear();
}

bool TDetectionThread::Pause(uint32_t ms) {
  return thread_.SleepFor(ms);
}

bool TDetectionThread::ProbePort(const std::string& name) {
  port_.SetOpen(false);
  port_.SetBaudIndex(settings_.AutoBaud ? settings_.MaxBaudIndex : settings_.FixedBaudIndex);
  port_.SetPortName(name);
  const uint64_t heard = heard_.load();
  port_.SetOpen(true);
  const bool opened = port_.IsOpen();
  const bool answered = Pause(kOpenSettleMs) && port_.IsOpen() && VerifyAdapter();
  if (!answered) {
    if (!Cancelled()) report_.PassedOver(PortLabel(name), Refusal(name, opened, heard));
    port_.SetOpen(false);
    return false;
  }
  if (settings_.AutoBaud && port_.BaudIndex() < settings_.MaxBaudIndex) {
    // Rates at or below the current one are tried too when no higher one is acknowledged.
    for (int index = settings_.MaxBaudIndex; index >= 0 && !Cancelled(); --index) {
      if (SwitchBaud(static_cast<uint8_t>(index))) break;
    }
    // An acknowledgement names no rate: one that came too late for its own switch (a loaded
    // machine) is missed, or taken for the next one's, and the adapter may be at a rate the port
    // never followed. It is taken only if it answers at the port's rate; otherwise the scan goes
    // on, and a later pass finds it at whatever rate it is.
    if (!Cancelled() && !Ping(port_.BaudIndex())) {
      report_.PassedOver(PortLabel(name),
                         "the adapter answered, but not at the rate it was switched to");
      port_.SetOpen(false);
      return false;
    }
  }
  report_.Say("the adapter answered on " + PortLabel(name) + " at " +
              BaudIndexToText(port_.BaudIndex()) + " bit/s");
  report_.Forget();
  return true;
}

std::string TDetectionThread::Refusal(const std::string& name, bool opened, uint64_t heard) const {
  if (!opened) {
    const int error = port_.LastOpenError();
    return error > 0 ? OpenFailureText(SerialDevicePath(name), error) : "could not be opened";
  }
  if (heard_.load() != heard)
    return "not an adapter: it sends bytes but never acknowledges the probe";
  if (!settings_.AutoBaud) {
    return "no answer at " + BaudIndexToText(settings_.FixedBaudIndex) + " bit/s (the fixed rate)";
  }
  return "no answer at any rate (115200 down to 9600 bit/s)";
}

bool TDetectionThread::VerifyAdapter() {
  if (!settings_.AutoBaud) {
    port_.SetBaudIndex(settings_.FixedBaudIndex);
    return Pause(kFixedSettleMs) && Ping(settings_.FixedBaudIndex);
  }
  // Always from 115200 down: MaxBaudIndex only bounds the switch after the adapter answered.
  for (int index = 4; index >= 0; --index) {
    const uint32_t start = GetTickCount();
    port_.SetBaudIndex(static_cast<uint8_t>(index));
    if (!Pause(kRateSettleMs)) return false;
    if (Ping(static_cast<uint8_t>(index))) return true;
    if (TicksSince(start) > kStepLimitMs) return false;
  }
  return false;
}

bool TDetectionThread::Ping(uint8_t index) {
  const uint32_t start = GetTickCount();
  std::array<uint8_t, 7> frame = SetBaudFrame(index);
  matcher_.Arm();
  SendFrame(frame.data(), static_cast<int>(frame.size()));
  if (TicksSince(start) < kStepLimitMs) {
    if (!Pause(kRepeatGapMs)) return false;
    SendFrame(frame.data(), static_cast<int>(frame.size()));
    matcher_.WaitWhileWaiting(std::chrono::milliseconds(kReplyWaitMs),
                              [this] { return Cancelled(); });
  }
  return matcher_.State() == TReplyMatcher::rsSeen;
}

bool TDetectionThread::SwitchBaud(uint8_t index) {
  if (!Pause(kSwitchPauseMs)) return false;
  std::array<uint8_t, 7> frame = SetBaudFrame(index);
  matcher_.Arm();
  SendFrame(frame.data(), static_cast<int>(frame.size()));
  const bool acknowledged =
      matcher_.WaitWhileWaiting(std::chrono::milliseconds(kReplyWaitMs),
                                [this] { return Cancelled(); }) == TReplyMatcher::rsSeen;
  if (acknowledged) {
    // The adapter answered at the old rate and has changed since: follow it.
    port_.SetBaudIndex(index);
    Pause(kSwitchSettleMs);
  }
  matcher_.Disarm();
  return acknowledged;
}

bool TDetectionThread::SendFrame(uint8_t* frame, int count) {
  if (count <= 5) return false;
  uint8_t sum = 0;
  for (int i = 2; i <= count - 4; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame[count - 3] = static_cast<uint8_t>(-sum);
  return port_.WritePort(frame, count) == count;
}

void TDetectionThread::SavePreviousPort(const std::string& port) {
  {
    std::lock_guard lock(scanMutex_);
    previousPort_ = port;
  }
  if (port.empty()) return;
  TRegistryKey key(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
  key.WriteString(kPreviousPortValue, port);  // a failed write is ignored
}

std::string TDetectionThread::PreviousPort() const {
  std::lock_guard lock(scanMutex_);
  return previousPort_;
}

}  // namespace tola
