/**
 * @brief Serves a simulated adapter on a pseudo-terminal, where the host finds it as a serial port.
 *
 * The host opens SlavePath() as it opens a serial device. The slave starts in raw mode, so the line
 * discipline never echoes the adapter's bytes back to it or alters them. The adapter keeps a slave
 * descriptor of its own open for its whole life: the host may close and reopen the port at will
 * (a serial link does at every rate change) without the master ever seeing a hang-up.
 *
 * The line rate works as on a real serial line. The adapter listens at its own rate (the starting
 * rate, then the one each acknowledged mtSetBaudRate selects, changed after the acknowledgement
 * went out); the host's rate is the one it set on the terminal, read from the master side. Bytes
 * the host sends at another rate are ignored, and what the adapter sends while the host listens
 * at another rate is lost: a UART makes only noise of either. The terminal starts at the adapter's
 * rate, so a host that sets no rate talks at the adapter's.
 *
 * A pty moves bytes as fast as both ends go, which hides what a serial line's rate does to a host
 * that sends much. Held to its line rate (HoldToLineRate), the adapter takes the host's bytes and
 * gives its own no faster than a UART at its rate moves them (10 bits a byte, with a 16-byte
 * FIFO); the host's surplus waits in the terminal, as on a real line.
 *
 * Limits: bytes the adapter sends while the host has the port closed wait in the terminal's buffer
 * for the next opener; at most kMaxPending bytes wait for the host to read, and frames beyond that
 * are dropped whole (an overrun).
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "sim/SimAdapter.h"
#include "sim/UniqueFd.h"

namespace tola::sim {

class PtyAdapter {
 public:
  static constexpr size_t kMaxPending = 256 * 1024;
  static constexpr int32_t kDefaultBaudRate = 115200;

  /**
   * Creates the terminal and starts serving `adapter` (a new one when null) on it.
   * @param[in] baudRate the adapter's starting rate in bit/s, also given to the terminal
   * @throws tola::SystemError when the terminal cannot be created or refuses the rate.
   */
  explicit PtyAdapter(std::shared_ptr<SimAdapter> adapter = nullptr,
                      int32_t baudRate = kDefaultBaudRate);
  /// Stops the thread and closes both sides; a host that still has the slave open sees a hang-up.
  ~PtyAdapter();
  PtyAdapter(const PtyAdapter&) = delete;
  PtyAdapter& operator=(const PtyAdapter&) = delete;

  /// The slave's path, such as /dev/pts/3.
  const std::string& SlavePath() const { return slavePath_; }
  SimAdapter& Adapter() { return *adapter_; }
  std::shared_ptr<SimAdapter> SharedAdapter() const { return adapter_; }
  /// Frames dropped because the host fell kMaxPending bytes behind.
  uint64_t Overruns() const;
  /// The rate the adapter listens and sends at now, in bit/s.
  int32_t BaudRate() const { return baudRate_.load(); }
  /// Called with the new rate each time the adapter changes to another rate, under the adapter's
  /// lock (it must not call back into the adapter). Set before the host starts talking.
  void SetOnRateChange(std::function<void(int32_t rate)> onRateChange);
  /// Bytes from the host ignored because they came at another rate.
  uint64_t IgnoredBytes() const { return ignoredBytes_.load(); }
  /// Bytes of the adapter lost because the host listened at another rate.
  uint64_t LostBytes() const { return lostBytes_.load(); }
  /// Holds both directions to the adapter's line rate from now on (off: as fast as the pty goes).
  void HoldToLineRate(bool hold);
  /// false: the adapter stops reading from the host (a wedged adapter): the terminal stays open
  /// and nothing the host writes is drained, so its writes stall once the terminal's buffer is
  /// full. true (the start) reads again.
  void SetReading(bool reading);
  /// An mtSetBaudRate that selects another rate is acknowledged `delay` late (a slow adapter, or a
  /// loaded host), the rate changing as the acknowledgement goes out; one for the rate the adapter
  /// is at is acknowledged at once. Meanwhile the adapter does nothing else, under its lock: the
  /// host's bytes wait in the terminal. Zero (the start) acknowledges every one at once.
  void SetRateChangeDelay(std::chrono::milliseconds delay);

 private:
  void FromAdapter(const uint8_t* bytes, int count);
  void Serve(Thread& self);
  /// Returns the bytes read. `held`: the line rate applied when `most` was reckoned, so the bytes
  /// moved count against it.
  int ReadFromHost(int most, bool held);
  void WriteToHost(size_t most, bool held);
  void Wake();

  std::shared_ptr<SimAdapter> adapter_;
  UniqueFd master_;
  UniqueFd slave_;  // never used for I/O: it keeps the terminal up between host opens
  UniqueFd wake_;   // eventfd: output queued, or stop
  std::string slavePath_;

  std::atomic<int32_t> baudRate_;
  std::mutex rateMutex_;
  std::function<void(int32_t rate)> onRateChange_;  // under rateMutex_
  std::atomic<uint64_t> ignoredBytes_{0};
  std::atomic<uint64_t> lostBytes_{0};
  std::atomic<bool> reading_{true};
  std::atomic<uint32_t> rateChangeDelayMs_{0};

  mutable std::mutex outMutex_;
  std::vector<uint8_t> out_;  // adapter bytes the host has not taken yet
  uint64_t overruns_ = 0;

  /// What a UART at the line rate has moved in one direction: bytes it may take now.
  class LineBudget {
   public:
    static constexpr double kFifoBytes = 16;
    /// Bytes that may move now at `rate` bit/s (0 while in debt). With `backlog` (bytes were left
    /// waiting last time) the line kept moving them while the mover was late, so the time is not
    /// lost to the FIFO's limit: a late adapter catches up instead of falling further behind the
    /// host at every wake.
    int Available(int32_t rate, bool backlog = false);
    void Spend(int count) { credit_ -= count; }
    /// Milliseconds until the next byte may move (at least 1).
    int WaitMs(int32_t rate) const;

   private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    double credit_ = kFifoBytes;
  };

  std::mutex holdMutex_;  // the serving thread holds it while it moves bytes
  std::atomic<bool> holdLineRate_{false};
  LineBudget fromHost_;  // the serving thread's only
  LineBudget toHost_;
  bool hostBacklog_ = false;  // the last held read took all it was allowed

  Thread thread_;
  uint64_t outputToken_ = 0;
};

}  // namespace tola::sim
