/**
 * @brief The udev rule installed with the system, made from the ids in UsbIds.h: the adapter's
 * USB devices of both classes, its own FTDI converter and that converter's serial port become
 * accessible to the `plugdev` group. FTDI's plain converter, which many other serial adapters
 * carry, keeps its group (and its serial port stays `dialout`'s); only the user at the seat gets
 * access to its USB device.
 */
#pragma once

#include <string>

namespace tola {

/// The rules file's text, one rule a line, "#" comments first.
std::string UdevRulesText();

}  // namespace tola
