// libTOLA.so as an application sees it: its exported symbols, its load and unload, the server it
// starts, and its behaviour in a forked child.

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "client/ServerStart.h"
#include "client/TOLA.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/Tick.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::ExportedSymbols;
using test::WaitUntil;

std::string LibraryPath() {
  return BinDirectory() + "/libTOLA.so";
}

// The eleven public functions under the library's version, and the RP1210A library's private
// entries under a version of their own (nm shows each version node as an absolute symbol).
TEST(LibraryExportsTest, ExactlyTheElevenFunctionsAndThePrivateEntriesAreExported) {
  std::set<std::string> expected = {"TOLA_1",
                                    "TOLA_PRIVATE_1",
                                    "TOLA_SetMessageNotify@@TOLA_PRIVATE_1",
                                    "TOLA_PutMessageInOrder@@TOLA_PRIVATE_1",
                                    "TOLA_SetAddressLostNotify@@TOLA_PRIVATE_1",
                                    "TOLA_GetSendProgress@@TOLA_PRIVATE_1"};
  for (const char* name :
       {"TOLA_Connect", "TOLA_Disconnect", "TOLA_ConfigFilter", "TOLA_GetMessage",
        "TOLA_PutMessage", "TOLA_ClaimAddress", "TOLA_ReleaseAddress", "TOLA_GetStatus",
        "TOLA_GetAdapterVersion", "TOLA_GetAdapterStatus", "TOLA_RegAddressLostCallback"}) {
    expected.insert(std::string(name) + "@@TOLA_1");
  }
  EXPECT_EQ(ExportedSymbols(LibraryPath()), expected);
}

// --- The start rule on fakes ---------------------------------------------------------------

struct StartRecorder {
  std::map<std::string, std::string> environment;
  std::optional<std::string> found = "/beside/TOLAserver";
  bool startSucceeds = true;
  int runningAfterLooks = -1;  // -1: never
  std::vector<std::string> started;
  int looks = 0;
  int tries = 0;  // runs of the rule that got as far as asking whether the start is off
  uint32_t tick = 0;
  uint32_t stopped = 0;  // the id of a server that ended on purpose

  TServerStartHooks Hooks() {
    TServerStartHooks hooks;
    hooks.ServerRunning = [this] {
      return runningAfterLooks >= 0 && !started.empty() && looks >= runningAfterLooks;
    };
    hooks.Environment = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TOLA_NO_AUTOSTART") ++tries;
      auto value = environment.find(name);
      if (value == environment.end()) return std::nullopt;
      return value->second;
    };
    hooks.FindServer = [this] { return found; };
    hooks.Start = [this](const std::string& path) {
      started.push_back(path);
      return startSucceeds;
    };
    hooks.Sleep = [this](uint32_t ms) {
      EXPECT_EQ(ms, 100u);
      ++looks;
      tick += ms;
    };
    hooks.Tick = [this] { return tick; };
    hooks.StoppedServer = [this] { return stopped; };
    return hooks;
  }
};

TEST(ServerStartTest, ProgramChoiceAndWaiting) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    bool startSucceeds;
    int runningAfterLooks;
    std::vector<std::string> started;
    int looks;
  };
  const Case cases[] = {
      {"found beside, up at the 3rd look", {}, true, 3, {"/beside/TOLAserver"}, 3},
      {"override", {{"TOLA_SERVER", "/x/host"}}, true, 1, {"/x/host"}, 1},
      {"never comes up: 50 looks", {}, true, -1, {"/beside/TOLAserver"}, 50},
      {"start fails: no waiting", {}, false, -1, {"/beside/TOLAserver"}, 0},
      {"autostart off", {{"TOLA_NO_AUTOSTART", "1"}, {"TOLA_SERVER", "/x"}}, true, 0, {}, 0},
      {"autostart only off for 1",
       {{"TOLA_NO_AUTOSTART", "0"}},
       true,
       1,
       {"/beside/TOLAserver"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRecorder recorder;
    recorder.environment = c.environment;
    recorder.startSucceeds = c.startSucceeds;
    recorder.runningAfterLooks = c.runningAfterLooks;
    StartServer(recorder.Hooks());
    EXPECT_EQ(recorder.started, c.started);
    EXPECT_EQ(recorder.looks, c.looks);
  }
}

// A process that polls the status ten times a second while no server can be started tries (and
// tells the debug output) once per retry time, whatever went wrong, and at once again after it.
TEST(ServerStartTest, PollingTriesOncePerRetryTimeWhateverTheOutcome) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<std::string> found;
    bool startSucceeds;
  };
  const Case cases[] = {
      {"no program to start", {}, std::nullopt, true},
      {"the start fails", {}, "/beside/TOLAserver", false},
      {"started, never publishes", {}, "/beside/TOLAserver", true},
      {"autostart off", {{"TOLA_NO_AUTOSTART", "1"}}, "/beside/TOLAserver", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRecorder recorder;
    recorder.environment = c.environment;
    recorder.found = c.found;
    recorder.startSucceeds = c.startSucceeds;
    recorder.tick = 0xFFFFF000u;  // the retry time runs across the tick's wrap
    TServerStarter starter(recorder.Hooks());
    for (uint32_t ms = 0; ms < kServerRetryMs; ms += 100) {
      starter.StartWithoutWaiting();
      recorder.tick += 100;
    }
    EXPECT_EQ(recorder.tries, 1);
    starter.StartWithoutWaiting();
    EXPECT_EQ(recorder.tries, 2);
    EXPECT_EQ(recorder.looks, 0);
  }
}

// A connect right after a try that started nothing finds the same and is not made; one that
// follows a started program, or comes after the retry time, tries again.
TEST(ServerStartTest, ConnectSkipsATryRightAfterOneThatStartedNothing) {
  StartRecorder recorder;
  recorder.found = std::nullopt;
  TServerStarter starter(recorder.Hooks());
  EXPECT_FALSE(starter.StartAndWait());  // the load
  recorder.tick += 100;
  EXPECT_FALSE(starter.StartAndWait());  // the connect
  starter.StartWithoutWaiting();         // a status read
  EXPECT_EQ(recorder.tries, 1);
  recorder.tick += kServerRetryMs;
  recorder.found = "/beside/TOLAserver";
  recorder.runningAfterLooks = 2;
  EXPECT_TRUE(starter.StartAndWait());
  EXPECT_EQ(recorder.tries, 2);
  EXPECT_EQ(recorder.started, std::vector<std::string>{"/beside/TOLAserver"});
}

// A server that was seen to come up and then ended (killed) is started again at the next look,
// not only after the retry time: nothing is on its way any more.
TEST(ServerStartTest, AServerThatCameUpAndEndedIsStartedAgainAtOnce) {
  StartRecorder recorder;
  recorder.found = "/beside/TOLAserver";
  recorder.runningAfterLooks = 1;
  TServerStarter starter(recorder.Hooks());
  EXPECT_TRUE(starter.StartAndWait());  // the load starts it and sees it publish
  recorder.runningAfterLooks = -1;      // then it is killed
  recorder.tick += 100;
  starter.StartWithoutWaiting();  // a put that finds it gone
  EXPECT_EQ(recorder.started.size(), 2u);
  recorder.tick += 100;
  starter.StartWithoutWaiting();  // the one just started may still be on its way
  EXPECT_EQ(recorder.started.size(), 2u);
  starter.ServerSeen();  // a put finds it running; then it is killed too
  recorder.tick += 100;
  starter.StartWithoutWaiting();
  EXPECT_EQ(recorder.started.size(), 3u);
}

// A server ended on purpose is not replaced by the processes it served, however they look, until
// a process loads the library anew; the server that one starts clears the mark, and once it is
// killed the first process replaces it again.
TEST(ServerStartTest, AServerEndedOnPurposeIsReplacedOnlyByANewLoad) {
  StartRecorder recorder;
  recorder.found = "/beside/TOLAserver";
  recorder.runningAfterLooks = 1;
  TServerStarter served(recorder.Hooks());
  EXPECT_TRUE(served.StartAndWait());  // the load
  recorder.runningAfterLooks = -1;     // the user ends it
  recorder.stopped = 4321;
  for (int look = 0; look < 3; ++look) {
    recorder.tick += kServerRetryMs;
    served.StartWithoutWaiting();         // status reads, puts, reads
    EXPECT_FALSE(served.StartAndWait());  // connects
  }
  EXPECT_EQ(recorder.started.size(), 1u);

  TServerStarter loadedAnew(recorder.Hooks());
  recorder.runningAfterLooks = recorder.looks + 1;
  EXPECT_TRUE(loadedAnew.StartAndWait());
  EXPECT_EQ(recorder.started.size(), 2u);
  recorder.stopped = 0;  // the new server published itself
  served.ServerSeen();
  recorder.runningAfterLooks = -1;  // and is killed
  recorder.tick += 100;
  served.StartWithoutWaiting();
  EXPECT_EQ(recorder.started.size(), 3u);
}

TEST(ServerStartTest, SearchDirectoriesReachTheInstallTreesBin) {
  struct Case {
    std::optional<std::string> library, executable;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/home/u/x/lib", "/opt/app", {"/home/u/x/lib", "/home/u/x/bin", "/opt/app"}},
      {"/usr/lib/x86_64-linux-gnu",
       "/usr/bin",
       {"/usr/lib/x86_64-linux-gnu", "/usr/lib/bin", "/usr/bin"}},
      {"/b/bin", "/b/bin", {"/b/bin"}},
      {std::nullopt, "/opt/app", {"/opt/app"}},
      {"/x/lib", std::nullopt, {"/x/lib", "/x/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library.value_or("(none)"));
    EXPECT_EQ(ServerSearchDirectories(c.library, c.executable), c.expected);
  }
}

// --- Loading the real library --------------------------------------------------------------

struct Api {
  void* library = nullptr;
  decltype(&TOLA_Connect) Connect = nullptr;
  decltype(&TOLA_Disconnect) Disconnect = nullptr;
  decltype(&TOLA_GetStatus) GetStatus = nullptr;

  bool Load() {
    library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    Connect = reinterpret_cast<decltype(Connect)>(dlsym(library, "TOLA_Connect"));
    Disconnect = reinterpret_cast<decltype(Disconnect)>(dlsym(library, "TOLA_Disconnect"));
    GetStatus = reinterpret_cast<decltype(GetStatus)>(dlsym(library, "TOLA_GetStatus"));
    return Connect && Disconnect && GetStatus;
  }
  void Unload() {
    if (library != nullptr) dlclose(library);
    library = nullptr;
  }
};

// Fields of /proc/<pid>/stat after the command: state, ppid, pgrp, session.
std::vector<long> StatFields(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return {ppid, pgrp, session};
}

std::vector<std::string> OpenDescriptors(uint32_t pid) {
  std::vector<std::string> targets;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return targets;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t length =
        readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    targets.emplace_back(std::string(entry->d_name) + "->" +
                         std::string(target, length > 0 ? length : 0));
  }
  closedir(dir);
  return targets;
}

class LibraryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshObjectPrefix();
    unsetenv("TOLA_NO_AUTOSTART");
    setenv("TOLA_SERVER", (BinDirectory() + "/client_fake_server").c_str(), 1);
  }
  void TearDown() override {
    api.Unload();
    uint32_t server = 0;
    if (ServerRunning(server)) kill(static_cast<pid_t>(server), SIGTERM);
    unsetenv("TOLA_SERVER");
  }
  Api api;
};

TEST_F(LibraryLoadTest, LoadStartsADetachedServerAndCountsTheProcess) {
  uint32_t server = 0;
  ASSERT_FALSE(ServerRunning(server));
  // A descriptor without close-on-exec must not reach the server.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_TRUE(api.Load());
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  ASSERT_TRUE(ServerRunning(server));

  const std::vector<long> stat = StatFields(server);
  EXPECT_NE(stat[0], getpid());                      // not our child
  EXPECT_NE(stat[2], static_cast<long>(getsid(0)));  // in a session of its own
  for (const std::string& fd : OpenDescriptors(server)) {
    EXPECT_TRUE(fd.starts_with("0->") || fd.starts_with("1->") || fd.starts_with("2->") ||
                fd.find(SharedObjectDirectory() + "/") != std::string::npos)
        << fd;
    if (fd.size() > 3 && fd[0] <= '2' && fd[1] == '-') {
      EXPECT_EQ(fd.substr(3), "/dev/null");
    }
  }

  TOLA_HANDLE handle = api.Connect();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return api.GetStatus(handle) == 0x10101u; }));  // counted
  EXPECT_EQ(api.Disconnect(handle), TOLA_SUCCESS);
  EXPECT_EQ(api.Disconnect(handle), TOLA_BAD_HANDLE);
  EXPECT_EQ(api.GetStatus(handle), TOLA_BAD_HANDLE);
  EXPECT_EQ(api.GetStatus(nullptr), TOLA_BAD_HANDLE);

  // Unloading uncounts the process; the stand-in then leaves as the server does.
  api.Unload();
  EXPECT_TRUE(WaitUntil([&] { return !ServerRunning(server); }));
}

TEST_F(LibraryLoadTest, NoAutostartLoadsWithoutAServer) {
  setenv("TOLA_NO_AUTOSTART", "1", 1);
  ASSERT_TRUE(api.Load());
  uint32_t server = 0;
  EXPECT_FALSE(ServerRunning(server));
  TOLA_HANDLE handle = api.Connect();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(api.GetStatus(handle), 0x10103u);
  EXPECT_EQ(api.Disconnect(handle), TOLA_SUCCESS);
}

TEST_F(LibraryLoadTest, ExportsDoNothingInAChildForkedAfterLoad) {
  setenv("TOLA_NO_AUTOSTART", "1", 1);
  ASSERT_TRUE(api.Load());
  TOLA_HANDLE handle = api.Connect();
  ASSERT_NE(handle, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const bool inert = api.Connect() == nullptr && api.GetStatus(handle) == TOLA_BAD_HANDLE &&
                       api.Disconnect(handle) == TOLA_BAD_HANDLE;
    // The unload hook runs here and must leave the parent's connection alone. _exit, not exit:
    // the leak checker at a sanitised child's exit can deadlock on allocator locks held by the
    // parent's other threads at the fork.
    api.Unload();
    _exit(inert ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(api.GetStatus(handle), 0x10103u);
  EXPECT_EQ(api.Disconnect(handle), TOLA_SUCCESS);
}

// A handle kept from an earlier load of the library never names a connection of a later one, and a
// stray small number is no handle either.
TEST_F(LibraryLoadTest, HandlesAreNotUsedAgainAfterTheLibraryIsLoadedAnew) {
  setenv("TOLA_NO_AUTOSTART", "1", 1);
  ASSERT_TRUE(api.Load());
  TOLA_HANDLE first = api.Connect();
  ASSERT_NE(first, nullptr);
  api.Unload();
  // Really unloaded: nothing keeps the library in the process.
  void* kept = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(kept, nullptr);
  if (kept != nullptr) dlclose(kept);

  ASSERT_TRUE(api.Load());
  TOLA_HANDLE second = api.Connect();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(api.GetStatus(first), TOLA_BAD_HANDLE);
  for (uintptr_t stray : {1, 2, 3}) {
    EXPECT_EQ(api.GetStatus(reinterpret_cast<TOLA_HANDLE>(stray)), TOLA_BAD_HANDLE) << stray;
  }
  EXPECT_EQ(api.Disconnect(second), TOLA_SUCCESS);
}

TEST_F(LibraryLoadTest, MissingServerProgramLoadsAtOnce) {
  setenv("TOLA_SERVER", "/nonexistent/TOLAserver", 1);
  const uint32_t start = GetTickCount();
  ASSERT_TRUE(api.Load());
  // A failed start is not waited for; 5 s of looks would mean it was.
  EXPECT_LT(TicksSince(start), 4000u);
}

}  // namespace
}  // namespace tola
