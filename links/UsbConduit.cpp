/*
 * Presents a USB connection thread as a link: removal turns into ReportClosed, Open and IsOpen
 * both report whether a device is held, and Close only detaches the receive closure.
 */
#include "links/UsbConduit.h"

namespace tola {

TUsbConduit::TUsbConduit(TUsbLinkServices services)
    : TUsbConduit(std::make_unique<TUsbPort>(std::move(services))) {}

TUsbConduit::TUsbConduit(std::unique_ptr<TUsbConnection> port) : port_(std::move(port)) {
  // Delivery stays off until the manager sets a closure.
  port_->SetOnReceive(nullptr);
  port_->OnRemoved = [this] { ReportClosed(); };
  port_->Start();
}

TUsbConduit::~TUsbConduit() {
  port_->Stop();
}

bool TUsbConduit::Open(const std::string&, const std::string&) {
  return port_->DeviceOpen();
}

void TUsbConduit::Close() {
  port_->SetOnReceive(nullptr);
}

bool TUsbConduit::IsOpen() {
  return port_->DeviceOpen();
}

void TUsbConduit::SetOnReceive(TRxDataEvent onReceive) {
  port_->SetOnReceive(std::move(onReceive));
}

int TUsbConduit::Write(const uint8_t* data, int count) {
  return port_->WriteDevice(data, count);
}

}  // namespace tola
