/**
 * @brief The firmware tool's access to a WinUSB-class device: one open per object, its
 * interrupt pipes found by querying the interface, a read thread on the IN pipe.
 *
 * Smaller than the server's WinUSB link: no connection thread and no logging.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flashtool/Monitorthread.h"
#include "platform/usb/UsbHost.h"
#include "platform/usb/WinUsbFunctions.h"

namespace tola::flash {

class TWinUsbDevice {
 public:
  static constexpr uint8_t kNoPipe = 0xFF;
  static constexpr uint32_t kWriteWaitMs = 50;  // waited twice before the write is cancelled

  /**
   * @param[in] functions the generic-driver function set
   * @throws std::runtime_error when `functions` is null: the set could not be loaded
   */
  TWinUsbDevice(TUsbHost& host, std::unique_ptr<TWinUsbFunctions> functions);
  ~TWinUsbDevice();
  TWinUsbDevice(const TWinUsbDevice&) = delete;
  TWinUsbDevice& operator=(const TWinUsbDevice&) = delete;

  /// Opens the device and starts reading its interrupt IN pipe.
  /// @returns false when it cannot be opened or has no interrupt IN pipe.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return open_; }
  /// @returns the bytes written, 0 on failure (not open, no OUT pipe, or no completion in 100 ms).
  int Write(const uint8_t* data, int count);
  /// The read thread's closures; a null closure stops delivery.
  void SetOnReceive(TRxBlockEvent onReceive);
  void SetOnRemoved(TRemovedEvent onRemoved) { onRemoved_ = std::move(onRemoved); }

 private:
  TUsbHost& host_;
  std::unique_ptr<TWinUsbFunctions> functions_;
  bool open_ = false;
  bool initialised_ = false;
  std::unique_ptr<TUsbDevice> device_;
  std::unique_ptr<TMonitorThread> readThread_;
  uint8_t inPipe_ = kNoPipe;
  uint8_t outPipe_ = kNoPipe;
  TRxBlockEvent onReceive_;
  TRemovedEvent onRemoved_;
};

}  // namespace tola::flash
