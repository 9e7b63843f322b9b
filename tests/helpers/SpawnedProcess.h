/**
 * @brief A program started as a child process, with its stdin on a pipe (closing it ends the
 * test clients) and its stdout and stderr collected by a reader thread. Header-only, so
 * benchmarks use it too.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tola::test {

class SpawnedProcess {
 public:
  /// Starts `arguments[0]` with the rest as its arguments; Pid() is 0 when it could not start.
  explicit SpawnedProcess(std::vector<std::string> arguments) {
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
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t count;
      while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(count));
      }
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
  /// Everything it wrote to stdout and stderr so far.
  std::string Output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool OutputHas(const std::string& text) { return Output().find(text) != std::string::npos; }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  /// Waits for the end. @returns the exit status, or -1 when killed by a signal.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace tola::test
