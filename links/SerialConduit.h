/**
 * @brief The serial link: reaches the adapter through a serial port that its detection thread
 * finds by itself (candidate ports, probe, rate switch).
 *
 * Open only reports what the detection has achieved: true once the adapter has answered and the
 * port is open. Every block the port thread reads goes to the receive closure and to the
 * detection's reply matcher, in that order, on the port thread.
 *
 * Threads: Open, Close, SetOnReceive on the manager thread; Write on the transmit thread; IsOpen,
 * GetPortName, GetPortInfo on any thread. Once SetOnReceive(null) or Close returns, no call of the
 * previous receive closure is in flight.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "links/DetectionThread.h"
#include "links/Serialport.h"
#include "wire/Conduit.h"

namespace tola {

class TSerialConduit : public TConduit {
 public:
  /// The short name the main window shows for this link.
  static constexpr char kPortName[] = "Serial Device";

  /// Starts the port thread, then the detection (settings read from the registry).
  TSerialConduit();
  /// The same with the detection's settings given instead of read (tests, benchmarks).
  explicit TSerialConduit(const TDetectionSettings& settings);
  /// Stops the detection, then the port thread, which closes the port.
  ~TSerialConduit() override;

  /// Both texts are ignored. @returns true when the adapter was found and the port is open; a
  /// finished pass without success is restarted from its first candidate.
  bool Open(const std::string& param1, const std::string& param2) override;
  /// Stops delivery, closes the port and restarts the scan from the first candidate.
  void Close() override;
  /// True while the adapter is found and its port open; a port open for a probe is not the link's.
  bool IsOpen() override;
  void SetOnReceive(TRxDataEvent onReceive) override;
  /// @returns the count written; 0 on failure.
  int Write(const uint8_t* data, int count) override;
  /// "Serial Device".
  std::string GetPortName() override;
  /// While open, the port and its rate ("/dev/ttyUSB0 : 115200"); else "".
  std::string GetPortInfo() override;

  TSerialPort& Port() { return *port_; }
  TDetectionThread& Detection() { return *detection_; }

 private:
  void Start(std::optional<TDetectionSettings> settings);
  void RelayReceive(const uint8_t* data, int count);
  /// Ends a write's wait for the line: the port closed.
  void WakeWriter();

  TRxDataSlot onReceive_;
  std::atomic<TDetectionThread*> matcher_{nullptr};
  std::unique_ptr<TSerialPort> port_;
  std::unique_ptr<TDetectionThread> detection_;
  /// When the line will have moved everything written so far (the transmit thread's only).
  std::chrono::steady_clock::time_point lineFreeAt_{};
  /// A write waits here for the line to move, or for the port to close.
  std::mutex lineMutex_;
  std::condition_variable lineFree_;
};

}  // namespace tola
