// The real TOLAserver as applications meet it: started by libTOLA.so in an application process,
// alone on the machine, ending by itself after its last client process, reclaiming what killed
// clients held, and replaced after it was killed. Each test has its own object prefix, an empty
// sysfs tree and its own configuration folders; no server outlives a test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/InstanceLock.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "server/MainModel.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/e2e/ServerProcessFixture.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::ClientProcess;
using test::kExitLimit;
using test::kSeenByServer;
using test::kStartLimit;
using test::PublishedServer;
using test::ReadFile;
using test::ReadHeader;
using test::RunProgram;
using test::ServerProcessTest;
using test::StopServer;

using test::BinDirectory;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  EXPECT_TRUE(WaitUntil([&] { return test::ListSharedObjects(prefix).empty(); }, kExitLimit))
      << test::ListSharedObjects(prefix);
}

// It says why it left, with the running server's pid, on standard error.
TEST_F(ServerProcessTest, SecondServerLeavesAtOnceWithStatusZeroAndSaysWhy) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);

  const pid_t second = SpawnServer(folder / "second.err");
  EXPECT_EQ(ServerExitStatus(second), 0);
  EXPECT_EQ(ReadFile(folder / "second.err"), "TOLAserver: a server already runs (pid " +
                                                 std::to_string(server) + "); this one ends.\n");
  EXPECT_EQ(PublishedServer(), server);  // the first one is untouched
  EXPECT_EQ(client.Exit(), 0);
}

// --running answers from the shared header, creating nothing: status 1 and "no TOLAserver runs"
// while none runs, status 0 and its pid while one does.
TEST_F(ServerProcessTest, RunningOptionTellsWhetherAServerRuns) {
  std::string out, err;
  EXPECT_EQ(RunProgram({BinDirectory() + "/TOLAserver", "--running"}, folder, out, err), 1);
  EXPECT_EQ(out, "no TOLAserver runs\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(test::ListSharedObjects(prefix), "");
  EXPECT_EQ(RunningServer(), 0u);

  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  EXPECT_EQ(RunProgram({BinDirectory() + "/TOLAserver", "--running"}, folder, out, err), 0);
  EXPECT_EQ(out, "TOLAserver running (pid " + std::to_string(server) + ")\n");
  EXPECT_EQ(PublishedServer(), server);
  EXPECT_EQ(client.Exit(), 0);
}

// The server takes options only: an argument that is none is refused with the usage on stderr,
// before anything starts; --help still answers beside one.
TEST_F(ServerProcessTest, StrayArgumentsAreRefusedWithTheUsage) {
  const std::string program = BinDirectory() + "/TOLAserver";
  std::string out, err;
  EXPECT_EQ(RunProgram({program, "1", "2"}, folder, out, err), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "TOLAserver: unexpected argument \"1\": it takes options only\n"
            "usage: TOLAserver [-L] [--help] [--version] [--running]\n");
  EXPECT_EQ(RunProgram({program, "-L", "-"}, folder, out, err), 2);
  EXPECT_NE(err.find("unexpected argument \"-\""), std::string::npos) << err;
  EXPECT_EQ(RunningServer(), 0u);
  EXPECT_EQ(test::ListSharedObjects(prefix), "");

  EXPECT_EQ(RunProgram({program, "1", "--help"}, folder, out, err), 0);
  EXPECT_EQ(out.rfind("usage: TOLAserver ", 0), 0u) << out;
}

// The example takes one number of seconds: a second one is refused, as a wrong one is, before the
// library is loaded, so no server starts.
TEST_F(ServerProcessTest, ExampleTakesOneNumberOfSeconds) {
  const std::string program = BinDirectory() + "/j1939-request";
  std::string out, err;
  EXPECT_EQ(RunProgram({program, "2", "3"}, folder, out, err), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "j1939-request: SECONDS given twice: 3 (try --help)\n");
  EXPECT_EQ(RunningServer(), 0u);
  EXPECT_EQ(test::ListSharedObjects(prefix), "");
}

// The logging switch (-L, the setting "Logging") is only recorded: --help and the README say that
// no trace file is written.
TEST_F(ServerProcessTest, LoggingSwitchIsSaidToWriteNoTraceFile) {
  std::string out, err;
  ASSERT_EQ(RunProgram({BinDirectory() + "/TOLAserver", "--help"}, folder, out, err), 0);
  const size_t option = out.find("  -L ");
  ASSERT_NE(option, std::string::npos) << out;
  EXPECT_NE(out.find("no trace file is written", option), std::string::npos) << out;
  const std::string readme = ReadFile(fs::path(TOLA_SOURCE_DIR) / "README.md");
  const size_t logging = readme.find("\"Logging\" setting");
  ASSERT_NE(logging, std::string::npos);
  EXPECT_NE(readme.find("no trace file is written", logging), std::string::npos);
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
      kExitLimit));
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

// The programs the build puts in bin/, without the GoogleTest and Google Benchmark programs (told
// by their --help), which keep their frameworks' flags.
std::vector<std::string> OwnPrograms(const fs::path& folder) {
  std::vector<std::string> programs;
  for (const fs::directory_entry& entry : fs::directory_iterator(BinDirectory())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(".so") != std::string::npos ||
        access(entry.path().c_str(), X_OK) != 0) {
      continue;
    }
    std::string out, err;
    RunProgram({entry.path().string(), "--help"}, folder, out, err);
    if (out.find("Google Test") != std::string::npos ||
        out.find("benchmark [--benchmark_") != std::string::npos) {
      continue;
    }
    programs.push_back(name);
  }
  std::sort(programs.begin(), programs.end());
  return programs;
}

// Every program of the build: --help and --version print and exit 0, an unknown option is named
// on stderr with status 2, and none of them starts a server, writes a file or leaves a shared
// object behind (j1939-request loads the library, which starts a server, only after its command
// line was read).
TEST_F(ServerProcessTest, ProgramsExplainThemselvesWithoutStartingAServer) {
  const std::vector<std::string> programs = OwnPrograms(folder);
  for (const char* program :
       {"Kivren", "TOLAserver", "adapter-sim", "e2e-client", "j1939-request", "tola_udev_rules"}) {
    EXPECT_NE(std::find(programs.begin(), programs.end(), program), programs.end()) << program;
  }
  for (const std::string& program : programs) {
    const std::string path = BinDirectory() + "/" + program;
    struct Case {
      const char* option;
      int status;
      std::string stdoutStart;  // empty: stdout stays empty
      const char* stderrHas;    // nullptr: stderr stays empty
    };
    const Case cases[] = {
        {"--help", 0, "usage: " + program + " ", nullptr},
        {"--version", 0, program + " 1.", nullptr},
        {"--no-such-option", 2, "", "unknown option --no-such-option"},
        {"-x", 2, "", "unknown option -x"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(program + " " + c.option);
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
      EXPECT_TRUE(fs::is_empty(folder / "work"));
    }
  }
  std::string out, err;
  RunProgram({BinDirectory() + "/adapter-sim", "--help"}, folder, out, err);
  EXPECT_NE(out.find("first line"), std::string::npos);
  EXPECT_NE(out.find("TOLA_EXTRA_PORTS"), std::string::npos);
}

// Every object is the user's alone: mode 0600 in the private runtime folder. A process of another
// user (as root the test can switch a child to nobody) opens none of them and finds no server.
TEST_F(ServerProcessTest, ObjectsArePrivateToTheirUser) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  ASSERT_NE(RunningServer(), 0u);
  ASSERT_EQ(SharedObjectDirectory(), (folder / "run").string());
  const std::vector<fs::path> objects = ObjectFiles();
  EXPECT_GE(objects.size(), 21u);  // area, owner table, mutex, 17 events, instance lock
  for (const fs::path& object : objects) {
    struct stat status {};
    ASSERT_EQ(stat(object.c_str(), &status), 0) << object;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << object;
    EXPECT_EQ(status.st_uid, geteuid()) << object;
  }
  if (geteuid() != 0) {
    EXPECT_EQ(client.Exit(), 0);
    GTEST_SKIP() << "not root: no other user to switch a child process to";
  }
  const pid_t other = fork();
  if (other == 0) {
    constexpr uid_t kNobody = 65534;
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    for (const fs::path& object : objects) {
      const int fd = open(object.c_str(), O_RDONLY);
      if (fd >= 0) _exit(11);
    }
    uint32_t server = 0;
    _exit(ServerRunning(server) ? 12 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(client.Exit(), 0);
}

// As root the test can plant an area under our name that belongs to another user: it is never
// mapped, so no server is found or started and the connect fails.
TEST_F(ServerProcessTest, AnotherUsersAreaUnderOurNameIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give a file to another user";
  const std::string path = SharedObjectPath(PosixObjectName("Global\\TOLA_Driver"));
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, sizeof(TSharedArea)), 0);
  const uint32_t pretended = getpid();  // a live process posing as the server
  ASSERT_EQ(pwrite(fd, &pretended, sizeof pretended, 0), static_cast<ssize_t>(sizeof pretended));
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);  // as if its owner held it

  EXPECT_EQ(PublishedServer(), 0u);
  ClientProcess client;
  EXPECT_FALSE(client.Connected(30s));
  EXPECT_EQ(client.Wait(), 3);
  EXPECT_EQ(PublishedServer(), 0u);
  close(fd);
}

// Another process of the user truncates one of the objects, or writes garbage over all of them:
// the server survives or ends cleanly, and the client never crashes.
TEST_F(ServerProcessTest, TruncatedOrScribbledObjectsAreSurvived) {
  const struct {
    const char* object;  // nullptr: garbage over every object
    bool serverEnds;     // the server's status timer finds the object shrunk
  } cases[] = {{"TOLA_Driver", true},
               {"TOLA_Driver_Mutex", true},
               {"TOLA_Driver_Owners", true},
               {"TOLA_Driver_Event_Server", true},
               {"TOLA_Driver_Event_Client0", true},
               {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object != nullptr ? c.object : "garbage");
    prefix = test::UseFreshObjectPrefix();
    const pid_t server = SpawnServer();
    ASSERT_TRUE(
        WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); }, kStartLimit));
    ClientProcess client;
    ASSERT_TRUE(client.Connected());
    if (c.object != nullptr) {
      const std::string path = SharedObjectPath("/" + prefix + c.object);
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
      if (c.serverEnds) {
        EXPECT_EQ(ServerExitStatus(server), 0);
      }
    } else {
      for (const fs::path& object : ObjectFiles()) {
        const int fd = open(object.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const std::string garbage(static_cast<size_t>(fs::file_size(object)), '\xA5');
        EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), 0),
                  static_cast<ssize_t>(garbage.size()));
        close(fd);
      }
      // The server takes back the mutex from its impossible owner and publishes its id again.
      EXPECT_TRUE(WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); },
                            kStartLimit));
      EXPECT_TRUE(ProcessExists(server));
    }
    EXPECT_NE(client.Status(), 0u) << "the client did not answer";
    if (c.serverEnds) {
      EXPECT_EQ(ServerProcesses(), std::set<uint32_t>{}) << "a lost channel started a server";
    }
    if (!c.serverEnds) {
      EXPECT_TRUE(ProcessExists(server));
    }
    EXPECT_EQ(client.Exit(), 0);
    for (uint32_t running : ServerProcesses()) {
      if (running != static_cast<uint32_t>(server)) StopServer(running);
    }
    if (!c.serverEnds) {
      StopServer(server);
      EXPECT_EQ(ServerExitStatus(server), 0);
    }
  }
}

// An ending server clears its id before it lets go of its instance lock; a client that loads
// between the two finds no server and starts the next one, which takes over once the old one has
// gone. The test stands in for the ending server: it holds the lock with no id published.
TEST_F(ServerProcessTest, ClientLoadingWhileTheServerEndsIsServed) {
  std::optional<InstanceLock> ending = InstanceLock::TryAcquire("Global\\TOLA_Server_Lock");
  ASSERT_TRUE(ending);
  ASSERT_EQ(PublishedServer(), 0u);

  ClientProcess newcomer;
  // The newcomer found no server and started one, which waits for the old one to end.
  ASSERT_TRUE(WaitUntil([&] { return ServerProcesses().size() == 1; }, kStartLimit));
  const uint32_t next = *ServerProcesses().begin();
  servers.insert(next);
  std::this_thread::sleep_for(500ms);  // several of its looks at the lock
  EXPECT_EQ(PublishedServer(), 0u) << "a server published itself beside the lock's holder";
  EXPECT_TRUE(ProcessExists(next));

  ending.reset();
  ASSERT_TRUE(newcomer.Connected());
  ASSERT_TRUE(WaitUntil([&] { return PublishedServer() == next; }, kStartLimit));
  // Served once the new server's first pump turn has written its link state.
  EXPECT_TRUE(WaitUntil([&] { return newcomer.Status() != 0x10103u; }, kStartLimit));
  // It stays while the newcomer is there, well past the auto-exit's grace time.
  std::this_thread::sleep_for(std::chrono::milliseconds(TMainModel::kAutoExitMs) + 1500ms);
  EXPECT_TRUE(ProcessExists(next));
  EXPECT_EQ(newcomer.Exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(next); }, kExitLimit));
}

// After the server is killed, the client's next status read starts a new one by itself; a write
// of 0 over the published id is undone by the server.
TEST_F(ServerProcessTest, SurvivorsOfAKilledServerAreServedAgain) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t first = RunningServer();
  ASSERT_NE(first, 0u);
  kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessExists(first); }, kExitLimit));

  ASSERT_TRUE(WaitUntil([&] { return client.Status() != 0x10103u; }, kStartLimit));
  const uint32_t second = RunningServer();
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);

  {
    auto area =
        SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedHeader));
    ASSERT_TRUE(area);
    static_cast<TSharedHeader*>(area->Data())->ServerWindow = 0;
  }
  EXPECT_TRUE(WaitUntil([&] { return PublishedServer() == second; }, kStartLimit));
  // The client's count survived the first server, so the second one ends after it.
  EXPECT_EQ(client.Exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(second); }, kExitLimit));
}

// A client that loaded (and connected) while no server ran keeps a server that starts later.
TEST_F(ServerProcessTest, ServerStartedAfterTheClientStaysWhileItIsConnected) {
  setenv("TOLA_NO_AUTOSTART", "1", 1);
  ClientProcess client;
  unsetenv("TOLA_NO_AUTOSTART");
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(PublishedServer(), 0u);

  const pid_t server = SpawnServer();
  ASSERT_TRUE(
      WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); }, kStartLimit));
  std::this_thread::sleep_for(std::chrono::milliseconds(TMainModel::kAutoExitMs) + 2s);
  EXPECT_TRUE(ProcessExists(server));
  EXPECT_EQ(client.Exit(), 0);
  EXPECT_EQ(ServerExitStatus(server), 0);
}

}  // namespace
}  // namespace tola
