/**
 * @brief Fixtures of the serial link tests: pseudo-terminals that stand for ports with nothing
 * useful behind them, and a sandbox that keeps every test away from the machine's real serial
 * ports and registry (empty sysfs tree, candidates only through TOLA_EXTRA_PORTS, configuration
 * folders and object names of its own).
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola::test {

using namespace std::chrono_literals;

/// Bound on waits for what must happen; never a measure of speed.
inline constexpr std::chrono::milliseconds kLinkWait = 30s;

inline constexpr BoundedWait WaitFor{kLinkWait};

/// A pseudo-terminal whose master the test holds on a non-blocking descriptor: a port that stays
/// silent unless the test writes to it.
class RawPty {
 public:
  RawPty() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0) slavePath_ = name;
  }
  ~RawPty() { Close(); }
  RawPty(const RawPty&) = delete;
  RawPty& operator=(const RawPty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  /// Writes what the terminal takes now; the rest is dropped.
  void Offer(const std::vector<uint8_t>& bytes) const {
    if (master_ >= 0) (void)::write(master_, bytes.data(), bytes.size());
  }
  /// Whatever the port sent, as far as it has arrived.
  std::vector<uint8_t> Drain() const {
    std::vector<uint8_t> bytes;
    uint8_t buffer[1024];
    ssize_t count;
    while ((count = ::read(master_, buffer, sizeof buffer)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + count);
    return bytes;
  }
  /// Hangs the port's side up, as pulling the device out does.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_;
  std::string slavePath_;
};

/// The per-test environment of everything that looks for serial ports or settings.
class LinkSandbox {
 public:
  LinkSandbox() {
    prefix_ = UseFreshObjectPrefix();
    for (const char* sub : {"sys", "user", "machine"})
      std::filesystem::create_directories(folder_.File(sub));
    setenv("TOLA_SYSFS_ROOT", folder_.File("sys").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_.File("user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", folder_.File("machine").c_str(), 1);
    unsetenv("TOLA_EXTRA_PORTS");
  }
  ~LinkSandbox() {
    unsetenv("TOLA_EXTRA_PORTS");
    unsetenv("TOLA_SYSFS_ROOT");
  }
  LinkSandbox(const LinkSandbox&) = delete;
  LinkSandbox& operator=(const LinkSandbox&) = delete;

  /// A path in the sandbox's folder (nothing is made there).
  std::string Path(const std::string& name) const { return folder_.File(name); }
  /// Points the symbolic link `name` of the folder at `target`, replacing an older one.
  std::string Link(const std::string& name, const std::string& target) const {
    const std::string link = Path(name);
    std::error_code error;
    std::filesystem::remove(link, error);
    std::filesystem::create_symlink(target, link);
    return link;
  }
  /// The machine's COM ports, as far as the links see them.
  static void SetPorts(const std::vector<std::string>& ports) {
    std::string list;
    for (const std::string& port : ports) list += (list.empty() ? "" : ":") + port;
    setenv("TOLA_EXTRA_PORTS", list.c_str(), 1);
  }

 private:
  TempDirectory folder_;
  std::string prefix_;
};

}  // namespace tola::test
