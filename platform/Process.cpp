#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace tola {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

namespace {

// A process that has ended but is not yet reaped (its parent, often init in a container, reaps
// it later) still answers kill(pid, 0); its state letter in /proc tells.
bool IsZombie(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
}

}  // namespace

bool ProcessExists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // EPERM means the process exists but belongs to someone else.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return !IsZombie(pid);
}

TProcessWatch::~TProcessWatch() {
  if (fd_ >= 0) close(fd_);
}

bool TProcessWatch::Alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  std::lock_guard lock(lock_);
  if (pid != pid_) {
    if (fd_ >= 0) close(fd_);
    // A process descriptor is opened on a process that exists at that moment, so it is taken only
    // once the usual look has found the process running.
    fd_ = -1;
    pid_ = pid;
    if (!ProcessExists(pid)) {
      pid_ = 0;
      return false;
    }
    // Close-on-exec, as every process descriptor is.
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    if (fd_ >= 0) return true;
  }
  if (fd_ < 0) return ProcessExists(pid);  // a kernel without process descriptors
  // Readable once the process has ended, reaped or not.
  pollfd watch{fd_, POLLIN, 0};
  return poll(&watch, 1, 0) == 0;
}

uint32_t ProcessOfThread(uint32_t tid) {
  if (tid == 0 || tid > static_cast<uint32_t>(INT32_MAX)) return 0;
  // /proc lists every thread id too (hidden from the listing, but open by number).
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Tgid:")) return static_cast<uint32_t>(std::stoul(line.substr(5)));
  }
  return 0;
}

}  // namespace tola
