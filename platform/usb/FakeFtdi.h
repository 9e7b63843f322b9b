/**
 * @brief A scripted FTDI back end for tests and benchmarks: converters that a test plugs in and
 * out, whose receive queue carries bytes the test (or a simulated adapter) supplies and whose
 * writes reach a callback.
 *
 * As the real back end: ListDevices gives the present converters of the asked ids, sorted by path;
 * Open is exclusive and refuses (Busy) a converter whose tty is open elsewhere (SetTtyOpen) or
 * whose open is made to fail (SetOpenRefused); after Unplug every call of an open converter fails
 * with NoDevice. The settings a link applied are recorded; writes can be made to fail, or to wait
 * (SetWriteWaits) until their time limit or an Abort of their handle, which ends every call of that
 * handle with Cancelled.
 *
 * Every member is safe from any thread; callbacks run without the fake's locks held.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/Ftdi.h"

namespace tola::fake {

class TFakeFtdiConverter {
 public:
  explicit TFakeFtdiConverter(TFtdiDeviceInfo info) : info_(std::move(info)) {}

  const TFtdiDeviceInfo& Info() const { return info_; }
  void ToHost(const uint8_t* data, int count);
  void ToHost(const std::vector<uint8_t>& bytes) { ToHost(bytes.data(), int(bytes.size())); }
  void SetOnFromHost(std::function<void(const uint8_t*, int)> onFromHost);
  std::vector<uint8_t> Written() const;

  void SetTtyOpen(bool open);
  /// Open fails with `status` (Access: permission denied; Error); Ok lifts it.
  void SetOpenRefused(TUsbStatus status);
  /// Open calls for this converter, refused ones included.
  int OpenAttempts() const;
  /// Every write fails with `status` (Ok: writes work again), taking nothing.
  void SetWriteFailure(TUsbStatus status);
  /// While on, the converter takes nothing: a write waits until its time limit (TimedOut) or an
  /// Abort (Cancelled). Off lets those waiting go through.
  void SetWriteWaits(bool waits);
  /// Writes waiting now, and writes that ended at their time limit so far.
  int WritesWaiting() const;
  int WritesTimedOut() const;
  /// Every look at the receive queue fails with `status` (Ok: reads work again).
  void SetReadFailure(TUsbStatus status);
  /// Halt clears asked for so far.
  int HaltClears() const;
  void Unplug();
  /// Plugs it in again under the same path, at a new bus address.
  void Plug();
  /// Where it is on the bus (while unplugged: where it was).
  TUsbBusAddress BusAddress() const;
  bool OpenNow() const;
  int Opens() const;
  /// The settings the last open applied: rate, latency timer, write time-out, 8N1, no flow control.
  uint32_t BaudRate() const;
  uint8_t LatencyMs() const;
  uint32_t WriteTimeoutMs() const;
  bool Configured8N1NoFlow() const;
  /// Bytes still queued for the host.
  size_t Queued() const;

 private:
  friend class TFakeFtdiLibrary;
  friend class TFakeFtdiHandle;
  TFtdiDeviceInfo info_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = true;
  TUsbBusAddress address_{1, 2};
  bool ttyOpen_ = false;
  TUsbStatus openRefused_ = TUsbStatus::Ok;
  int openAttempts_ = 0;
  TUsbStatus writeFailure_ = TUsbStatus::Ok;
  bool writeWaits_ = false;
  int writesWaiting_ = 0;
  int writesTimedOut_ = 0;
  TUsbStatus readFailure_ = TUsbStatus::Ok;
  int haltClears_ = 0;
  bool open_ = false;
  uint64_t session_ = 1;
  int opens_ = 0;
  uint32_t baud_ = 0;
  uint8_t latency_ = 0;
  uint32_t writeTimeout_ = 0;
  bool eightN1_ = false;
  bool noFlow_ = false;
  std::deque<uint8_t> toHost_;
  std::vector<uint8_t> written_;
  std::function<void(const uint8_t*, int)> onFromHost_;
};

class TFakeFtdiLibrary : public TFtdiLibrary {
 public:
  std::shared_ptr<TFakeFtdiConverter> AddConverter(TFtdiDeviceInfo info);
  /// ListDevices fails (the D2XX list error).
  void SetListFails(bool fails);

  bool ListDevices(const std::vector<uint32_t>& ids, std::vector<TFtdiDeviceInfo>& list) override;
  std::unique_ptr<TFtdiDevice> Open(const TFtdiDeviceInfo& device, TUsbStatus& status) override;

 private:
  std::mutex mutex_;
  bool listFails_ = false;
  std::vector<std::shared_ptr<TFakeFtdiConverter>> converters_;
};

}  // namespace tola::fake
