/**
 * @brief The line rates of a pseudo-terminal as the host set them, read and set from either side
 * (the kernel keeps one set of line settings, the slave's, and a master's ioctls reach them).
 *
 * A unit of its own: the kernel's termios2 header cannot share one with the C library's termios.
 */
#pragma once

#include <cstdint>

namespace tola::sim {

struct TerminalRates {
  int32_t input = 0;   ///< bit/s the terminal receives at (what the adapter's bytes must match)
  int32_t output = 0;  ///< bit/s the terminal sends at (what the host's bytes were sent at)
};

/// @returns the rates, non-standard ones included; both 0 when they cannot be read.
TerminalRates ReadTerminalRates(int fd);
/// Sets both rates to `rate` bit/s, any positive rate. @returns false when refused.
bool SetTerminalRate(int fd, int32_t rate);

}  // namespace tola::sim
