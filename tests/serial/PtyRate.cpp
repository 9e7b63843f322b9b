// The termios2 view of the line rate lives apart: the kernel's termios2 header cannot share a unit
// with the C library's termios.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "tests/serial/Pty.h"

namespace tola::test {

int32_t Pty::OutputRate() const {
  termios2 settings{};
  if (ioctl(slave_, TCGETS2, &settings) != 0) return -1;
  return static_cast<int32_t>(settings.c_ospeed);
}

}  // namespace tola::test
