/**
 * @brief The link interface: how the adapter manager talks to whichever link carries the adapter.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tola {

/// Bytes received from the adapter; valid only during the call.
using TRxDataEvent = std::function<void(const uint8_t* data, int count)>;
/// A device behind a link is being or has been removed; the sender is passed as null.
using TDeviceRemovedEvent = std::function<void(void* sender)>;

class TConduit {
 public:
  virtual ~TConduit() = default;

  /// The link's logging level; 0 is silent.
  uint8_t LogLevel = 0;

  /// Returns promptly; true when Write and the receive callback work from now on.
  virtual bool Open(const std::string& param1, const std::string& param2) = 0;
  /// After it returns the link delivers no more bytes; it may be opened again later.
  virtual void Close() = 0;
  /// Cheap and safe from any thread.
  virtual bool IsOpen() = 0;
  /// Installs the receive callback; a null closure removes it.
  virtual void SetOnReceive(TRxDataEvent onReceive) = 0;
  /// Writes at most `count` bytes; returns the number written, 0 on failure.
  virtual int Write(const uint8_t* data, int count) = 0;
  /// The link's short name for the main window.
  virtual std::string GetPortName() = 0;
  /// A description of the connection for the main window.
  virtual std::string GetPortInfo() = 0;

  /// Installs the closure a link runs when it closes by itself (its device hung up, was removed
  /// or stopped taking bytes), so its user drops it at once instead of finding it closed later.
  /// Close never runs it. A null closure removes it; once that returns, no call is in flight.
  void SetOnClosed(std::function<void()> onClosed) {
    std::lock_guard lock(closedMutex_);
    onClosed_ = std::move(onClosed);
  }

 protected:
  /// For links: the device went away under the link, which now reports itself closed.
  void ReportClosed() {
    std::lock_guard lock(closedMutex_);
    if (onClosed_) onClosed_();
  }

 private:
  std::mutex closedMutex_;
  std::function<void()> onClosed_;
};

/**
 * Holds a link's receive callback. Deliver runs the callback under a lock that Set also takes, so
 * once Set(nullptr) returns no delivery is in flight and none follows.
 */
class TRxDataSlot {
 public:
  void Set(TRxDataEvent onReceive) {
    std::lock_guard lock(mutex_);
    onReceive_ = std::move(onReceive);
  }
  void Deliver(const uint8_t* data, int count) {
    std::lock_guard lock(mutex_);
    if (onReceive_) onReceive_(data, count);
  }

 private:
  std::mutex mutex_;
  TRxDataEvent onReceive_;
};

}  // namespace tola
