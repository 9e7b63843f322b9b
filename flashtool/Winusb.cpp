/*
 * Opens a USB device through the host, initialises the WinUSB function set on it and scans
 * interface 0 for interrupt pipes. The OUT pipe serves Write. The first IN pipe that yields a
 * transfer gets a monitor thread, which delivers reads and removal to the stored closures. Close
 * undoes all of this in reverse order and can be called at any point of a failed Open.
 */
#include "flashtool/Winusb.h"

#include <stdexcept>

namespace tola::flash {

TWinUsbDevice::TWinUsbDevice(TUsbHost& host, std::unique_ptr<TWinUsbFunctions> functions)
    : host_(host), functions_(std::move(functions)) {
  if (!functions_) throw std::runtime_error("the WinUSB function set is missing");
}

TWinUsbDevice::~TWinUsbDevice() {
  Close();
}

bool TWinUsbDevice::Open(const std::string& path) {
  TUsbStatus status = TUsbStatus::Error;
  device_ = host_.Open(path, kWinUsbMatch, status);
  if (!device_) return false;
  int endpoints = 0;
  initialised_ = functions_->Initialize(*device_);
  // Close frees the function set only if Initialize succeeded, so this early exit is covered
  // either way.
  if (!initialised_ || !functions_->QueryInterfaceSettings(*device_, 0, endpoints)) {
    Close();
    return false;
  }
  bool found = false;
  for (int index = 0; index < endpoints; ++index) {
    TWinUsbPipeInformation pipe;
    if (!functions_->QueryPipe(*device_, 0, index, pipe)) continue;
    if (pipe.PipeType != kPipeTypeInterrupt) continue;
    // A set high bit marks an IN pipe. With a clear bit it is OUT, and a later OUT pipe overwrites
    // an earlier one.
    if ((pipe.PipeId & 0x80) == 0) {
      outPipe_ = pipe.PipeId;
      continue;
    }
    // A later IN pipe replaces the remembered one, not the one the thread reads.
    inPipe_ = pipe.PipeId;
    if (!readThread_) {
      auto transfer = functions_->Pipe(*device_, inPipe_);
      if (!transfer) continue;
      readThread_ = std::make_unique<TMonitorThread>(std::move(transfer), kWinUsbTiming, onReceive_,
                                                     onRemoved_);
      readThread_->Start();
    }
    // found becomes true only once a read thread exists, so an IN pipe without a transfer does not
    // make Open succeed.
    found = true;
  }
  if (!found) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

void TWinUsbDevice::Close() {
  if (readThread_) {
    // The thread is asked to stop before the device is aborted and freed, so no read is left on a
    // freed handle.
    readThread_->Terminate();
    if (device_) device_->Abort();  // a pending read ends now, not at its slice
    readThread_.reset();
  }
  if (device_ && initialised_) functions_->Free(*device_);
  initialised_ = false;
  device_.reset();
  inPipe_ = outPipe_ = kNoPipe;
  open_ = false;
}

int TWinUsbDevice::Write(const uint8_t* data, int count) {
  if (!open_ || outPipe_ == kNoPipe || data == nullptr || count <= 0) return 0;
  auto transfer = functions_->Pipe(*device_, outPipe_);
  if (!transfer) return 0;
  // The transfer only reads the buffer; the USB layer takes it as writable for both directions.
  if (transfer->Submit(const_cast<uint8_t*>(data), count) != TUsbStatus::Ok) return 0;
  int transferred = 0;
  TUsbStatus status = transfer->Wait(kWriteWaitMs, transferred);
  // The second wait gives at most 2 × 50 = 100 ms before the write is given up.
  if (status == TUsbStatus::TimedOut) status = transfer->Wait(kWriteWaitMs, transferred);
  if (status == TUsbStatus::TimedOut) {
    // The cancel waits for the transfer to end, so the caller's buffer is not used after return.
    transfer->CancelAndWait(transferred);
    return 0;
  }
  return status == TUsbStatus::Ok ? transferred : 0;
}

void TWinUsbDevice::SetOnReceive(TRxBlockEvent onReceive) {
  onReceive_ = std::move(onReceive);
  // A running thread gets the new closure at once; otherwise it takes effect at the next Open.
  if (readThread_) readThread_->SetOnReceive(onReceive_);
}

}  // namespace tola::flash
