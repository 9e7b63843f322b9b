#include "links/SerialConduit.h"

#include <algorithm>
#include <string>

#include "platform/Tick.h"

namespace tola {
namespace {

constexpr uint32_t kStartPauseMs = 5;
// How far writes may run ahead of the line.
constexpr double kLineLeadMs = 10;
// A write that must wait for the line waits until this much of it is free, so a full line is fed
// in batches of a few frames, one wake-up and one write each, rather than a few bytes at each turn.
constexpr double kLineBatchMs = kLineLeadMs / 2;

}  // namespace

TSerialConduit::TSerialConduit() {
  Start(std::nullopt);
}

TSerialConduit::TSerialConduit(const TDetectionSettings& settings) {
  Start(settings);
}

void TSerialConduit::Start(std::optional<TDetectionSettings> settings) {
  port_ = std::make_unique<TSerialPort>();
  port_->SetOnReceive([this](const uint8_t* data, int count) { RelayReceive(data, count); });
  port_->OnFaultClosed = [this] {
    WakeWriter();
    ReportClosed();
  };
  port_->Start();
  detection_ = settings ? std::make_unique<TDetectionThread>(*port_, std::move(*settings))
                        : std::make_unique<TDetectionThread>(*port_);
  matcher_.store(detection_.get());
  detection_->Start();
  SleepMs(kStartPauseMs);
}

TSerialConduit::~TSerialConduit() {
  if (detection_) {
    detection_->Terminate();
    // A probe stuck writing to a port that does not drain ends at once, not after the stall limit.
    port_->SetOpen(false);
    detection_->WaitFor();
  }
  // After this no read reaches the matcher, so the detection can go before the port thread.
  port_->SetOnReceive(nullptr);
  matcher_.store(nullptr);
  detection_.reset();
  port_->Terminate();
  port_->WaitFor();
  port_.reset();
}

void TSerialConduit::RelayReceive(const uint8_t* data, int count) {
  onReceive_.Deliver(data, count);
  if (TDetectionThread* detection = matcher_.load()) detection->MatchReply(data, count);
}

bool TSerialConduit::Open(const std::string& /*param1*/, const std::string& /*param2*/) {
  if (detection_->IsFound()) return port_->IsOpen();
  // While a pass is under way it is left alone.
  if (detection_->PassFinished()) detection_->RestartScan();
  return false;
}

void TSerialConduit::Close() {
  onReceive_.Set(nullptr);
  port_->SetOpen(false);
  WakeWriter();
  detection_->RestartScan();
}

void TSerialConduit::WakeWriter() {
  { std::lock_guard lock(lineMutex_); }  // a writer between its look and its wait is not missed
  lineFree_.notify_all();
}

bool TSerialConduit::IsOpen() {
  // The detection probes candidates through the same port: an open port is the link's only once
  // the adapter has answered on it.
  return detection_->IsFound() && port_->IsOpen();
}

void TSerialConduit::SetOnReceive(TRxDataEvent onReceive) {
  onReceive_.Set(std::move(onReceive));
}

int TSerialConduit::Write(const uint8_t* data, int count) {
  if (count <= 0) return 0;
  // The device driver takes kilobytes at once (a pseudo-terminal about 17), which then wait there
  // out of the server's sight, seconds at 115200 bit/s: frames queued later (a broadcast's timed
  // packets) would leave long after they were sent. So writes keep at most kLineLeadMs ahead of
  // what the line has moved (10 bits a byte), and the rest waits in the transmit queue.
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::duration<double, std::milli>;
  const double bytesPerMs = BaudIndexToBitsPerSecond(port_->BaudIndex()) / 10000.0;
  const int batch = std::clamp(static_cast<int>(kLineBatchMs * bytesPerMs), 1, count);
  // The lead at which `batch` bytes fit; a run that fits goes at once.
  const Ms fitsAt(kLineLeadMs - batch / bytesPerMs);
  if (lineFreeAt_ - Clock::now() > fitsAt) {
    std::unique_lock lock(lineMutex_);
    lineFree_.wait_until(lock, lineFreeAt_ - std::chrono::duration_cast<Clock::duration>(fitsAt),
                         [this] { return !port_->IsOpen(); });
  }
  const Ms ahead = std::max(Ms(lineFreeAt_ - Clock::now()), Ms(0));
  const int room = static_cast<int>((kLineLeadMs - ahead.count()) * bytesPerMs);
  const int written = port_->WritePort(data, std::clamp(room, 1, count));
  if (written > 0) {
    lineFreeAt_ = std::max(lineFreeAt_, Clock::now()) +
                  std::chrono::duration_cast<Clock::duration>(Ms(written / bytesPerMs));
  }
  return written;
}

std::string TSerialConduit::GetPortName() {
  return kPortName;
}

std::string TSerialConduit::GetPortInfo() {
  return IsOpen() ? port_->PortInfo() : std::string();
}

}  // namespace tola
