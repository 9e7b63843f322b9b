/*
 * Lists, opens, reads and writes one USB adapter of either class. Open closes the previous device,
 * starts a new generation and wraps both events so every block and removal carries the generation
 * it came from. A file-class device is read by a monitor thread on its first IN endpoint, and each
 * Send writes through a new transfer on its first OUT endpoint. A WinUSB device delivers blocks
 * and removal through its own callbacks.
 */
#include "flashtool/DeviceIo.h"

#include <exception>

namespace tola::flash {

TDeviceIo::TDeviceIo(std::shared_ptr<TUsbHost> host, TWinUsbLoader loadWinUsb, TBlockEvent onBlock,
                     TGoneEvent onGone)
    : host_(std::move(host)),
      loadWinUsb_(std::move(loadWinUsb)),
      onBlock_(std::move(onBlock)),
      onGone_(std::move(onGone)) {}

TDeviceIo::~TDeviceIo() {
  Close();
}

std::vector<TFoundDevice> TDeviceIo::FindDevices() {
  std::vector<TFoundDevice> found;
  for (const auto& [match, kind] :
       {std::pair{kFileClassMatch, dkFileClass}, std::pair{kWinUsbMatch, dkWinUsb}}) {
    for (TUsbDeviceInfo& info : host_->Enumerate(match)) {
      found.push_back({std::move(info.FriendlyName), std::move(info.Path), kind});
    }
  }
  return found;
}

bool TDeviceIo::Open(const std::string& path, TDeviceKind kind) {
  Close();
  // Both lambdas capture this value, so a block from a device closed since then still carries its
  // old number.
  const uint64_t generation = ++generation_;
  auto onBlock = [this, generation](const uint8_t* data, int count) {
    if (onBlock_) onBlock_(generation, std::vector<uint8_t>(data, data + count));
  };
  auto onGone = [this, generation] {
    if (onGone_) onGone_(generation);
  };
  if (kind != dkWinUsb) {
    if (!OpenFileClass(path)) return false;
    if (const auto in = [&]() -> std::optional<uint8_t> {
          for (const TUsbEndpoint& endpoint : fileDevice_->Endpoints()) {
            if (endpoint.In()) return endpoint.Address;
          }
          return std::nullopt;
        }()) {
      monitorThread_ = std::make_unique<TMonitorThread>(fileDevice_->NewTransfer(*in),
                                                        kFileClassTiming, onBlock, onGone);
      monitorThread_->Start();
    }
    openPath_ = path;
    return true;
  }
  try {
    // A missing loader passes null; a missing WinUSB function set surfaces as an exception caught
    // below.
    auto device = std::make_unique<TWinUsbDevice>(*host_, loadWinUsb_ ? loadWinUsb_() : nullptr);
    device->SetOnRemoved(onGone);
    if (!device->Open(path)) return false;
    device->SetOnReceive(onBlock);
    winUsbDevice_ = std::move(device);
    openPath_ = path;
    return true;
  } catch (const std::exception&) {
    return false;  // the function set is missing: no device, no message
  }
}

bool TDeviceIo::OpenFileClass(const std::string& path) {
  TUsbStatus status = TUsbStatus::Error;
  auto device = host_->Open(path, kFileClassMatch, status);
  if (!device) return false;
  uint8_t out = 0;
  bool hasIn = false;
  for (const TUsbEndpoint& endpoint : device->Endpoints()) {
    if (endpoint.In()) {
      hasIn = true;
    } else if (out == 0) {
      out = endpoint.Address;
    }
  }
  // A device needs both directions, or it stays closed and unowned.
  if (!hasIn || out == 0) return false;
  fileDevice_ = std::move(device);
  fileOutEndpoint_ = out;
  return true;
}

void TDeviceIo::Close() {
  if (winUsbDevice_) {
    winUsbDevice_->Close();
    winUsbDevice_.reset();
  }
  if (monitorThread_) {
    monitorThread_->Terminate();
    if (fileDevice_) fileDevice_->Abort();  // the pending read ends now, not at its slice
    monitorThread_.reset();
  }
  fileDevice_.reset();
  openPath_.clear();
}

TSendResult TDeviceIo::Send(const uint8_t* data, int count) {
  TSendResult result;
  // Null or empty input writes nothing: ok false, waitResult still all ones.
  if (data == nullptr || count <= 0) return result;
  if (winUsbDevice_) {
    result.written = winUsbDevice_->Write(data, count);
    result.ok = result.written == count;
    return result;
  }
  if (!fileDevice_) return result;
  // The transfer is created per write, so no state from one frame carries into the next.
  auto transfer = fileDevice_->NewTransfer(fileOutEndpoint_);
  // The transfer only reads the buffer; the USB layer takes it as writable for both directions.
  if (!transfer || transfer->Submit(const_cast<uint8_t*>(data), count) != TUsbStatus::Ok) {
    return result;
  }
  TUsbStatus status = transfer->Wait(kFileWriteWaitMs, result.transferred);
  if (status == TUsbStatus::TimedOut) {
    result.waitResult = kWaitTimedOut;
    // Waits for the cancel to finish before returning, so the transfer is done with the caller's
    // buffer; written stays 0 even if some bytes went out.
    transfer->CancelAndWait(result.transferred);
    return result;
  }
  result.waitResult = kWaitCompleted;
  result.written = result.transferred;
  // A short transfer still reports its byte count in written, but ok only holds when every byte
  // went and the status is Ok.
  result.ok = status == TUsbStatus::Ok && result.transferred == count;
  return result;
}

}  // namespace tola::flash
