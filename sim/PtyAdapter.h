/**
 * @brief Serves a simulated adapter on a pseudo-terminal, where the host finds it as a serial port.
 *
 * The host opens SlavePath() as it opens a serial device. The slave starts in raw mode, so the line
 * discipline never echoes the adapter's bytes back to it or alters them. The adapter keeps a slave
 * descriptor of its own open for its whole life: the host may close and reopen the port at will
 * (a serial link does at every rate change) without the master ever seeing a hang-up.
 *
 * Limits: the line rate the host sets is accepted and ignored; bytes the adapter sends while the
 * host has the port closed wait in the terminal's buffer for the next opener (a serial link
 * flushes on open); at most kMaxPending bytes wait for the host to read, and frames beyond that
 * are dropped whole (an overrun).
 */
#pragma once

#include <cstdint>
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

  /// Creates the terminal and starts serving `adapter` (a new one when null) on it.
  /// @throws tola::SystemError when the terminal cannot be created.
  explicit PtyAdapter(std::shared_ptr<SimAdapter> adapter = nullptr);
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

 private:
  void FromAdapter(const uint8_t* bytes, int count);
  void Serve(Thread& self);
  void ReadFromHost();
  void WriteToHost();
  void Wake();

  std::shared_ptr<SimAdapter> adapter_;
  UniqueFd master_;
  UniqueFd slave_;  // never used for I/O: it keeps the terminal up between host opens
  UniqueFd wake_;   // eventfd: output queued, or stop
  std::string slavePath_;

  mutable std::mutex outMutex_;
  std::vector<uint8_t> out_;  // adapter bytes the host has not taken yet
  uint64_t overruns_ = 0;

  Thread thread_;
  uint64_t outputToken_ = 0;
};

}  // namespace tola::sim
