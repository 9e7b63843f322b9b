#include "links/Usb.h"

#include <algorithm>

namespace tola {

TUsbPort::TUsbPort(TUsbLinkServices services)
    : TUsbConnection(std::move(services), kFileClassMatch, "usb-search", "USB") {}

TUsbPort::~TUsbPort() {
  Stop();
}

bool TUsbPort::OpenDevice(const std::string& path) {
  std::shared_ptr<TUsbDevice> device = OpenHandle(path);
  if (!device) return false;
  const auto& endpoints = device->Endpoints();
  const auto usable = [](const TUsbEndpoint& e) {
    return e.Type == TUsbEndpointType::Bulk || e.Type == TUsbEndpointType::Interrupt;
  };
  const auto in = std::find_if(endpoints.begin(), endpoints.end(),
                               [&](const TUsbEndpoint& e) { return usable(e) && e.In(); });
  const auto out = std::find_if(endpoints.begin(), endpoints.end(),
                                [&](const TUsbEndpoint& e) { return usable(e) && !e.In(); });
  std::unique_ptr<TUsbTransfer> read =
      in != endpoints.end() ? device->NewTransfer(in->Address) : nullptr;
  if (!read) {
    Trace("Unable to open a handle to the USB QPX device.");
    PassedOver(path, "not an adapter: no bulk or interrupt IN endpoint");
    return false;
  }
  auto rx =
      std::make_unique<TUsbRxThread>(device, std::move(read), ReceiveSlot(), ReadFailureHandler());
  Attach(std::move(device), std::move(rx), out != endpoints.end() ? out->Address : kNoPipe);
  return true;
}

void TUsbPort::CloseDevice() {
  Trace("Closing the handle to the USB QPX device.");
  ReleaseDevice();
}

}  // namespace tola
