/**
 * @brief The serial detection: walks a list of candidate ports, probes each for the adapter with
 * a set-baud frame and its acknowledgement, and raises the line rate of both sides to the highest
 * rate allowed once the adapter has answered.
 *
 * The probe, on the wire (adapter frame format):
 *   host    -> 7E A5 03 i c 7E A6           set-baud frame for baud index i (c = -(3 + i))
 *   adapter -> 7E A5 01 03 01 FB 7E A6      acknowledgement, at the rate the frame came in
 * After acknowledging, the adapter changes its own rate to index i; the host follows.
 *
 * Settings come from the registry key of the server, current user, read once at construction:
 * "DevicePort" and "PreviousPort" (strings), "AutoPortScan" (integer, non-zero true),
 * "FixedBaudRate" and "MaxBaudRate" (integers, one of the five rates). A value that is missing or
 * of another type takes its default. "PreviousPort" is written after every successful detection.
 *
 * With TOLA_DEBUG set, the search says on stderr which ports it tries and, once per port and
 * reason, why it passed one over (no such file, permission denied with the node's group, held by
 * another program, not a serial port, no answer at any rate, something that answers but not as
 * the adapter does), and where the adapter answered. A port named without a path is said with the
 * device path it was looked up as.
 */
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "links/SearchReport.h"
#include "platform/Thread.h"

namespace tola {

class TSerialPort;

/// What the detection reads from the registry.
struct TDetectionSettings {
  std::string DevicePort;    ///< probed first; "" none
  std::string PreviousPort;  ///< probed next; "" none
  bool AutoPortScan = true;  ///< the machine's ports follow
  bool AutoBaud = true;      ///< no "FixedBaudRate": search the rates from 115200 down
  uint8_t FixedBaudIndex = 0;
  uint8_t MaxBaudIndex = 4;  ///< the highest rate the link switches to

  bool operator==(const TDetectionSettings&) const = default;
};

/// The baud index of a rate in bit/s (9600 -> 0 .. 115200 -> 4); nullopt for any other rate.
std::optional<uint8_t> RateToBaudIndex(uint32_t rate);

/// The set-baud frame for `index`, its checksum filled in.
std::array<uint8_t, 7> SetBaudFrame(uint8_t index);

/// The acknowledgement of a set-baud frame: mtAck for type 0x03 with status 1.
inline constexpr std::array<uint8_t, 8> ackSetBaudRate = {0x7E, 0xA5, 0x01, 0x03,
                                                          0x01, 0xFB, 0x7E, 0xA6};

/**
 * Looks for ackSetBaudRate in what the port receives while a probe waits for it.
 *
 * Bytes are collected in a 1024-byte buffer; a read that does not fit in the space left is dropped
 * whole (with 1000 bytes stored a read of 30 is dropped, 24 bytes of space being left). The scan
 * position survives between reads, so a signature split across reads is found when its rest comes.
 * Arm and Disarm never interleave with an append: all three hold one lock.
 */
class TReplyMatcher {
 public:
  static constexpr int kBufferSize = 1024;
  enum : uint8_t { rsIdle = 0, rsWaiting = 1, rsSeen = 2 };

  /// Empties the buffer and starts waiting.
  void Arm();
  /// Stops waiting (rsIdle); what is stored stays until the next Arm.
  void Disarm();
  /// Appends and scans, only while waiting. A negative count counts as 0.
  void Append(const uint8_t* data, int count);
  /// Waits while the matcher is waiting, at most `limit` or until `cancelled` holds after Wake.
  /// @returns the state at the end.
  uint8_t WaitWhileWaiting(std::chrono::milliseconds limit, const std::function<bool()>& cancelled);
  /// Wakes WaitWhileWaiting so it looks at `cancelled` again.
  void Wake();

  uint8_t State() const;
  int FillLength() const;
  int ScanPosition() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint8_t state_ = rsIdle;
  std::array<uint8_t, kBufferSize> buffer_{};
  uint32_t fill_ = 0;
  uint32_t scan_ = 0;
};

class TDetectionThread {
 public:
  static constexpr uint32_t kOpenSettleMs = 50;    ///< after opening a candidate
  static constexpr uint32_t kFixedSettleMs = 50;   ///< after setting the fixed rate
  static constexpr uint32_t kRateSettleMs = 25;    ///< after each rate of the search
  static constexpr uint32_t kRepeatGapMs = 2;      ///< between the two frames of a ping
  static constexpr uint32_t kReplyWaitMs = 250;    ///< for the acknowledgement
  static constexpr uint32_t kStepLimitMs = 3000;   ///< a slower step ends the search
  static constexpr uint32_t kSwitchPauseMs = 10;   ///< before a switch frame
  static constexpr uint32_t kSwitchSettleMs = 20;  ///< after following the adapter's switch
  static constexpr char kPreviousPortValue[] = "PreviousPort";

  /// Reads the settings from the registry and builds the candidates; runs after Start.
  explicit TDetectionThread(TSerialPort& port);
  /// The same with settings given (tests, benchmarks); the registry is still written on success.
  TDetectionThread(TSerialPort& port, TDetectionSettings settings);
  /// Stops the thread when the owner has not.
  ~TDetectionThread();
  TDetectionThread(const TDetectionThread&) = delete;
  TDetectionThread& operator=(const TDetectionThread&) = delete;

  /// The registry values; defaults for what is missing or of another type. Never throws.
  static TDetectionSettings ReadSettings();
  /// DevicePort, PreviousPort (each unless empty or exactly "USB"), then, with AutoPortScan, the
  /// machine's COM ports; a port named twice (by names that lead to one device path) stands only
  /// at its first place.
  static std::vector<std::string> BuildCandidates(const TDetectionSettings& settings);

  void Start();
  /// Asks the thread to end; a probe under way is cut short at its next pause and fails.
  void Terminate();
  void WaitFor();

  /// The adapter answered on the port that is now open.
  bool IsFound() const;
  /// Every candidate of the current pass has been tried without success.
  bool PassFinished() const;
  /// Clears Found and starts a pass from the first candidate.
  void RestartScan();
  /// The port thread's reads, while a probe waits for an acknowledgement.
  void MatchReply(const uint8_t* data, int count) {
    if (count > 0) heard_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    matcher_.Append(data, count);
  }

  /// As read at construction.
  const TDetectionSettings& Settings() const { return settings_; }
  const std::vector<std::string>& Candidates() const { return candidates_; }
  int CandidateIndex() const;
  /// The port of the last successful detection (the registry's value until the first).
  std::string PreviousPort() const;
  const TReplyMatcher& Matcher() const { return matcher_; }

  /**
   * Probes one candidate: opens it, looks for the adapter (VerifyAdapter) and, with AutoBaud,
   * raises the rate to MaxBaudIndex. On the thread, or on a test's thread without Start.
   * @returns true when the adapter answered; the port is then open. On false it is closed.
   */
  bool ProbePort(const std::string& name);

 private:
  void Execute(Thread& self);
  bool VerifyAdapter();
  bool Ping(uint8_t index);
  bool SwitchBaud(uint8_t index);
  bool SendFrame(uint8_t* frame, int count);
  void SavePreviousPort(const std::string& port);
  bool Pause(uint32_t ms);
  bool Cancelled() const { return thread_.Terminated(); }
  /// Why the probe of `name` found no adapter, the port being open (`opened`) or not, and
  /// whether any byte came from it since `heard`.
  std::string Refusal(const std::string& name, bool opened, uint64_t heard) const;

  TSerialPort& port_;
  const TDetectionSettings settings_;
  std::vector<std::string> candidates_;
  TReplyMatcher matcher_;
  TSearchReport report_{"Serial"};
  std::atomic<uint64_t> heard_{0};  // bytes read from the port being probed, ever

  mutable std::mutex scanMutex_;
  std::string previousPort_;  // under scanMutex_
  std::condition_variable scanChanged_;
  bool found_ = false;      // under scanMutex_
  int candidateIndex_ = 0;  // under scanMutex_
  uint64_t restarts_ = 0;   // under scanMutex_: a probe's outcome counts only in its own pass

  Thread thread_;
};

}  // namespace tola
