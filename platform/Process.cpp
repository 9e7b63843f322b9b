#include "platform/Process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tola {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

bool ProcessExists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // EPERM means the process exists but belongs to someone else.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace tola
