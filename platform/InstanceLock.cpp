#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"

namespace tola {
std::optional<InstanceLock> InstanceLock::TryAcquire(const std::string& windowsName) {
  const std::string name = PosixObjectName(windowsName);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    (void)fchmod(fd, 0666);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return std::nullopt;
    }
    // The previous holder unlinks at exit; a lock on its old object would not exclude anyone.
    if (SharedObjectNamesDescriptor(name, fd)) return InstanceLock(name, fd);
    close(fd);
  }
  return std::nullopt;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  shm_unlink(name_.c_str());
  close(fd_);
}

}  // namespace tola
