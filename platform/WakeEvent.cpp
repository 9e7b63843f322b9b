#include "platform/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/SystemError.h"

namespace tola {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) ThrowSystemError("eventfd");
}

WakeEvent::~WakeEvent() {
  close(fd_);
}

void WakeEvent::Set() {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and that counter is set already.
  (void)!write(fd_, &one, sizeof one);
}

void WakeEvent::Reset() {
  uint64_t value;
  (void)!read(fd_, &value, sizeof value);
}

bool WakeEvent::IsSet() const {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

}  // namespace tola
