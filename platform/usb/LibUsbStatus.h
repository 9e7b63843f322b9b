/**
 * @brief libusb's result codes as our statuses (internal to platform/usb), for every back end that
 * calls libusb itself: the USB host and the converters' own transfers.
 */
#pragma once

#include <libusb.h>

#include "platform/usb/UsbHost.h"

namespace tola {

/// LIBUSB_ERROR_PIPE -> Stall, LIBUSB_ERROR_NO_DEVICE -> NoDevice, LIBUSB_ERROR_TIMEOUT ->
/// TimedOut, ...; a code it does not know -> Error.
TUsbStatus FromLibUsb(int code);

/// How an asynchronous transfer ended: LIBUSB_TRANSFER_COMPLETED -> Ok, ..._CANCELLED -> Cancelled,
/// ..._STALL -> Stall, ...; a status it does not know -> Error.
TUsbStatus FromTransfer(libusb_transfer_status status);

}  // namespace tola
