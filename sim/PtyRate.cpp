/*
 * Reads and sets a terminal's input and output bit rates through the kernel's termios2 ioctls,
 * which accept arbitrary rates and not only the standard ones.
 */
#include "sim/PtyRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tola::sim {

TerminalRates ReadTerminalRates(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return {};
  const auto output = static_cast<int32_t>(settings.c_ospeed);
  // An input rate of 0 means "the same as the output rate".
  const auto input = settings.c_ispeed != 0 ? static_cast<int32_t>(settings.c_ispeed) : output;
  return {input, output};
}

bool SetTerminalRate(int fd, int32_t rate) {
  if (rate <= 0) return false;
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Clearing both rate fields and setting BOTHER in each makes the kernel take c_ispeed and
  // c_ospeed as plain bit/s.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = static_cast<speed_t>(rate);
  settings.c_ospeed = static_cast<speed_t>(rate);
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace tola::sim
