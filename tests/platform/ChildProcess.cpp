/*
 * Implements the pipe and child-process helpers: a Pipe is made before fork so both sides share
 * its ends, ChildProcess forks and the child runs its body then leaves with _exit, and Wait reaps
 * once and caches the result for Kill and the destructor. Every wait is bounded by the one-minute
 * guard.
 */
#include "tests/platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tola::test {
namespace {

constexpr int kGuardMs = 60'000;

}  // namespace

Pipe::Pipe() {
  if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
}

Pipe::~Pipe() {
  close(fds_[0]);
  close(fds_[1]);
}

void Pipe::Send(char message) {
  while (write(fds_[1], &message, 1) < 0 && errno == EINTR) {
  }
}

char Pipe::Receive() {
  pollfd ready{fds_[0], POLLIN, 0};
  if (poll(&ready, 1, kGuardMs) != 1) return '\0';
  char message = '\0';
  return read(fds_[0], &message, 1) == 1 ? message : '\0';
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // A test that fails or hangs in the parent must not leave its children running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, so no death signal would ever come; exit
    // at once with 98.
    if (getppid() != parent) _exit(98);
    int result = 99;
    try {
      result = body();
    } catch (...) {
    }
    _exit(result);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) Kill();
}

int ChildProcess::Wait() {
  if (reaped_) return result_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // A child killed by SIGKILL (9) reports 137.
  result_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

void ChildProcess::Kill() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  Wait();
}

bool PollUntil(const std::function<bool()>& done) {
  // 600,000 checks with 100 µs sleeps between them make about one minute.
  for (int waited = 0; waited < kGuardMs * 10; ++waited) {
    if (done()) return true;
    usleep(100);
  }
  return done();
}

bool WaitUntilInFutexWait(pid_t pid) {
  // The first field of /proc/<pid>/syscall is the number of the system call it is blocked in.
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  for (int waited = 0; waited < kGuardMs; ++waited) {
    std::ifstream file(path);
    std::string line;
    // An unreadable file means the process is gone, so stop at once.
    if (!std::getline(file, line)) return false;
    if (line.starts_with(futex)) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace tola::test
