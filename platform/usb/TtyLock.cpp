#include "platform/usb/TtyLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/DebugOutput.h"

namespace tola {

TTtyLock::TTtyLock(TTtyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TTtyLock::~TTtyLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool TTtyLock::Take(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A holder refuses the open (EBUSY). A node we may not open (a converter's tty left in a
    // group we are not in) cannot show there is none, so the converter is left alone then too.
    if (errno == EACCES || errno == EPERM) {
      DebugOutput("FTDI: " + node + " may not be opened, so its converter is left alone");
    }
    return errno != EBUSY && errno != EACCES && errno != EPERM;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace tola
