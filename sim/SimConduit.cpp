#include "sim/SimConduit.h"

#include <algorithm>

namespace tola::sim {

SimConduit::SimConduit(std::shared_ptr<SimAdapter> adapter)
    : adapter_(adapter ? std::move(adapter) : std::make_shared<SimAdapter>()),
      receiveThread_("sim-conduit-rx", [this](Thread& self) { ReceiveLoop(self); }) {
  receiveThread_.Start();
  outputToken_ = adapter_->AttachOutput(
      [this](const uint8_t* bytes, int count) { FromAdapter(bytes, count); });
}

SimConduit::~SimConduit() {
  // The adapter may outlive this link: cut it off first, so no output arrives during teardown.
  adapter_->DetachOutput(outputToken_);
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  receiveThread_.Terminate();
  receiveThread_.WaitFor();
}

void SimConduit::SetPluggedIn(bool pluggedIn) {
  pluggedIn_.store(pluggedIn, std::memory_order_release);
  // A removed device stops at once; the host still calls Close as it does for a real unplug.
  if (pluggedIn || !IsOpen()) return;
  Disconnect();
  ReportClosed();
}

bool SimConduit::Open(const std::string&, const std::string&) {
  if (!pluggedIn_.load(std::memory_order_acquire)) return false;
  open_.store(true, std::memory_order_release);
  return true;
}

void SimConduit::Close() {
  std::lock_guard deliver(deliverMutex_);
  Disconnect();
}

void SimConduit::Disconnect() {
  std::lock_guard lock(queueMutex_);
  open_.store(false, std::memory_order_release);
  pending_.clear();
  ++session_;
}

int SimConduit::Write(const uint8_t* data, int count) {
  if (!IsOpen() || writeStalled_.load(std::memory_order_acquire) || data == nullptr || count <= 0) {
    return 0;
  }
  adapter_->FromHost(data, count);
  return count;
}

// Runs under the adapter's lock, with one whole frame (or one InjectBytes block).
void SimConduit::FromAdapter(const uint8_t* bytes, int count) {
  {
    std::lock_guard lock(queueMutex_);
    if (!IsOpen()) return;
    if (pending_.size() + static_cast<size_t>(count) > kMaxPending) {
      overruns_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pending_.insert(pending_.end(), bytes, bytes + count);
  }
  queued_.notify_one();
}

void SimConduit::ReceiveLoop(Thread& self) {
  std::vector<uint8_t> block;
  while (!self.Terminated()) {
    uint64_t session = 0;
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      block.swap(pending_);
      pending_.clear();
      session = session_;
    }
    std::lock_guard deliver(deliverMutex_);
    bool current = false;
    {
      std::lock_guard lock(queueMutex_);
      current = session == session_;
    }
    if (!current) continue;  // closed since these bytes were taken
    // An unplug does not wait for the block in hand, but cuts it short.
    for (size_t at = 0; at < block.size() && IsOpen(); at += kMaxBlock) {
      const size_t n = std::min<size_t>(kMaxBlock, block.size() - at);
      receiver_.Deliver(block.data() + at, static_cast<int>(n));
    }
  }
}

}  // namespace tola::sim
