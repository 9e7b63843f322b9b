/*
 * Opens a matched device for the file-class link. OpenHandle from the base gets the handle. The
 * first bulk or interrupt IN endpoint feeds a new read thread, and the first such OUT endpoint
 * becomes the write pipe given to Attach. A device lacking either is passed over as Invalid.
 */
#include "links/Usb.h"

#include <algorithm>

namespace tola {

TUsbPort::TUsbPort(TUsbLinkServices services)
    : TUsbConnection(std::move(services), kFileClassMatch, "usb-search", "USB") {}

TUsbPort::~TUsbPort() {
  Stop();
}

TUsbStatus TUsbPort::OpenDevice(const std::string& path) {
  TUsbStatus status = TUsbStatus::Error;
  std::shared_ptr<TUsbDevice> device = OpenHandle(path, status);
  if (!device) return status;
  const auto& endpoints = device->Endpoints();
  const auto usable = [](const TUsbEndpoint& e) {
    return e.Type == TUsbEndpointType::Bulk || e.Type == TUsbEndpointType::Interrupt;
  };
  const auto in = std::find_if(endpoints.begin(), endpoints.end(),
                               [&](const TUsbEndpoint& e) { return usable(e) && e.In(); });
  const auto out = std::find_if(endpoints.begin(), endpoints.end(),
                                [&](const TUsbEndpoint& e) { return usable(e) && !e.In(); });
  // The read transfer is made only when both endpoints exist; a null transfer, for any reason,
  // takes the Invalid path.
  std::unique_ptr<TUsbTransfer> read =
      in != endpoints.end() && out != endpoints.end() ? device->NewTransfer(in->Address) : nullptr;
  if (!read) {
    // The device closes as it goes out of scope.
    Trace("Unable to open a handle to the USB QPX device.");
    PassedOver(path, "not an adapter: it lacks a bulk or interrupt IN or OUT endpoint");
    return TUsbStatus::Invalid;
  }
  auto rx =
      std::make_unique<TUsbRxThread>(device, std::move(read), ReceiveSlot(), ReadFailureHandler());
  Attach(std::move(device), std::move(rx), out->Address);
  return TUsbStatus::Ok;
}

void TUsbPort::CloseDevice() {
  Trace("Closing the handle to the USB QPX device.");
  ReleaseDevice();
}

}  // namespace tola
