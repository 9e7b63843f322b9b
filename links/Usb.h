/**
 * @brief The connection thread of the USB file-class link: finds a device of the adapter's
 * file-class interface (kFileClassMatch), opens the first one exclusively and reads its bulk IN
 * endpoint on a `TUsbRxThread`; writes go to its OUT endpoint. See TUsbConnection for the search,
 * removal and threads.
 */
#pragma once

#include "links/UsbConnection.h"

namespace tola {

class TUsbPort : public TUsbConnection {
 public:
  explicit TUsbPort(TUsbLinkServices services);
  ~TUsbPort() override;

 protected:
  /// Opens the device, takes its first IN and first OUT endpoint and starts the read thread.
  /// @returns why not (traced) when the open fails; Invalid when the device lacks either
  /// endpoint (not an adapter).
  TUsbStatus OpenDevice(const std::string& path) override;
  void CloseDevice() override;
};

}  // namespace tola
