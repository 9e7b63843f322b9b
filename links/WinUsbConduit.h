/**
 * @brief The WinUSB link: built exactly as the USB file-class link (TUsbConduit), over a
 * `TWinUsbPort`; only its port name differs. Without the generic function set it never opens.
 */
#pragma once

#include "links/UsbConduit.h"
#include "links/WinUsb.h"

namespace tola {

class TWinUsbConduit : public TUsbConduit {
 public:
  /// @param[in] load the function set's loader (tests inject a missing one); empty: the system's
  explicit TWinUsbConduit(TUsbLinkServices services, TWinUsbPort::TLoader load = {});

  /// "wUSB QPX".
  std::string GetPortName() override { return "wUSB QPX"; }
};

}  // namespace tola
