/**
 * @brief The connection thread of the WinUSB link: finds a device of the adapter's generic-driver
 * interface (kWinUsbMatch), opens it, initialises its interface through the generic function set
 * and reads the first interrupt IN pipe on a `TWinUsbRxThread`; writes go to the interrupt OUT
 * pipe. A device without both is not an adapter. Built as the file-class link is (see
 * TUsbConnection); without the function set the link never opens a device.
 */
#pragma once

#include <functional>
#include <memory>

#include "links/UsbConnection.h"
#include "platform/usb/WinUsbFunctions.h"

namespace tola {

/// The read thread of the WinUSB link: as TUsbRxThread, on the interface's IN pipe.
class TWinUsbRxThread : public TUsbRxThread {
 public:
  TWinUsbRxThread(std::shared_ptr<TUsbDevice> device, std::unique_ptr<TUsbTransfer> read,
                  TRxDataSlot& onReceive, TOnFailure onFailure)
      : TUsbRxThread(std::move(device), std::move(read), onReceive, std::move(onFailure),
                     "WinUSB QPX Rx Thread starting.", "wusb-rx") {}
};

class TWinUsbPort : public TUsbConnection {
 public:
  /// Loads the function set ("WinUSB.dll"); null when it is missing.
  using TLoader = std::function<std::unique_ptr<TWinUsbFunctions>()>;

  /// @param[in] load the function set's loader; empty: the system's (LoadWinUsbFunctions)
  explicit TWinUsbPort(TUsbLinkServices services, TLoader load = {});
  ~TWinUsbPort() override;

  /// The pipes of the open device (255: none); connection thread.
  uint8_t InPipe = 255;
  uint8_t OutPipe = 255;

 protected:
  bool CanOpen() const override { return functions_ != nullptr; }
  /// Opens the device, initialises its interface and walks its pipes: interrupt pipes only; the
  /// first IN pipe is read, the last OUT pipe written. @returns why not (device closed again):
  /// Error when the initialisation fails, Invalid when there is no interrupt IN or no interrupt
  /// OUT pipe (not an adapter).
  TUsbStatus OpenDevice(const std::string& path) override;
  /// Frees the interface, then lets the device close.
  void CloseDevice() override;
  std::unique_ptr<TUsbTransfer> WriteTransfer(TUsbDevice& device, uint8_t pipe) override {
    return functions_->Pipe(device, pipe);
  }

 private:
  std::unique_ptr<TWinUsbFunctions> functions_;
};

}  // namespace tola
