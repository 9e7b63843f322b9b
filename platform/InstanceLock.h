/**
 * @brief A machine-wide "only one of us runs" lock, held for the life of the holder.
 *
 * An exclusive flock on a small file among the user's shared objects (mode 0600; another user's
 * file under the name is never used). The kernel drops the lock when the holder's process ends in
 * any way, so a crashed holder never blocks the next start.
 */
#pragma once

#include <optional>
#include <string>

namespace tola {

class InstanceLock {
 public:
  /**
   * @param[in] windowsName the lock's name, mapped like every object name
   * @returns the held lock, or nothing when another live process holds it (or it cannot be made).
   * @throws SystemError when there is no folder for the user's shared objects at all (every name
   * for it belongs to another user, code EEXIST, or it cannot be created, with that errno).
   */
  static std::optional<InstanceLock> TryAcquire(const std::string& windowsName);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  /// Removes the name and releases the lock.
  ~InstanceLock();

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace tola
