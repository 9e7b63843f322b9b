/**
 * @brief A scripted USB host for tests and benchmarks: devices that a test plugs in and out,
 * whose IN endpoints carry bytes the test (or a simulated adapter) supplies and whose OUT
 * endpoints hand what the host writes to a callback.
 *
 * Behaviour, as the real back end's:
 *   - Enumerate lists present devices of the class, sorted by path;
 *   - Open is exclusive: a device already open (here or "elsewhere", SetHeldElsewhere) is Busy;
 *     an interface that claims more than kMaxInterfaceEndpoints endpoints is Invalid;
 *   - an IN transfer completes as soon as bytes wait, with as many as fit; Overflow when the test
 *     injected an oversized packet (InjectOverflow); a babbling device's (SetBabbling) at once,
 *     again and again, with nothing useful;
 *   - Abort ends the device's running transfers (Cancelled) and refuses new ones;
 *   - a halted endpoint (Halt) fails its transfers with Stall until ClearHalt;
 *   - an OUT transfer takes at most the write limit per transfer (SetWriteLimit) and completes;
 *     with SetWriteStalled it stays pending until cancelled, reporting what it took;
 *   - every device sits at a bus address of its own (bus 1), which each Plug renews, as a device
 *     enumerated again gets a new one;
 *   - Unplug ends every running transfer with NoDevice and makes the device absent; with
 *     `announce` the host's removal callbacks (the fake udev monitor) hear of it, with the address
 *     the device had. Plug brings it back under the same path (and calls the arrival callback).
 *
 * Every member is safe from any thread. Callbacks run without the fake's locks held.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/UsbHost.h"

namespace tola::fake {

struct TFakeUsbDeviceSetup {
  std::string Path;
  TUsbMatch Match;
  std::string FriendlyName = "Fake adapter";
  std::vector<TUsbEndpoint> Endpoints;
};

/// Endpoints of the file-class device: bulk IN 0x81 and bulk OUT 0x02.
std::vector<TUsbEndpoint> FileClassEndpoints();
/// Endpoints of the WinUSB-class device: interrupt IN 0x81 and interrupt OUT 0x02.
std::vector<TUsbEndpoint> WinUsbEndpoints();

class TFakeUsbGadget;

class TFakeUsbHost : public TUsbHost {
 public:
  TFakeUsbHost();
  ~TFakeUsbHost() override;

  /// Adds a device, plugged in. @returns its control.
  std::shared_ptr<TFakeUsbGadget> AddDevice(TFakeUsbDeviceSetup setup);

  /// The fake udev monitor: called when a device is unplugged with `announce`, and plugged.
  void SetMonitor(std::function<void()> onAdded,
                  std::function<void(const std::string& path)> onRemoved);
  /// The same monitor's removal notice with the bus address of the device that went, as the real
  /// monitor gives it; called besides SetMonitor's.
  void SetRemovalNotice(std::function<void(const std::string& path, TUsbBusAddress)> onRemoved);
  /// Counts of Enumerate calls (what a searcher costs).
  uint64_t Enumerations() const;

  std::vector<TUsbDeviceInfo> Enumerate(const TUsbMatch& match) override;
  std::unique_ptr<TUsbDevice> Open(const std::string& path, const TUsbMatch& match,
                                   TUsbStatus& status) override;

 private:
  friend class TFakeUsbGadget;
  void Announce(bool added, const std::string& path, TUsbBusAddress address = {});
  /// The address for a device that is plugged in: the next free one, as the host hands them out.
  TUsbBusAddress NextAddress();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TFakeUsbGadget>> gadgets_;
  std::function<void()> onAdded_;
  std::function<void(const std::string&)> onRemoved_;
  std::function<void(const std::string&, TUsbBusAddress)> onRemovedAt_;
  uint64_t enumerations_ = 0;
  uint8_t lastAddress_ = 1;  // the root hub's
};

/// The test's control of one fake device.
class TFakeUsbGadget : public std::enable_shared_from_this<TFakeUsbGadget> {
 public:
  TFakeUsbGadget(TFakeUsbHost& host, TFakeUsbDeviceSetup setup);

  const TFakeUsbDeviceSetup& Setup() const { return setup_; }
  /// Bytes the device sends to the host on IN endpoint `endpoint` (0: the first IN endpoint).
  void ToHost(const uint8_t* data, int count, uint8_t endpoint = 0);
  void ToHost(const std::vector<uint8_t>& bytes, uint8_t endpoint = 0) {
    ToHost(bytes.data(), static_cast<int>(bytes.size()), endpoint);
  }
  /// Receives what the host writes (OUT); called on the writer's thread.
  void SetOnFromHost(std::function<void(const uint8_t*, int)> onFromHost);
  /// Everything written so far, when no callback is set.
  std::vector<uint8_t> Written() const;

  /// At most `bytes` per OUT transfer (-1: no limit).
  void SetWriteLimit(int bytes);
  /// OUT transfers stay pending (after taking the write limit) until cancelled.
  void SetWriteStalled(bool stalled);
  /// The next IN transfer ends with Overflow.
  void InjectOverflow();
  /// While on, every IN transfer ends at once with `status` and no bytes (Ok: an empty packet).
  void SetBabbling(bool on, TUsbStatus status = TUsbStatus::Overflow);
  /// Waits on IN transfers that ran out of time with the transfer still running: how often a
  /// reader woke with nothing to do.
  int ExpiredInWaits() const;
  /// Halts `endpoint`: its transfers end with Stall until a ClearHalt, which a `persistent` halt
  /// outlives (the device halts the endpoint again at once).
  void Halt(uint8_t endpoint, bool persistent = false);
  /// ClearHalt calls so far.
  int HaltsCleared() const;
  /// Held by another process: Open is Busy.
  void SetHeldElsewhere(bool held);
  /// Open fails with `status` (Access: the node may not be opened); Ok lifts it.
  void SetOpenRefused(TUsbStatus status);
  /// Open calls for this device, refused ones included.
  int OpenAttempts() const;

  /// Removes the device; `announce` tells the host's monitor callback.
  void Unplug(bool announce = true);
  /// Plugs it in again under the same path, at a new bus address.
  void Plug();
  bool Present() const;
  /// Where it is on the bus (while unplugged: where it was).
  TUsbBusAddress BusAddress() const;
  /// Whether a host handle holds it open now.
  bool OpenNow() const;
  /// Open calls that succeeded.
  int Opens() const;

 private:
  friend class TFakeUsbHost;
  friend class TFakeUsbHandle;
  friend class TFakeUsbTransfer;

  TFakeUsbHost& host_;
  TFakeUsbDeviceSetup setup_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = true;
  TUsbBusAddress address_;
  bool open_ = false;
  bool heldElsewhere_ = false;
  uint64_t session_ = 1;  // advanced at every unplug
  int opens_ = 0;
  int writeLimit_ = -1;
  bool writeStalled_ = false;
  bool overflowNext_ = false;
  bool babbling_ = false;
  TUsbStatus babble_ = TUsbStatus::Overflow;
  int expiredInWaits_ = 0;
  TUsbStatus openRefused_ = TUsbStatus::Ok;
  int openAttempts_ = 0;
  std::map<uint8_t, bool> halted_;  // halted endpoints: whether the halt outlives a clear
  int haltsCleared_ = 0;
  std::map<uint8_t, std::deque<uint8_t>> toHost_;  // by IN endpoint
  std::vector<uint8_t> written_;
  std::function<void(const uint8_t*, int)> onFromHost_;
};

}  // namespace tola::fake
