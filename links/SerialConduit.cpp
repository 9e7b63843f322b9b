#include "links/SerialConduit.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/Tick.h"

namespace tola {
namespace {

constexpr uint32_t kStartPauseMs = 5;
// How far writes may run ahead of the line.
constexpr double kLineLeadMs = 10;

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
  port_->OnFaultClosed = [this] { ReportClosed(); };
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
  detection_->RestartScan();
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
  // The device driver takes kilobytes at once (a pseudo-terminal about 17), which then wait there
  // out of the server's sight, seconds at 115200 bit/s: frames queued later (a broadcast's timed
  // packets) would leave long after they were sent. So writes keep at most kLineLeadMs ahead of
  // what the line has moved (10 bits a byte), and the rest waits in the transmit queue.
  const std::string rateText = BaudIndexToText(port_->BaudIndex());
  int rate = 9600;
  std::from_chars(rateText.data(), rateText.data() + rateText.size(), rate);
  const double bytesPerMs = rate / 10000.0;
  using Clock = std::chrono::steady_clock;
  auto ahead = [this] {
    return std::chrono::duration<double, std::milli>(lineFreeAt_ - Clock::now()).count();
  };
  while (ahead() > kLineLeadMs && port_->IsOpen()) SleepMs(1);
  const int room = static_cast<int>((kLineLeadMs - std::max(ahead(), 0.0)) * bytesPerMs);
  const int written = port_->WritePort(data, std::clamp(room, 1, count));
  if (written > 0) {
    lineFreeAt_ = std::max(lineFreeAt_, Clock::now()) +
                  std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double, std::milli>(written / bytesPerMs));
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
