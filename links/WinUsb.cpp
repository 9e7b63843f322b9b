#include "links/WinUsb.h"

namespace tola {

TWinUsbPort::TWinUsbPort(TUsbLinkServices services, TLoader load)
    : TUsbConnection(std::move(services), kWinUsbMatch, "wusb-search", "WinUSB"),
      functions_(load ? load() : LoadWinUsbFunctions()) {}

TWinUsbPort::~TWinUsbPort() {
  Stop();
}

TUsbStatus TWinUsbPort::OpenDevice(const std::string& path) {
  TUsbStatus status = TUsbStatus::Error;
  std::shared_ptr<TUsbDevice> device = OpenHandle(path, status);
  if (!device) return status;
  InPipe = kNoPipe;
  OutPipe = kNoPipe;
  int endpoints = 0;
  if (!functions_->Initialize(*device)) {
    PassedOver(path, "its interface could not be set up");
    return TUsbStatus::Error;
  }
  std::unique_ptr<TWinUsbRxThread> rx;
  if (functions_->QueryInterfaceSettings(*device, 0, endpoints)) {
    for (int index = 0; index < endpoints; ++index) {
      TWinUsbPipeInformation pipe;
      if (!functions_->QueryPipe(*device, 0, index, pipe) || pipe.PipeType != kPipeTypeInterrupt) {
        continue;
      }
      if ((pipe.PipeId & 0x80) == 0) {
        OutPipe = pipe.PipeId;
        continue;
      }
      InPipe = pipe.PipeId;
      if (!rx) {
        // The read thread reads the first interrupt IN pipe.
        std::unique_ptr<TUsbTransfer> read = functions_->Pipe(*device, pipe.PipeId);
        if (read) {
          rx = std::make_unique<TWinUsbRxThread>(device, std::move(read), ReceiveSlot(),
                                                 ReadFailureHandler());
        }
      }
    }
  }
  if (!rx || OutPipe == kNoPipe) {
    // Free the interface; the device closes as it goes out of scope (a read thread made for it
    // never ran).
    PassedOver(path, "not an adapter: it lacks an interrupt IN or OUT pipe");
    rx.reset();
    functions_->Free(*device);
    InPipe = kNoPipe;
    OutPipe = kNoPipe;
    return TUsbStatus::Invalid;
  }
  Attach(std::move(device), std::move(rx), OutPipe);
  return TUsbStatus::Ok;
}

void TWinUsbPort::CloseDevice() {
  Trace("Closing the handle to the USB QPX device.");
  std::shared_ptr<TUsbDevice> device = CurrentDevice();
  ReleaseDevice();
  // The interface goes before the device does (a write in progress may hold the device a moment
  // longer; it was aborted and fails).
  if (device) functions_->Free(*device);
  InPipe = kNoPipe;
  OutPipe = kNoPipe;
}

}  // namespace tola
