/*
 * Opens a pseudo-terminal pair and a slave descriptor in the constructor, then lets a test write
 * and read on the master while code under test opens the slave by its path. Unplug closes only the
 * master, and the destructor checks for that before closing it.
 */
#include "tests/serial/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tola::test {
namespace {

constexpr int kGuardMs = 60'000;

}  // namespace

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("no pseudo-terminal");
  slavePath_ = ptsname(master_);
  slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open " + slavePath_);
  // Raw until the port configures it, so the master reads exactly what the port writes.
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
}

Pty::~Pty() {
  // Unplug leaves master_ at -1, so this check stops a second close of the master.
  if (master_ >= 0) close(master_);
  close(slave_);
}

void Pty::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (count <= 0) throw std::runtime_error("master write failed");
    sent += static_cast<size_t>(count);
  }
}

std::string Pty::Receive(size_t count) {
  std::string got;
  while (got.size() < count) {
    pollfd entry{master_, POLLIN, 0};
    // A timeout (0) or an error (-1) ends the loop and returns whatever arrived, so a caller
    // compares the length with what it asked for.
    if (poll(&entry, 1, kGuardMs) != 1) break;
    char buffer[256];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void Pty::Unplug() {
  close(master_);
  master_ = -1;
}

}  // namespace tola::test
