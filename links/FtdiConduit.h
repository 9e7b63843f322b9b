/**
 * @brief The FTDI link: reaches the adapter through a USB-serial converter of the FTDI kind.
 * No searching thread: each Open lists the converters, opens the first one with the adapter's ids
 * or FTDI's own 0x0403/0x6001 (one whose tty is open elsewhere is skipped), sets it up and starts
 * a `TFtdiRxThread` that polls its receive queue every millisecond while the line is idle, and
 * without a pause while data comes. A converter refused for a reason that does not pass by itself
 * (permission denied, an open that failed) is passed over by the Opens that follow until a device
 * notice comes or TRefusedDevices::kRetryMs has passed, as the USB links' searches do.
 *
 * Without the converter library the constructor throws "Unable to load FTDI DLL (FTD2XX.DLL)."
 * and the manager runs without this link. A converter that goes away (a failed transfer that says
 * so, or the device monitor's notice for the converter opened, at its bus address) turns IsOpen
 * false, so the manager drops the link at once.
 *
 * A halted endpoint (read or write) has its halt cleared and goes on. One that stays halted
 * (kStallLimit halts in a row, each cleared, or a clear the converter refuses), writes that move
 * nothing for kWriteFaultMs in all (a write waits no longer, whatever the converter's own write
 * time-out), and reads that keep failing for TFtdiRxThread::kReadFaultMs are a link fault: IsOpen
 * turns false as on removal, so the link is never left up while nothing reaches the adapter, and
 * that converter is opened again only after kFaultPauseMs. Failed reads are retried after a pause
 * that doubles up to kMaxFailurePauseMs, and said once on the debugger output.
 *
 * Threads: Open, Close, SetOnReceive on the manager thread; Write on the transmit thread; IsOpen
 * and the names on any thread. The open converter is shared, not locked, between Close and a
 * Write: Close aborts a write in progress, which returns at once, and the converter closes when
 * the last user lets go.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "links/FailureRun.h"
#include "links/RefusedDevices.h"
#include "links/SearchReport.h"
#include "platform/Thread.h"
#include "platform/usb/Ftdi.h"
#include "platform/usb/UsbMonitor.h"
#include "wire/Conduit.h"

namespace tola {

/// What the FTDI link needs from the program.
struct TFtdiLinkServices {
  /// The converter library; null when it is missing.
  std::shared_ptr<TFtdiLibrary> Library;
  /// The main window's removal hooks, as for the USB links (may be empty).
  std::function<uint64_t(const std::string& path, TUsbBusAddress address,
                         TDeviceRemovedEvent onRemoved)>
      RegisterRemoval;
  std::function<void(uint64_t token)> UnregisterRemoval;
  /// The arrival signal, after which a refused converter is tried again at once. Null: the
  /// process's (UsbArrivals).
  TUsbArrivals* Arrivals = nullptr;
};

/**
 * The line rate of Open's first text: a decimal number above 0, else 115200.
 *   "588207" -> 588207;  "" / "fast" / "0" / "-5" / "99999999999" -> 115200
 */
uint32_t ParseFtdiRate(const std::string& text);

/// The read thread of the FTDI link: reads what the receive queue holds (at most kBufferSize bytes
/// a turn) and hands it to the link's receive slot; after a turn that found nothing it pauses a
/// millisecond, after one that found data it reads again at once, after failed ones longer.
class TFtdiRxThread {
 public:
  static constexpr uint32_t kBufferSize = 4096;
  static constexpr uint32_t kPollMs = 1;
  /// The longest pause between reads that keep failing.
  static constexpr uint32_t kMaxFailurePauseMs = 100;
  /// Reads that keep failing (a halt aside, which is cleared) this long are a link fault.
  static constexpr uint32_t kReadFaultMs = 1000;
  /// Halts in a row, each cleared, after which an endpoint counts as dead.
  static constexpr int kStallLimit = 3;

  /// Told once when the converter is gone (fault false), or its IN endpoint stays halted or its
  /// reads keep failing (true), with the reason; the thread reads no more.
  using TOnGone = std::function<void(bool fault, const std::string& why)>;

  TFtdiRxThread(std::shared_ptr<TFtdiDevice> handle, TRxDataSlot& onReceive,
                const std::atomic<uint8_t>& logLevel, TOnGone onGone);
  ~TFtdiRxThread();
  TFtdiRxThread(const TFtdiRxThread&) = delete;
  TFtdiRxThread& operator=(const TFtdiRxThread&) = delete;

  void Start();
  void Stop();
  /// One turn without the pause: @returns the bytes handed on.
  int Turn();

 private:
  void Execute(Thread& self);
  void Gone(bool fault, const std::string& why);

  std::shared_ptr<TFtdiDevice> handle_;
  TRxDataSlot& onReceive_;
  const std::atomic<uint8_t>& logLevel_;
  TOnGone onGone_;
  bool gone_ = false;
  int stalls_ = 0;    // halts in a row
  int failures_ = 0;  // other failed turns in a row
  TFailureRun failingReads_;
  uint8_t buffer_[kBufferSize];
  Thread thread_;
};

class TFtdiConduit : public TConduit {
 public:
  static constexpr uint32_t kDefaultRate = 115200;
  static constexpr uint32_t kTimeoutMs = 2000;
  static constexpr uint8_t kLatencyMs = 1;
  /// Writes that move nothing for this long in all (each failing at once, or one that waits) are a
  /// link fault; no write waits past it, whatever the converter's own write time-out.
  static constexpr uint32_t kWriteFaultMs = 1000;
  /// After a link fault, the converter is left alone this long.
  static constexpr uint32_t kFaultPauseMs = 1000;

  /// @throws std::runtime_error "Unable to load FTDI DLL (FTD2XX.DLL)." without the library.
  explicit TFtdiConduit(TFtdiLinkServices services);
  ~TFtdiConduit() override;

  /// The rate that the next open uses; 115200 after construction.
  uint32_t BaudRate() const { return baudRate_; }

  /**
   * @param[in] param1 the line rate in decimal (the manager passes "588207")
   * @returns true when this call opened a converter; false while one is open (it is left alone),
   *          and when none could be opened.
   */
  bool Open(const std::string& param1, const std::string& param2) override;
  /// Aborts the converter's pending transfers (a write in progress returns at once), stops the
  /// read thread and closes the converter.
  void Close() override;
  bool IsOpen() override;
  void SetOnReceive(TRxDataEvent onReceive) override { onReceive_.Set(std::move(onReceive)); }
  /// @returns the count written; 0 without a converter or on failure.
  int Write(const uint8_t* data, int count) override;
  /// "Tesmar KRV".
  std::string GetPortName() override { return "Tesmar KRV"; }
  /// "USB Full Speed".
  std::string GetPortInfo() override { return "USB Full Speed"; }

 private:
  void Removed(uint64_t session);
  /// The open converter stopped working: said once, then as a removal.
  void Faulted(uint64_t session, const std::string& why);
  /// After a failed write: clears a halt, and counts a halt or a failure that persists as a fault.
  void WriteFailed(const std::shared_ptr<TFtdiDevice>& handle, uint64_t session, TUsbStatus status,
                   uint32_t written, uint32_t started);

  TFtdiLinkServices services_;
  TUsbArrivals& arrivals_;
  TSearchReport report_{"FTDI"};  // manager thread only
  TRefusedDevices refused_;       // manager thread only
  uint32_t baudRate_ = kDefaultRate;
  std::atomic<uint8_t> logLevel_{0};
  TRxDataSlot onReceive_;

  mutable std::mutex mutex_;
  std::shared_ptr<TFtdiDevice> handle_;  // the open converter
  std::string path_;                     // its device path
  bool removed_ = false;
  uint64_t session_ = 0;
  int writeStalls_ = 0;        // halts in a row on the write side
  TFailureRun failingWrites_;  // writes that moved nothing, the last one included
  std::string faultPath_;      // the converter of the last fault, and when it was
  uint32_t faultAt_ = 0;

  std::unique_ptr<TFtdiRxThread> rx_;  // manager thread only
  uint64_t removalToken_ = 0;
  // What a removal closure reaches; forgets the link before the link goes away (the hooks may run
  // a closure just after it was unregistered).
  struct TRemovalGuard {
    std::mutex Lock;
    TFtdiConduit* Owner = nullptr;
  };
  std::shared_ptr<TRemovalGuard> guard_ = std::make_shared<TRemovalGuard>();
};

}  // namespace tola
