// The real TOLAserver as applications meet it: started by libTOLA.so in an application process,
// alone on the machine, ending by itself after its last client process, reclaiming what killed
// clients held, and replaced after it was killed. Each test has its own object prefix, an empty
// sysfs tree and its own configuration folders; no server outlives a test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "server/Zelipc.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/TestEnvironment.h"

extern char** environ;

namespace tola {
namespace {

using test::PublishedServer;
using test::ReadHeader;
using test::StopServer;

using test::BinDirectory;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds on waits for what must happen; never a measure of speed.
constexpr auto kStartLimit = 10s;
constexpr auto kExitLimit = 15s;
// The server counts client processes on its 400 ms status timer; one that is gone before any
// tick saw it was never counted, and the server then runs until closed by hand. Clients whose
// leaving should end the server stay this long, several ticks.
constexpr auto kSeenByServer = 1500ms;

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
  bool Connected() {
    pollfd ready{stdout_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) != 1) {
      return false;
    }
    char line[32] = {};
    return read(stdout_, line, sizeof line - 1) > 0 && std::string(line) == "connected\n";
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
    for (const char* sub : {"sys", "user", "machine", "run"}) fs::create_directories(folder / sub);
    setenv("TOLA_SYSFS_ROOT", (folder / "sys").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder / "machine").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    fs::permissions(folder / "run", fs::perms::owner_all);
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

TEST_F(ServerProcessTest, StartedByTheLibraryAndEndsAfterTheLastClient) {
  ASSERT_EQ(PublishedServer(), 0u);
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/exe").filename(), "TOLAserver");
  std::this_thread::sleep_for(kSeenByServer);
  EXPECT_EQ(client.Exit(), 0);

  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, kExitLimit));
  std::printf("server ended %lld ms after its last client\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - left)
                                         .count()));
  EXPECT_TRUE(WaitUntil([&] { return test::ListSharedObjects(prefix).empty(); }, 5s))
      << test::ListSharedObjects(prefix);
}

TEST_F(ServerProcessTest, SecondServerLeavesAtOnceWithStatusZero) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);

  const std::string program = BinDirectory() + "/TOLAserver";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t second = 0;
  ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(second, &status, WNOHANG) == second; }, kStartLimit));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(PublishedServer(), server);  // the first one is untouched
  EXPECT_EQ(client.Exit(), 0);
}

TEST_F(ServerProcessTest, KilledClientGivesItsSlotBackAndLetsTheServerEnd) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  std::this_thread::sleep_for(kSeenByServer);
  auto header = ReadHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->SlotMask, 1);
  EXPECT_EQ(header->ProcessCount, 1);

  kill(client.Pid(), SIGKILL);
  EXPECT_EQ(client.Wait(), -1);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [] {
        auto now = ReadHeader();
        return now && now->SlotMask == 0 && now->ProcessCount == 0;
      },
      5s));
  std::printf("slot given back %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, kExitLimit));
}

TEST_F(ServerProcessTest, KilledServerIsReplacedOnTheNextLoad) {
  ClientProcess holder;  // keeps the shared area, and the dead server's id in it
  ASSERT_TRUE(holder.Connected());
  const uint32_t first = RunningServer();
  ASSERT_NE(first, 0u);
  kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessExists(first); }, kExitLimit));
  ASSERT_TRUE(ReadHeader());
  EXPECT_EQ(ReadHeader()->ServerWindow, first);  // stale

  ClientProcess next;
  ASSERT_TRUE(next.Connected());
  EXPECT_EQ(next.Exit(), 0);
  const uint32_t second = RunningServer();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(holder.Exit(), 0);
}

// Runs `argv` to its end with stdout and stderr in files of `folder`; the exit status, -1 when it
// did not exit normally.
int RunProgram(const std::vector<std::string>& args, const fs::path& folder, std::string& out,
               std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  out = read(folder / "out");
  err = read(folder / "err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --help and --version print and exit 0, an unknown option is named on stderr with status 2, and
// none of them starts a server or leaves a shared object behind (j1939-request loads the library,
// which starts a server, only after its command line was read).
TEST_F(ServerProcessTest, ProgramsExplainThemselvesWithoutStartingAServer) {
  for (const char* program : {"TOLAserver", "j1939-request", "adapter-sim", "Kivren"}) {
    const std::string path = BinDirectory() + "/" + program;
    struct Case {
      const char* option;
      int status;
      std::string stdoutStart;  // empty: stdout stays empty
      const char* stderrHas;    // nullptr: stderr stays empty
    };
    const Case cases[] = {
        {"--help", 0, std::string("usage: ") + program + " ", nullptr},
        {"--version", 0, std::string(program) + " 1.", nullptr},
        {"--no-such-option", 2, "", "unknown option --no-such-option"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + " " + c.option);
      std::string out, err;
      EXPECT_EQ(RunProgram({path, c.option}, folder, out, err), c.status);
      if (c.stdoutStart.empty()) {
        EXPECT_EQ(out, "");
      } else {
        EXPECT_EQ(out.rfind(c.stdoutStart, 0), 0u) << out;
      }
      if (c.stderrHas != nullptr) {
        EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "");
      }
      EXPECT_EQ(RunningServer(), 0u);
      EXPECT_EQ(test::ListSharedObjects(prefix), "");
      EXPECT_TRUE(fs::is_empty(folder / "run"));
    }
  }
  std::string out, err;
  RunProgram({BinDirectory() + "/adapter-sim", "--help"}, folder, out, err);
  EXPECT_NE(out.find("first line"), std::string::npos);
  EXPECT_NE(out.find("TOLA_EXTRA_PORTS"), std::string::npos);
}

}  // namespace
}  // namespace tola
