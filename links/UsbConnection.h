/**
 * @brief What the two USB links share: a connection thread that searches for a device of its
 * interface class by itself, opens the first one, runs a read thread on it and learns of its
 * removal; and the write path the transmit thread uses. `TUsbPort` (file class) and `TWinUsbPort`
 * (generic driver) derive from it and say how a device is opened and closed.
 *
 * Search: enumerate; no device -> wait for the next arrival notice, but never more than two
 * seconds (or, without a device monitor, kSearchPeriodMs); devices -> open the first of them that
 * opens, in enumeration order. A device refused for a reason that passes by itself (busy: the
 * firmware tool or another server holds it) is tried again after kSearchPeriodMs; one refused for a
 * reason that does not (permission denied, not an adapter: no IN or no OUT endpoint, a corrupt
 * descriptor) is passed over until a device notice comes or kRefusedRetryMs has passed.
 *
 * Removal (a notice from the device monitor through the removal hooks, for the device opened
 * at its bus address, or "no device" from a transfer) only flags the link: IsOpen turns false at
 * once, and the connection thread closes the device under its own control, so no handle is closed
 * under a running write and no link stays open on a closed handle. Closing aborts the device's
 * pending transfers first.
 *
 * With TOLA_DEBUG set, the search says on stderr which device it passed over and why (held by
 * another program, permission denied with the node's group, not an adapter), once per device and
 * reason, and once that no device of its class is present.
 *
 * A stalled endpoint (read or write) has its halt cleared and goes on. One that stays halted is a
 * link fault, and so are reads that bring nothing for kReadFaultMs (each failing, overflowing or
 * empty: a babbling device) and writes that move nothing for kWriteFaultMs: the link closes the
 * device as on removal, and looks for it again only after kFaultPauseMs, so a broken device is not
 * opened and closed in a tight cycle.
 *
 * The read thread sleeps until its read completes or the device is aborted: a quiet link costs no
 * wake-up. Stopping it aborts the device's transfers.
 *
 * Threads: SetOnReceive, DeviceOpen from any thread; WriteDevice on the transmit thread; the
 * removal closure on the main thread; OpenDevice and CloseDevice only on the connection thread.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "links/FailureRun.h"
#include "links/RefusedDevices.h"
#include "links/SearchReport.h"
#include "platform/Thread.h"
#include "platform/usb/UsbHost.h"
#include "platform/usb/UsbMonitor.h"
#include "wire/Conduit.h"

namespace tola {

/// What a USB link needs from the program: the USB back end, the arrival signal, and the main
/// window's device-removal hooks (either may be empty: removal then comes from transfers only).
struct TUsbLinkServices {
  std::shared_ptr<TUsbHost> Host;
  /// Null: the process's signal (UsbArrivals).
  TUsbArrivals* Arrivals = nullptr;
  /// Registers `onRemoved` for the device at `path` and `address` on the bus (a notice about an
  /// earlier device at that path must not reach it); returns a token for UnregisterRemoval.
  std::function<uint64_t(const std::string& path, TUsbBusAddress address,
                         TDeviceRemovedEvent onRemoved)>
      RegisterRemoval;
  std::function<void(uint64_t token)> UnregisterRemoval;
};

/// The read thread of a USB link: keeps one read of up to kBufferSize bytes outstanding, sleeps
/// until it completes, and hands what it reads to the link's receive slot.
class TUsbRxThread {
 public:
  static constexpr int kBufferSize = 2048;
  /// The pause after a failed read before the next one.
  static constexpr uint32_t kFailurePauseMs = 1;
  /// Stalls in a row, each cleared, after which the endpoint counts as dead.
  static constexpr int kStallLimit = 3;
  /// Reads that bring nothing (failed, overflowed or empty) for this long are a fault.
  static constexpr uint32_t kReadFaultMs = 1000;

  using TOnFailure = std::function<void(TUsbStatus status)>;

  /**
   * @param[in] device    kept alive while the thread reads; aborted by Stop
   * @param[in] read      the transfer on the IN endpoint
   * @param[in] onReceive where received bytes go
   * @param[in] onFailure told once the reads can go on no more: NoDevice, the device is gone;
   *            Stall, the endpoint stays halted however often its halt is cleared; any other
   *            status (the last read's), reads have brought nothing for kReadFaultMs
   */
  TUsbRxThread(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbTransfer> read,
               TRxDataSlot& onReceive, TOnFailure onFailure)
      : TUsbRxThread(std::move(device), std::move(read), onReceive, std::move(onFailure),
                     "USB Rx Thread starting.", "usb-rx") {}
  virtual ~TUsbRxThread();
  TUsbRxThread(const TUsbRxThread&) = delete;
  TUsbRxThread& operator=(const TUsbRxThread&) = delete;

  bool TraceOn = false;
  std::string TraceFile = "TolaUsbLog.txt";

  void Start();
  /// Requests termination, aborts the device's transfers (which wakes the read) and waits for the
  /// end.
  void Stop();

 protected:
  /// @param[in] startLine the line traced when the thread starts
  /// @param[in] threadName the thread's name
  TUsbRxThread(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbTransfer> read,
               TRxDataSlot& onReceive, TOnFailure onFailure, const char* startLine,
               const char* threadName);

 private:
  void Execute(Thread& self);

  const char* startLine_;
  std::shared_ptr<TUsbDevice> device_;
  std::unique_ptr<TUsbTransfer> read_;
  TRxDataSlot& onReceive_;
  TOnFailure onFailure_;
  uint8_t buffer_[kBufferSize];
  Thread thread_;
};

class TUsbConnection {
 public:
  /// The pause between searches without a device monitor, and after a failed open.
  static constexpr uint32_t kSearchPeriodMs = 15;
  /// Waits of a write: 50 ms, then 50 ms more unless the link is stopping.
  static constexpr uint32_t kWriteWaitMs = 50;
  /// Writes that move nothing (a halt aside, which is cleared) for this long are a link fault.
  static constexpr uint32_t kWriteFaultMs = 1000;
  /// No OUT pipe.
  static constexpr uint8_t kNoPipe = 255;
  /// The pause after a link fault before the device is opened again.
  static constexpr uint32_t kFaultPauseMs = 1000;
  /// How long a device refused for a lasting reason is passed over, unless a device notice comes.
  static constexpr uint32_t kRefusedRetryMs = TRefusedDevices::kRetryMs;

  /// @param[in] linkName the link's name in the search's debug lines ("USB", "WinUSB")
  TUsbConnection(TUsbLinkServices services, TUsbMatch match, const char* threadName,
                 const char* linkName);
  /// Derived classes call Stop in their destructor (the end runs their CloseDevice).
  virtual ~TUsbConnection();
  TUsbConnection(const TUsbConnection&) = delete;
  TUsbConnection& operator=(const TUsbConnection&) = delete;

  /// Trace switch (off; the link leaves it off) and file.
  bool TraceOn = false;
  std::string TraceFile = "TolaUsbLog.txt";

  void Start();
  /// Asks the connection thread to end, wakes it and waits; its end closes the device.
  void Stop();

  /// A device is open and not removed. Cheap; any thread.
  bool DeviceOpen() const;
  /// Once it returns, the previous closure is not running and never runs again.
  void SetOnReceive(TRxDataEvent onReceive) { onReceive_.Set(std::move(onReceive)); }
  /// Set before Start: runs when the open device is removed or its transfers fail for good.
  std::function<void()> OnRemoved;
  /// @returns the bytes written (also those of a write cut short), 0 on failure.
  int WriteDevice(const uint8_t* data, int count);

  /// The present devices of the class, in enumeration order. Connection thread only: it keeps
  /// what it found for the search's debug lines.
  void Enumerate(std::vector<std::string>& list);

  /// Arrival waits and enumerations so far (what the search costs).
  uint64_t Enumerations() const { return enumerations_.load(std::memory_order_relaxed); }

 protected:
  /**
   * Opens the device at `path`.
   * @returns Ok when it is open and its read thread runs; else why not (traced and said with
   *          PassedOver): Busy or NoDevice, which pass by themselves, or a lasting reason (Access,
   *          NotFound, Invalid for a device that is not an adapter, Error).
   */
  virtual TUsbStatus OpenDevice(const std::string& path) = 0;
  /// Stops the read thread, ends the removal notice, closes the device. Connection thread only.
  virtual void CloseDevice() = 0;
  /// A transfer on the OUT pipe of the open device.
  virtual std::unique_ptr<TUsbTransfer> WriteTransfer(TUsbDevice& device, uint8_t pipe) {
    return device.NewTransfer(pipe);
  }

  // For the derived classes' OpenDevice and CloseDevice.
  /// Opens and claims the device, or traces the failure. @returns null on failure, with `status`.
  std::shared_ptr<TUsbDevice> OpenHandle(const std::string& path, TUsbStatus& status);
  /// Makes `device` the open one: starts `rx` on it and registers the device's removal.
  void Attach(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbRxThread> rx,
              uint8_t outPipe);
  /// Undoes Attach: aborts pending transfers, stops the read thread, ends the removal notice and
  /// drops the device (closed once a write in progress has let go of it).
  void ReleaseDevice();
  /// The handler a read thread reports its failures to.
  TUsbRxThread::TOnFailure ReadFailureHandler();
  void Trace(const std::string& text) const;
  /// Where the read thread hands received bytes.
  TRxDataSlot& ReceiveSlot() { return onReceive_; }
  /// The open device, null when none.
  std::shared_ptr<TUsbDevice> CurrentDevice() const;
  /// False: the link can never open a device (its function set is missing); it does not search.
  virtual bool CanOpen() const { return true; }
  /// The search passed over the device at `path` for `reason` (debugger output, once per device
  /// and reason). Connection thread only.
  void PassedOver(const std::string& path, const std::string& reason);

 private:
  void Execute(Thread& self);
  /// The open device went away (`fault` false) or stopped working (true).
  void Removed(uint64_t session, bool fault = false);
  /// A write ended with a stall: clears it; counts a stall that persists as a fault.
  void WriteStalled(TUsbTransfer& transfer, uint64_t session);
  void WaitForArrival(uint64_t seen, uint32_t periodMs);
  /// Opens the first device of `paths` that opens, passing over those refused lately for a
  /// lasting reason while the arrival generation is still `generation`.
  /// @returns 0 when one opened, else how long to wait before the next look.
  uint32_t OpenFirstUsable(const std::vector<std::string>& paths, uint64_t generation);
  /// The device at `path` in the last enumeration; null when it was not there.
  const TUsbDeviceInfo* Found(const std::string& path) const;

  TUsbLinkServices services_;
  TUsbArrivals& arrivals_;
  TUsbMatch match_;
  TSearchReport report_;
  std::vector<TUsbDeviceInfo> found_;  // the last enumeration; connection thread only
  TRefusedDevices refused_;            // connection thread only
  TRxDataSlot onReceive_;
  std::atomic<uint64_t> enumerations_{0};

  // The open device, as the transmit thread sees it.
  mutable std::mutex deviceMutex_;
  std::shared_ptr<TUsbDevice> device_;
  uint8_t outPipe_ = kNoPipe;
  bool deviceOpen_ = false;
  uint64_t session_ = 0;  // advanced at every attach, so a stale removal notice changes nothing

  // The removal flag, waited on by the connection thread while a device is open.
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool removed_ = false;
  bool faulted_ = false;
  int writeStalls_ = 0;  // stalls in a row on the OUT pipe, under deviceMutex_
  // Writes that moved nothing, from the start of the first of them, under deviceMutex_.
  TFailureRun failingWrites_;

  std::unique_ptr<TUsbRxThread> rx_;  // connection thread only; set while a device is attached
  uint64_t removalToken_ = 0;
  // What a removal closure reaches: the hooks may run one just after it was unregistered, so it
  // goes through this guard, which forgets the link before the link goes away.
  struct TRemovalGuard {
    std::mutex Lock;
    TUsbConnection* Owner = nullptr;
  };
  std::shared_ptr<TRemovalGuard> guard_;
  Thread thread_;
};

}  // namespace tola
