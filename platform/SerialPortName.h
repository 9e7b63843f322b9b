/**
 * @brief Where a serial port's name leads on this system: the one place that maps port names.
 *
 * A port's name is its device path ("/dev/ttyUSB0"). A name without a '/' lies under /dev
 * ("ttyUSB0" -> "/dev/ttyUSB0"), and the default name "COM1" stands for the first on-board port,
 * "/dev/ttyS0".
 */
#pragma once

#include <string>

namespace tola {

/// The device path of port `name`; an empty name stays empty (it opens nothing).
std::string SerialDevicePath(const std::string& name);

}  // namespace tola
