#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/DebugOutput.h"

namespace tola {
namespace {

// Runs in the grandchild between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecDetached(const char* path, int reportFd) {
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  // Every other descriptor of the caller closes at exec; the report pipe must survive until then.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  char* const argv[] = {const_cast<char*>(path), nullptr};
  execv(path, argv);
  const int error = errno;
  [[maybe_unused]] ssize_t written = write(reportFd, &error, sizeof error);
  _exit(127);
}

bool StartFailed(const std::string& path, int error) {
  DebugOutput("Cannot start " + path + ": " + std::strerror(error));
  return false;
}

}  // namespace

bool StartDetachedProcess(const std::string& path) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return StartFailed(path, errno);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return StartFailed(path, error);
  }
  if (child == 0) {
    // The middle process makes the session and leaves at once, so the program is reparented.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) ExecDetached(path.c_str(), report[1]);
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The pipe ends at the program's exec (nothing read) or carries exec's errno.
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) return StartFailed(path, error);
  // The middle process could not fork the program, or the report could not be read.
  if (!forked || got < 0) return StartFailed(path, EAGAIN);
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> FindProgram(const std::string& name,
                                       const std::vector<std::string>& directories) {
  std::vector<std::string> search = directories;
  if (auto path = EnvironmentValue("PATH")) {
    std::stringstream parts(*path);
    std::string part;
    // An empty or relative entry names a folder relative to wherever the application happens to
    // run: a program planted there must never be started in the server's place.
    while (std::getline(parts, part, ':')) {
      if (part.starts_with('/')) search.push_back(part);
    }
  }
  for (const std::string& directory : search) {
    if (directory.empty()) continue;
    std::string candidate = directory + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tola
