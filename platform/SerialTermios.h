/**
 * @brief The kernel's line settings for a serial device, applied through termios2 in one call.
 * Private to the serial device, in a unit of its own because the kernel's termios2 header cannot
 * share one with the C library's termios.
 *
 * termios2 carries any rate (BOTHER) and is applied without the C library's read-back, which
 * refuses a change that a driver adjusts (a pseudo-terminal always keeps 8 data bits and no
 * parity). As with any tty, the driver may adjust what it cannot do.
 */
#pragma once

#include <cstdint>

#include "platform/SerialDevice.h"

namespace tola::detail {

/// The c_cflag bits of `line` among CSIZE, PARENB, PARODD, CMSPAR, CSTOPB and CRTSCTS.
uint32_t SerialControlFlags(const SerialLineSettings& line);

/// Puts `fd` in raw mode with the settings of `line` (modem lines excepted). @returns 0, or errno.
int ApplyLineSettings(int fd, const SerialLineSettings& line);

}  // namespace tola::detail
