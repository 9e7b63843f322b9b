/**
 * @brief libusb's result codes as our statuses (internal to platform/usb), for every back end that
 * calls libusb itself: the USB host and the converters' own transfers.
 */
#pragma once

#include "platform/usb/UsbHost.h"

namespace tola {

/// LIBUSB_ERROR_PIPE -> Stall, LIBUSB_ERROR_NO_DEVICE -> NoDevice, LIBUSB_ERROR_TIMEOUT ->
/// TimedOut, ...; a code it does not know -> Error.
TUsbStatus FromLibUsb(int code);

}  // namespace tola
