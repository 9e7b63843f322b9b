/**
 * @brief The generic-driver function set ("winusb.dll" on the original platform): initialise an
 * interface on an open device, query its setting and pipes, free it. On Linux the set is built on
 * the USB layer (UsbHost.h), so it is always present; it sits behind this interface so that a test
 * can take it away (a null library) or script its answers.
 */
#pragma once

#include <memory>

#include "platform/usb/UsbHost.h"

namespace tola {

/// Pipe types as the function set reports them.
inline constexpr uint8_t kPipeTypeBulk = 2;
inline constexpr uint8_t kPipeTypeInterrupt = 3;

struct TWinUsbPipeInformation {
  uint8_t PipeType = 0;  ///< kPipeTypeBulk, kPipeTypeInterrupt, ...
  uint8_t PipeId = 0;    ///< the endpoint address; bit 7 set: IN
};

class TWinUsbFunctions {
 public:
  virtual ~TWinUsbFunctions() = default;
  /// "WinUsb_Initialize": the interface of an open device. @returns false on failure.
  virtual bool Initialize(TUsbDevice& device) = 0;
  /// "WinUsb_Free".
  virtual void Free(TUsbDevice& device) = 0;
  /// "WinUsb_QueryInterfaceSettings" of alternate setting `alternate`: its endpoint count.
  virtual bool QueryInterfaceSettings(TUsbDevice& device, uint8_t alternate,
                                      int& endpointCount) = 0;
  /// "WinUsb_QueryPipe": endpoint `index` of the setting. @returns false past the last one.
  virtual bool QueryPipe(TUsbDevice& device, uint8_t alternate, int index,
                         TWinUsbPipeInformation& pipe) = 0;
  /// A transfer on a pipe ("WinUsb_ReadPipe" / "WinUsb_WritePipe"); null for an unknown pipe.
  virtual std::unique_ptr<TUsbTransfer> Pipe(TUsbDevice& device, uint8_t pipeId) = 0;
};

/// The function set over the USB layer: the device's endpoints of alternate setting 0.
std::unique_ptr<TWinUsbFunctions> LoadWinUsbFunctions();

}  // namespace tola
