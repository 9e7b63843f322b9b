/**
 * @brief The read loop of the firmware tool's open device: reads of up to 1024 bytes on the
 * device's IN endpoint, each handed on as one block, on a thread of its own.
 *
 * The same loop serves both device kinds, with their own timing: a file-class device waits in
 * slices of 200 ms and sleeps 2 ms between reads (and hands on empty reads too), a WinUSB-class
 * device 5 ms and 1 ms (and hands on only reads with data). A removed device ends the loop with
 * one removal call; a failed read is dropped and the loop reads again.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "platform/usb/UsbHost.h"

namespace tola::flash {

struct TReadLoopTiming {
  uint32_t waitSliceMs;
  uint32_t sleepMs;
  bool deliverEmpty;  // hand on reads that complete with 0 bytes
};
inline constexpr TReadLoopTiming kFileClassTiming{200, 2, true};
inline constexpr TReadLoopTiming kWinUsbTiming{5, 1, false};

/// A block read from the device; runs on the read thread.
using TRxBlockEvent = std::function<void(const uint8_t* data, int count)>;
/// The device is gone; runs once, on the read thread, as the loop ends.
using TRemovedEvent = std::function<void()>;

class TMonitorThread {
 public:
  static constexpr int kBlockSize = 1024;

  /// Prepares the loop on `transfer` (an IN endpoint's); it runs after Start.
  TMonitorThread(std::unique_ptr<TUsbTransfer> transfer, TReadLoopTiming timing,
                 TRxBlockEvent onReceive, TRemovedEvent onRemoved);
  /// Terminates and waits (abort the device first, so a pending read ends at once).
  ~TMonitorThread();
  TMonitorThread(const TMonitorThread&) = delete;
  TMonitorThread& operator=(const TMonitorThread&) = delete;

  void Start() { thread_.Start(); }
  void Terminate() { thread_.Terminate(); }
  void WaitFor() { thread_.WaitFor(); }
  /// Replaces the receive closure; once this returns the old one is not running.
  void SetOnReceive(TRxBlockEvent onReceive);

 private:
  void Execute(Thread& self);

  std::unique_ptr<TUsbTransfer> transfer_;
  const TReadLoopTiming timing_;
  std::mutex closureMutex_;  // held while a closure runs
  TRxBlockEvent onReceive_;
  TRemovedEvent onRemoved_;
  std::vector<uint8_t> buffer_;
  Thread thread_;  // last: it runs on everything above
};

}  // namespace tola::flash
