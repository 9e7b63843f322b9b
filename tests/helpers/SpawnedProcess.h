/**
 * @brief A program started as a child process, with its stdin on a pipe (closing it ends the
 * test clients) and its stdout, and unless told otherwise its stderr, collected by a reader thread.
 * Header-only, so benchmarks use it too.
 */
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/WaitUntil.h"

extern char** environ;

namespace tola::test {

class SpawnedProcess {
 public:
  /// Where the program's stderr goes: into Output with its stdout, or to /dev/null.
  enum class Stderr { Collected, Discarded };

  /// Starts `arguments[0]` with the rest as its arguments; Pid() is 0 when it could not start.
  explicit SpawnedProcess(std::vector<std::string> arguments, Stderr stderrTo = Stderr::Collected) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (stderrTo == Stderr::Collected) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      pthread_setname_np(pthread_self(), "spawned-output");
      char buffer[4096];
      ssize_t count;
      while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(count));
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      close(fd);
    });
  }
  /// Kills the process when it is still running, and reaps it.
  ~SpawnedProcess() {
    CloseInput();
    if (pid_ > 0) kill(pid_, SIGKILL);
    Wait();
    if (reader_.joinable()) reader_.join();
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  /// Everything it wrote so far.
  std::string Output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool OutputHas(const std::string& text) { return Output().find(text) != std::string::npos; }
  /// The first line of its output without the newline; nullopt when the output ended without one
  /// or none came within `limit`.
  std::optional<std::string> FirstLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    WaitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return ended_ || output_.find('\n') != std::string::npos;
        },
        limit);
    const std::string output = Output();
    const size_t end = output.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return output.substr(0, end);
  }
  /// Writes `text` to its stdin. @returns false when it could not be written whole.
  bool WriteInput(const std::string& text) {
    return stdin_ >= 0 &&
           write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Terminate() { Signal(SIGTERM); }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  /// Waits for the end. @returns the exit status, or -1 when killed by a signal.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    return Reaped(status);
  }
  /// Waits at most `limit` for the end. @returns the exit status; -1 when killed by a signal or
  /// still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended =
        pid_ > 0 && WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    return ended ? Reaped(status) : -1;
  }

 private:
  int Reaped(int status) {
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  bool ended_ = false;  // the output reached its end
};

}  // namespace tola::test
