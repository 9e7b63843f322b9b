/**
 * @brief The firmware tool's side of the USB link: lists the adapters of both interface classes,
 * opens one at a time exclusively (a device the server holds is busy), writes frames, and hands
 * every block read to the window thread's queue.
 *
 * Blocks and removals carry the generation of the device they came from; every open starts a new
 * generation, so the window drops what arrives late from a device that is no longer the open one.
 *
 * All members run on the window thread; the two events run on the read thread.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flashtool/DeviceList.h"
#include "flashtool/Monitorthread.h"
#include "flashtool/Winusb.h"
#include "platform/usb/UsbHost.h"

namespace tola::flash {

/// The outcome of one write, with the figures of the failure trace line.
struct TSendResult {
  bool ok = false;
  uint32_t waitResult = 0xFFFFFFFF;  // 0 completed, 0x102 timed out, all ones: no wait
  int written = 0;
  int transferred = 0;
};

class TDeviceIo {
 public:
  static constexpr uint32_t kFileWriteWaitMs = 200;
  static constexpr uint32_t kWaitCompleted = 0;
  static constexpr uint32_t kWaitTimedOut = 0x102;

  using TBlockEvent = std::function<void(uint64_t generation, std::vector<uint8_t> block)>;
  using TGoneEvent = std::function<void(uint64_t generation)>;
  using TWinUsbLoader = std::function<std::unique_ptr<TWinUsbFunctions>()>;

  /// @param[in] onBlock, onGone run on the read thread: post them to the window thread
  TDeviceIo(std::shared_ptr<TUsbHost> host, TWinUsbLoader loadWinUsb, TBlockEvent onBlock,
            TGoneEvent onGone);
  ~TDeviceIo();
  TDeviceIo(const TDeviceIo&) = delete;
  TDeviceIo& operator=(const TDeviceIo&) = delete;

  /// The present devices: the file-class ones, then the WinUSB-class ones.
  std::vector<TFoundDevice> FindDevices();
  /**
   * Opens a device after closing the open one.
   * @returns false when it could not be opened; for a file-class device the window then tells
   * the user.
   */
  bool Open(const std::string& path, TDeviceKind kind);
  void Close();
  bool IsOpen() const { return fileDevice_ != nullptr || winUsbDevice_ != nullptr; }
  const std::string& OpenPath() const { return openPath_; }
  /// The open device's generation; blocks of any other are stale.
  uint64_t Generation() const { return generation_; }
  /// Writes a whole frame: at most 200 ms for a file-class device, 100 ms for WinUSB.
  TSendResult Send(const uint8_t* data, int count);

 private:
  bool OpenFileClass(const std::string& path);

  std::shared_ptr<TUsbHost> host_;
  TWinUsbLoader loadWinUsb_;
  TBlockEvent onBlock_;
  TGoneEvent onGone_;
  uint64_t generation_ = 0;
  std::string openPath_;
  std::unique_ptr<TUsbDevice> fileDevice_;
  uint8_t fileOutEndpoint_ = 0;
  std::unique_ptr<TMonitorThread> monitorThread_;
  std::unique_ptr<TWinUsbDevice> winUsbDevice_;
};

}  // namespace tola::flash
