/**
 * @brief What the process tests of the real server share: an e2e-client process driven through
 * its stdin and stdout, a program run to its end, a stray write into a shared object, and a
 * fixture that gives each test its own object prefix, an empty sysfs tree and its own
 * configuration and runtime folders, and stops every server it saw.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/ObjectName.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/TestEnvironment.h"

extern char** environ;

namespace tola::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds on waits for what must happen; never a measure of speed.
inline constexpr auto kStartLimit = 10s;
inline constexpr auto kExitLimit = 15s;
// The server counts client processes on its 400 ms status timer; one that is gone before any
// tick saw it was never counted, and the server then runs until closed by hand. Clients whose
// leaving should end the server stay this long, several ticks.
inline constexpr auto kSeenByServer = 1500ms;

// The whole text of `file`; empty when it cannot be read.
inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Writes `value` at `offset` of the object file of `windowsName`, as a stray process of the
/// same user would: no lock, no look at what is there.
template <typename T>
void Scribble(const char* windowsName, off_t offset, T value) {
  const std::string path = SharedObjectPath(PosixObjectName(windowsName));
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
  close(fd);
}

// An e2e-client process with a pipe to its stdin and one from its stdout.
class ClientProcess {
 public:
  ClientProcess() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = BinDirectory() + "/e2e-client";
    const std::string library = BinDirectory() + "/libTOLA.so";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()),
                    nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ClientProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(stdout_);
  }

  pid_t Pid() const { return pid_; }

  /// Ends the client the way an application ends.
  int Exit() {
    CloseInput();
    return Wait();
  }
  /// True once the client has reported its connection.
  bool Connected(std::chrono::milliseconds limit = kStartLimit) {
    return ReadLine(limit) == "connected";
  }
  /// The client's TOLA_GetStatus; 0 when it does not answer.
  uint32_t Status() {
    if (stdin_ < 0 || write(stdin_, "status\n", 7) != 7) return 0;
    const std::string line = ReadLine(kStartLimit);
    return line.starts_with("status ")
               ? static_cast<uint32_t>(std::stoul(line.substr(7), nullptr, 16))
               : 0;
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  /// The exit status, or -1 when killed by a signal.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (char c = 0; c != '\n';) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return "";
      if (read(stdout_, &c, 1) != 1) return "";
      if (c != '\n') line += c;
    }
    return line;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = test::UseFreshObjectPrefix();
    folder = fs::temp_directory_path() / ("tola_e2e_" + prefix);
    fs::remove_all(folder);
    UsePrivateFolders(folder);
    for (const char* name : {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "TOLA_EXTRA_PORTS", "DISPLAY",
                             "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      unsetenv(name);  // the server must find its own way without a display
    }
  }

  void TearDown() override {
    for (uint32_t server = PublishedServer(); server != 0; server = PublishedServer()) {
      StopServer(server);
    }
    for (uint32_t server : servers) StopServer(server);
    fs::remove_all(folder);
  }

  // A server started by the test itself, so its exit status can be read; its stderr goes to the
  // file `errors` when one is named.
  pid_t SpawnServer(const fs::path& errors = {}) {
    const std::string program = BinDirectory() + "/TOLAserver";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    servers.insert(static_cast<uint32_t>(pid));
    return pid;
  }

  // The exit status of a server this test started; -1 when it did not end in time or was
  // killed by a signal.
  static int ServerExitStatus(pid_t pid) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kExitLimit)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The TOLAserver processes of this build that run with this test's object prefix.
  std::set<uint32_t> ServerProcesses() {
    std::set<uint32_t> found;
    const std::string program = BinDirectory() + "/TOLAserver";
    const std::string marker = "TOLA_OBJECT_PREFIX=" + prefix;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error).string() != program) continue;
      if (ReadFile(entry.path() / "environ").find(marker + '\0') != std::string::npos) {
        found.insert(std::stoul(name));
      }
    }
    return found;
  }

  // The files of this test's shared objects.
  std::vector<fs::path> ObjectFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(SharedObjectDirectory())) {
      if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
    }
    return files;
  }

  // The running server's pid, remembered so teardown stops it whatever the test did.
  uint32_t RunningServer() {
    const uint32_t server = PublishedServer();
    if (server != 0) servers.insert(server);
    return server;
  }

  std::string prefix;
  fs::path folder;
  std::set<uint32_t> servers;
};

// Runs `argv` to its end in the working folder `folder`/work, with stdout and stderr in files of
// `folder`; the exit status, -1 when it did not exit normally or within the start limit (it is then
// killed).
inline int RunProgram(const std::vector<std::string>& args, const fs::path& folder,
                      std::string& out, std::string& err) {
  fs::create_directories(folder / "work");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, (folder / "work").c_str());
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A program that takes an option for an argument runs on: it must not hold the test for ever.
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kStartLimit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  out = ReadFile(folder / "out");
  err = ReadFile(folder / "err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tola::test
