/**
 * @brief The udev rule installed with the system, made from the ids in UsbIds.h: the adapter's
 * USB devices of both classes, its FTDI converters and their serial ports become accessible to
 * the `plugdev` group.
 */
#pragma once

#include <string>

namespace tola {

/// The rules file's text, one rule a line, "#" comments first.
std::string UdevRulesText();

}  // namespace tola
