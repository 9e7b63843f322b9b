#include "platform/usb/LibUsbTransfer.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/usb/LibUsbStatus.h"

namespace tola {
namespace {

constexpr std::chrono::microseconds kLongestEventPass = std::chrono::seconds(60);

}  // namespace

void TLibUsbTransferSet::Abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  for (TLibUsbTransfer* transfer : running_) transfer->Cancel();
}

// Under the lock Abort takes, so an abort either finds the transfer running and cancels it, or
// comes first and refuses it: a thread that waits for the transfer without a time limit is never
// left waiting.
TUsbStatus TLibUsbTransferSet::Submit(TLibUsbTransfer* transfer, libusb_transfer* raw,
                                      int& completed) {
  std::lock_guard lock(mutex_);
  if (aborted_) return TUsbStatus::Cancelled;
  completed = 0;
  const int result = libusb_submit_transfer(raw);
  if (result != LIBUSB_SUCCESS) {
    completed = 1;
    return FromLibUsb(result);
  }
  running_.insert(transfer);
  return TUsbStatus::Ok;
}

void TLibUsbTransferSet::Leave(TLibUsbTransfer* transfer) {
  std::lock_guard lock(mutex_);
  running_.erase(transfer);
}

TLibUsbTransfer::TLibUsbTransfer(TLibUsbTransferSet& set, libusb_device_handle* handle,
                                 libusb_context* context, TUsbEndpoint endpoint)
    : set_(set),
      handle_(handle),
      context_(context),
      endpoint_(endpoint),
      transfer_(libusb_alloc_transfer(0)) {}

TLibUsbTransfer::~TLibUsbTransfer() {
  if (running_) {
    int ignored = 0;
    CancelAndWait(ignored);
  }
  libusb_free_transfer(transfer_);
}

void LIBUSB_CALL TLibUsbTransfer::Completed(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

TUsbStatus TLibUsbTransfer::SubmitWithin(uint8_t* buffer, int length, uint32_t timeoutMs) {
  if (transfer_ == nullptr || running_ || length < 0) return TUsbStatus::Error;
  if (endpoint_.Type == TUsbEndpointType::Interrupt) {
    libusb_fill_interrupt_transfer(transfer_, handle_, endpoint_.Address, buffer, length,
                                   &Completed, &completed_, timeoutMs);
  } else {
    libusb_fill_bulk_transfer(transfer_, handle_, endpoint_.Address, buffer, length, &Completed,
                              &completed_, timeoutMs);
  }
  const TUsbStatus status = set_.Submit(this, transfer_, completed_);
  running_ = status == TUsbStatus::Ok;
  return status;
}

TUsbStatus TLibUsbTransfer::Finish(int& transferred) {
  running_ = false;
  set_.Leave(this);
  transferred = transfer_->actual_length;
  return FromTransfer(transfer_->status);
}

TUsbStatus TLibUsbTransfer::Wait(uint32_t timeoutMs, int& transferred) {
  transferred = 0;
  if (!running_) return TUsbStatus::Error;
  const bool forever = timeoutMs == kUsbWaitForever;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (completed_ == 0) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !forever) return TUsbStatus::TimedOut;
    // libusb turns the time-out into a poll time-out of int milliseconds: one pass stays well
    // within it, and a wait without limit takes another pass.
    left = std::clamp<std::chrono::microseconds>(left, std::chrono::microseconds(0),
                                                 kLongestEventPass);
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    const int result = libusb_handle_events_timeout_completed(context_, &tv, &completed_);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_INTERRUPTED) break;
  }
  if (completed_ == 0) {
    // Event handling itself failed: take the transfer back before its buffer is released.
    return CancelAndWait(transferred) == TUsbStatus::Ok ? TUsbStatus::Ok : TUsbStatus::Error;
  }
  return Finish(transferred);
}

TUsbStatus TLibUsbTransfer::CancelAndWait(int& transferred) {
  transferred = 0;
  if (!running_) return TUsbStatus::Error;
  libusb_cancel_transfer(transfer_);
  while (completed_ == 0) {
    if (libusb_handle_events_completed(context_, &completed_) != LIBUSB_SUCCESS) {
      // A device in trouble still completes every submitted transfer (libusb reaps them on
      // close); wait a little and go on handling events.
      usleep(1000);
    }
  }
  return Finish(transferred);
}

TUsbStatus TLibUsbTransfer::ClearHalt() {
  if (running_) return TUsbStatus::Error;
  return FromLibUsb(libusb_clear_halt(handle_, endpoint_.Address));
}

}  // namespace tola
