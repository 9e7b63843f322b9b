/**
 * @brief A pseudo-terminal for the serial port tests: the port opens the slave by its path, the
 * test plays the device on the master.
 *
 * The test keeps a slave descriptor of its own, opened before the port's: it reads the line
 * settings the port gave the terminal (they belong to the slave side) and keeps the terminal up
 * while the port closes and reopens it. Closing the master hangs the slave up, as unplugging an
 * adapter does.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tests/helpers/WaitUntil.h"

namespace tola::test {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int SlaveFd() const { return slave_; }

  /// Writes all of `bytes` to the master (the device sends them).
  void Send(const std::string& bytes);
  /// Reads from the master until `count` bytes came, or nothing came for a minute (a guard
  /// against a hanging test, not a timing check).
  std::string Receive(size_t count);
  /// Closes the master: the port's side is hung up.
  void Unplug();

  /// The slave's output rate in bit/s, read through termios2 (non-standard rates included).
  int32_t OutputRate() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

/// Polls a condition until it holds; false after a minute (a guard, not a timing check).
inline constexpr BoundedWait Eventually{std::chrono::minutes(1)};

}  // namespace tola::test
