/**
 * @brief libusb's asynchronous transfers behind TUsbTransfer (internal to platform/usb), for every
 * back end that runs transfers itself: the USB host's devices and the FTDI converters. A transfer
 * that waits on a device that takes nothing, or says nothing, is cancelled by Abort of its set at
 * once, so a close never waits for a transfer's time-out.
 */
#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/usb/UsbHost.h"

namespace tola {

class TLibUsbTransfer;

/**
 * The transfers of one open device. Abort cancels those that run and refuses new ones (Cancelled);
 * a transfer submitted at the same moment is either cancelled or refused, never left running.
 * Every member may be called from any thread.
 */
class TLibUsbTransferSet {
 public:
  void Abort();

 private:
  friend class TLibUsbTransfer;
  // Submits `raw` for `transfer` unless the set was aborted; `completed` is the transfer's flag.
  TUsbStatus Submit(TLibUsbTransfer* transfer, libusb_transfer* raw, int& completed);
  void Leave(TLibUsbTransfer* transfer);

  std::mutex mutex_;
  bool aborted_ = false;
  std::set<TLibUsbTransfer*> running_;
};

/**
 * One transfer on one endpoint of an open device, as TUsbTransfer says. Waits handle the events of
 * `context` (the libusb context the device was opened in) until the transfer has completed.
 */
class TLibUsbTransfer : public TUsbTransfer {
 public:
  /// `set` and `handle` outlive the transfer.
  TLibUsbTransfer(TLibUsbTransferSet& set, libusb_device_handle* handle, libusb_context* context,
                  TUsbEndpoint endpoint);
  ~TLibUsbTransfer() override;
  TLibUsbTransfer(const TLibUsbTransfer&) = delete;
  TLibUsbTransfer& operator=(const TLibUsbTransfer&) = delete;

  TUsbStatus Submit(uint8_t* buffer, int length) override {
    return SubmitWithin(buffer, length, 0);
  }
  /**
   * As Submit, with a limit that libusb itself puts on the transfer: once `timeoutMs` (0: none) has
   * passed it ends the transfer, and Wait returns TimedOut with the transfer over (not running),
   * with the bytes that went across. A caller that needs a limit on one transfer waits for it
   * without one (kUsbWaitForever), so TimedOut means only this.
   */
  TUsbStatus SubmitWithin(uint8_t* buffer, int length, uint32_t timeoutMs);
  TUsbStatus Wait(uint32_t timeoutMs, int& transferred) override;
  TUsbStatus CancelAndWait(int& transferred) override;
  TUsbStatus ClearHalt() override;

 private:
  friend class TLibUsbTransferSet;
  static void LIBUSB_CALL Completed(libusb_transfer* transfer);
  void Cancel() { libusb_cancel_transfer(transfer_); }
  TUsbStatus Finish(int& transferred);

  TLibUsbTransferSet& set_;
  libusb_device_handle* handle_;
  libusb_context* context_;
  TUsbEndpoint endpoint_;
  libusb_transfer* transfer_;
  // Written by the completion callback inside libusb's event handling and read under its event
  // lock (libusb_handle_events_timeout_completed), as libusb's own synchronous calls do.
  int completed_ = 1;
  bool running_ = false;
};

}  // namespace tola
