/**
 * @brief An in-process link with a simulated adapter behind it: the fake link of server tests.
 *
 * Behaves as a real link does: bytes from the adapter reach the receive callback on the link's
 * own receive thread, in blocks; Write hands the host's bytes to the adapter at once (replies
 * follow on the receive thread); Open succeeds while the device is plugged in. Unplugging makes
 * IsOpen false at once, as a removed device does, and Open fails until it is plugged in again.
 *
 * Limits: bytes the adapter sends while the link is closed are lost, as on a real wire; at most
 * kMaxPending bytes wait for the receive thread, and frames beyond that are dropped whole (an
 * overrun). The receive callback must not call SetOnReceive, Close or the destructor.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "sim/SimAdapter.h"
#include "wire/Conduit.h"

namespace tola::sim {

class SimConduit : public TConduit {
 public:
  static constexpr size_t kMaxPending = 1 << 20;
  /// The most bytes handed to the receive callback in one call.
  static constexpr int kMaxBlock = 4096;

  /// @param[in] adapter the adapter behind the link (a new one when null); the link attaches
  /// itself as the adapter's output for its life.
  explicit SimConduit(std::shared_ptr<SimAdapter> adapter = nullptr);
  ~SimConduit() override;
  SimConduit(const SimConduit&) = delete;
  SimConduit& operator=(const SimConduit&) = delete;

  SimAdapter& Adapter() { return *adapter_; }
  std::shared_ptr<SimAdapter> SharedAdapter() const { return adapter_; }

  /// Plugged in (the default): Open succeeds. Unplugged: the link closes and Open fails.
  void SetPluggedIn(bool pluggedIn);
  /// Stalled: Write takes nothing (returns 0) though the link stays open, as a device that stopped
  /// reading does, so the host's transmit queue fills up.
  void SetWriteStalled(bool stalled) { writeStalled_.store(stalled, std::memory_order_release); }
  /// Frames dropped because the receive side fell kMaxPending bytes behind.
  uint64_t Overruns() const { return overruns_.load(std::memory_order_relaxed); }

  /// True while plugged in; the parameters are ignored.
  bool Open(const std::string& param1, const std::string& param2) override;
  void Close() override;
  bool IsOpen() override { return open_.load(std::memory_order_acquire); }
  void SetOnReceive(TRxDataEvent onReceive) override { receiver_.Set(std::move(onReceive)); }
  /// @returns count, or 0 while the link is closed or stalled.
  int Write(const uint8_t* data, int count) override;
  std::string GetPortName() override { return "Sim Device"; }
  std::string GetPortInfo() override { return "In-process simulation"; }

 private:
  void FromAdapter(const uint8_t* bytes, int count);
  void ReceiveLoop(Thread& self);
  void Disconnect();

  std::shared_ptr<SimAdapter> adapter_;
  TRxDataSlot receiver_;
  std::atomic<bool> open_{false};
  std::atomic<bool> pluggedIn_{true};
  std::atomic<bool> writeStalled_{false};
  std::atomic<uint64_t> overruns_{0};

  // Held while a block is delivered, and by Close, so that once Close returns no callback runs.
  std::mutex deliverMutex_;

  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::vector<uint8_t> pending_;
  uint64_t session_ = 0;  // advanced at every close, so a block from an old session is dropped
  bool stopping_ = false;

  Thread receiveThread_;
  uint64_t outputToken_ = 0;
};

}  // namespace tola::sim
