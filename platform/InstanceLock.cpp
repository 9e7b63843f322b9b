#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "platform/SystemError.h"

namespace tola {
std::optional<InstanceLock> InstanceLock::TryAcquire(const std::string& windowsName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = PrepareSharedObjectPath(PosixObjectName(windowsName));
    if (path.empty()) {
      // Not "another one runs": nothing of ours can exist at all, and the caller must say so.
      const int error = errno;
      throw SystemError(error == EEXIST ? "every name for it belongs to another user"
                                        : std::string("cannot make it: ") + std::strerror(error),
                        error);
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // ENOENT: the last object of another process went, and its directory with it.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return std::nullopt;
    // Another user's file under our name is neither locked nor removed by us.
    if (!SharedObjectIsOurs(fd, path) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return std::nullopt;
    }
    // The previous holder unlinks at exit; a lock on its old object would not exclude anyone.
    if (SharedObjectNamesDescriptor(path, fd)) return InstanceLock(path, fd);
    close(fd);
  }
  return std::nullopt;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  RemoveEmptySharedObjectDirectory(path_);
  close(fd_);
}

}  // namespace tola
