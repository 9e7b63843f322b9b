/// @file
/// @brief The exclusive lock on a USB serial converter's tty node, taken before the converter is
/// driven directly so a serial port in use is never taken away from its holder.
#pragma once

#include <string>

namespace tola {

/// The lock the serial port component takes on a tty (TIOCEXCL refuses other opens, flock the
/// lock), held while the converter is ours; move-only, released on destruction.
class TTtyLock {
 public:
  TTtyLock() = default;
  TTtyLock(TTtyLock&& other) noexcept;
  TTtyLock& operator=(TTtyLock&&) = delete;
  ~TTtyLock();

  /// Takes the lock on `node`. Does not block.
  /// @param[in] node the tty's device node, e.g. "/dev/ttyUSB0"
  /// @returns false when the tty cannot be shown free: another holder has it (the open or the
  /// lock is refused), or the node exists but may not be opened (EACCES, EPERM). A node that is
  /// gone or has no driver behind it holds nothing, and gives true with no lock held.
  bool Take(const std::string& node);

 private:
  int fd_ = -1;
};

}  // namespace tola
