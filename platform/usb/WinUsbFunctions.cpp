/*
 * Implements the generic-driver function set over the USB layer. Only alternate setting 0 exists,
 * and its endpoints are the device's endpoint list, in order. A pipe is a transfer the device
 * creates for one endpoint address. Initialising and freeing an interface do nothing.
 */
#include "platform/usb/WinUsbFunctions.h"

namespace tola {
namespace {

class TUsbLayerWinUsb : public TWinUsbFunctions {
 public:
  // Opening the device already claimed its interface.
  bool Initialize(TUsbDevice&) override { return true; }
  void Free(TUsbDevice&) override {}
  bool QueryInterfaceSettings(TUsbDevice& device, uint8_t alternate, int& count) override {
    if (alternate != 0) return false;
    count = static_cast<int>(device.Endpoints().size());
    return true;
  }
  bool QueryPipe(TUsbDevice& device, uint8_t alternate, int index,
                 TWinUsbPipeInformation& pipe) override {
    const auto& endpoints = device.Endpoints();
    // The index must lie in 0..count-1, where count is the number QueryInterfaceSettings reported.
    // An index past the end fails, which is how a caller finds the last pipe.
    if (alternate != 0 || index < 0 || index >= static_cast<int>(endpoints.size())) return false;
    pipe.PipeType = static_cast<uint8_t>(endpoints[index].Type);
    pipe.PipeId = endpoints[index].Address;
    return true;
  }
  std::unique_ptr<TUsbTransfer> Pipe(TUsbDevice& device, uint8_t pipeId) override {
    return device.NewTransfer(pipeId);
  }
};

}  // namespace

std::unique_ptr<TWinUsbFunctions> LoadWinUsbFunctions() {
  return std::make_unique<TUsbLayerWinUsb>();
}

}  // namespace tola
