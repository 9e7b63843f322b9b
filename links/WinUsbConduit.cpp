/*
 * Builds the WinUSB link as the file-class conduit over a new WinUSB port.
 */
#include "links/WinUsbConduit.h"

namespace tola {

TWinUsbConduit::TWinUsbConduit(TUsbLinkServices services, TWinUsbPort::TLoader load)
    : TUsbConduit(std::make_unique<TWinUsbPort>(std::move(services), std::move(load))) {}

}  // namespace tola
