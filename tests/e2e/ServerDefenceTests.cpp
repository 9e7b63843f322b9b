// The real TOLAserver and its clients against what other local users and stray processes of the
// same user can do: squat the fallback names, fill the file system, write over the mutex, the
// slot mask and the events, plant a hard link, or put a program on a relative PATH entry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/e2e/ServerProcessFixture.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::ClientProcess;
using test::kExitLimit;
using test::kSeenByServer;
using test::kStartLimit;
using test::ProcessorTime;
using test::PublishedServer;
using test::ReadFile;
using test::ReadHeader;
using test::Scribble;
using test::ServerProcessTest;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Sets `bits` in the SlotMask of the shared header, as a stray process would.
void SetSlotBits(uint16_t bits) {
  auto area =
      SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedHeader));
  ASSERT_TRUE(area);
  std::atomic_ref<uint16_t>(static_cast<TSharedHeader*>(area->Data())->SlotMask).fetch_or(bits);
}

// The server process tests' fixture, under a suite name of its own.
using ServerDefenceTest = ServerProcessTest;

// Without a private runtime folder, another user has taken the names in /dev/shm first: the
// objects' old names and the first names of the user's directory. The user still gets a
// working server, in the first directory of the sequence that can be the user's.
TEST_F(ServerDefenceTest, AnotherUserCannotDenyTheFallback) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot act as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to act as another user";
  unsetenv("XDG_RUNTIME_DIR");
  const std::string shm = "/dev/shm/" + prefix;
  const std::string first = shm + "TOLA_" + std::to_string(geteuid());
  std::vector<std::string> squats = {first, first + ".1"};
  for (const char* object : {"TOLA_Driver", "TOLA_Driver_Owners", "TOLA_Driver_Mutex",
                             "TOLA_Driver_Event_Server", "TOLA_Server_Lock"}) {
    squats.push_back(shm + object + "_" + std::to_string(geteuid()));
  }
  for (int n = 0; n < kSlotCount; ++n) {
    squats.push_back(shm + "TOLA_Driver_Event_Client" + std::to_string(n) + "_" +
                     std::to_string(geteuid()));
  }
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      for (const std::string& path : paths) fs::remove_all(path);
    }
  } cleanup{squats};
  cleanup.paths.push_back(first + ".2");
  // As nobody: an open directory under the first name, a file under the second and the rest.
  std::string script = "mkdir -m 777 \"$1\"; shift; touch \"$@\"";
  std::vector<std::string> args = {"/usr/bin/setpriv",
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh"};
  args.insert(args.end(), squats.begin(), squats.end());
  std::string out, err;
  ASSERT_EQ(test::RunProgram(args, folder, out, err), 0) << err;
  struct stat status {};
  ASSERT_EQ(lstat(first.c_str(), &status), 0);
  ASSERT_EQ(status.st_uid, kNobody);

  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  ASSERT_NE(RunningServer(), 0u);
  EXPECT_EQ(SharedObjectDirectory(), first + ".2");
  ASSERT_EQ(lstat((first + ".2").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_GE(ObjectFiles().size(), 21u);
  EXPECT_NE(client.Status(), 0u);
  std::this_thread::sleep_for(kSeenByServer);
  EXPECT_EQ(client.Exit(), 0);
  // The last object to go takes the directory with it.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(first + ".2"); }, kExitLimit));
  for (const std::string& squat : squats) EXPECT_EQ(lstat(squat.c_str(), &status), 0) << squat;
}

// Another user holds every name of the sequence: there is no folder for the objects at all. That
// is a failed start of its own, said on stderr, never read as "another server runs".
TEST_F(ServerDefenceTest, NoFolderForTheObjectsFailsTheStartWithItsOwnMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot act as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to act as another user";
  unsetenv("XDG_RUNTIME_DIR");
  const std::string first = "/dev/shm/" + prefix + "TOLA_" + std::to_string(geteuid());
  std::vector<std::string> squats = {first};
  for (int k = 1; k < 16; ++k) squats.push_back(first + "." + std::to_string(k));
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      for (const std::string& path : paths) fs::remove_all(path);
    }
  } cleanup{squats};
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "/usr/bin/touch"};
  args.insert(args.end(), squats.begin(), squats.end());
  std::string out, err;
  ASSERT_EQ(test::RunProgram(args, folder, out, err), 0) << err;

  const pid_t server = SpawnServer(folder / "errors");
  EXPECT_EQ(ServerExitStatus(server), 1);
  EXPECT_NE(ReadFile(folder / "errors").find("no usable folder for the shared objects"),
            std::string::npos)
      << ReadFile(folder / "errors");
  EXPECT_EQ(SharedObjectDirectory(), "");
}

// The objects' space is taken when they are made: on a file system without room the server
// does not start, and says why, rather than fault at its first write to a ring page later.
TEST_F(ServerDefenceTest, FullFileSystemFailsTheStartWithItsOwnMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system";
  const fs::path small = folder / "small";
  fs::create_directories(small);
  if (mount("tola-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    fs::path point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{small};
  setenv("XDG_RUNTIME_DIR", small.c_str(), 1);
  ASSERT_EQ(SharedObjectDirectory(), small.string());

  const pid_t server = SpawnServer(folder / "errors");
  EXPECT_EQ(ServerExitStatus(server), 1);
  EXPECT_NE(ReadFile(folder / "errors").find("the file system is full"), std::string::npos)
      << ReadFile(folder / "errors");
  EXPECT_EQ(PublishedServer(), 0u);
}

// The mutex word names a live process that has nothing to do with the channel (pid 1): it is
// treated as abandoned, so clients connect and the server serves them.
TEST_F(ServerDefenceTest, AStrangersIdInTheMutexDoesNotStallConnects) {
  const pid_t server = SpawnServer();
  ASSERT_TRUE(
      WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); }, kStartLimit));
  ASSERT_TRUE(ProcessExists(1));
  Scribble("Global\\TOLA_Driver_Mutex", 0, uint32_t{1});
  ClientProcess first;
  ASSERT_TRUE(first.Connected(kStartLimit));
  ClientProcess second;
  ASSERT_TRUE(second.Connected(kStartLimit));
  EXPECT_NE(first.Status(), 0u);
  EXPECT_EQ(first.Exit(), 0);
  EXPECT_EQ(second.Exit(), 0);
}

// A stop request ends the server at once although a client holds the mutex meanwhile: the exit
// waits for it only briefly (twice a second was the cost). A machine loaded far past its cores can
// stall one stop for longer than a held-up exit would take, but not three in a row, while a held-up
// exit is slow every time: the fastest of up to three stops, each of a server of its own, counts.
TEST_F(ServerDefenceTest, StopRequestIsNotHeldUpByTheMutex) {
  std::chrono::milliseconds fastest = std::chrono::milliseconds::max();
  for (int attempt = 0; attempt < 3 && fastest >= 700ms; ++attempt) {
    prefix = test::UseFreshObjectPrefix();
    const pid_t server = SpawnServer();
    ASSERT_TRUE(
        WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); }, kStartLimit));
    TZelQueue holder(TZelQueue::sdClient);  // a client with a slot: a rightful holder
    ASSERT_GE(holder.SlotIndex(), 0);
    ASSERT_TRUE(holder.Lock(kMutexWaitMs));
    const auto asked = std::chrono::steady_clock::now();
    kill(server, SIGTERM);
    EXPECT_EQ(ServerExitStatus(server), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    holder.Unlock();
    std::printf("the server ended %lld ms after the stop request\n",
                static_cast<long long>(took.count()));
    fastest = std::min(fastest, took);
  }
  // Well under a second, with room for a sanitizer build; a single one-second wait of the exit
  // for the mutex could not meet it.
  EXPECT_LT(fastest, 700ms);
}

// Stray SlotMask bits of slots nobody owns are given back after a short grace, and the server
// still ends after its last real client.
TEST_F(ServerDefenceTest, StraySlotBitsAreFreedAndTheServerStillEnds) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  std::this_thread::sleep_for(kSeenByServer);
  ASSERT_NO_FATAL_FAILURE(SetSlotBits(0xFF00));
  EXPECT_TRUE(
      WaitUntil([] { return ReadHeader() && ReadHeader()->SlotMask == 0x0001; }, kExitLimit))
      << (ReadHeader() ? ReadHeader()->SlotMask : -1);

  // Once more, as the last client leaves: the bits do not keep the server.
  ASSERT_NO_FATAL_FAILURE(SetSlotBits(0xFF00));
  EXPECT_EQ(client.Exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, kExitLimit));
}

// A live stranger's id (a process of the same user that maps nothing of ours) written as a slot's
// owner, with the slot's bit, and into the mutex word: it holds neither the slot nor the mutex,
// clients still connect, and the server still ends after its last real client.
TEST_F(ServerDefenceTest, AStrangersIdAsASlotOwnerHoldsNeitherTheSlotNorTheMutex) {
  struct Stranger {
    pid_t pid = fork();
    ~Stranger() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stranger;
  if (stranger.pid == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(stranger.pid, 0);
  const uint32_t strangerId = static_cast<uint32_t>(stranger.pid);
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  ASSERT_TRUE(ProcessExists(strangerId));
  std::this_thread::sleep_for(kSeenByServer);
  ASSERT_TRUE(ReadHeader());
  const uint16_t own = ReadHeader()->SlotMask;
  constexpr int kSlot = 12;
  Scribble("Global\\TOLA_Driver_Owners", kSlot * sizeof(uint32_t), strangerId);
  ASSERT_NO_FATAL_FAILURE(SetSlotBits(uint16_t{1u << kSlot}));
  Scribble("Global\\TOLA_Driver_Mutex", 0, strangerId);
  ClientProcess second;
  EXPECT_TRUE(second.Connected(kStartLimit));
  EXPECT_EQ(second.Exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadHeader() && ReadHeader()->SlotMask == own; }, kExitLimit))
      << (ReadHeader() ? ReadHeader()->SlotMask : -1);
  EXPECT_EQ(client.Exit(), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, kExitLimit));
}

// One write of "signalled" into the server's event and the client's makes neither spin: both
// stay idle (far below a busy core) and the client is still served.
TEST_F(ServerDefenceTest, AScribbledEventMakesNoWaiterSpin) {
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  const uint32_t server = RunningServer();
  ASSERT_NE(server, 0u);
  ASSERT_TRUE(ReadHeader());
  const uint16_t mask = ReadHeader()->SlotMask;
  ASSERT_NE(mask, 0);
  const int slot = std::countr_zero(mask);
  constexpr off_t kSignalled = 4;  // the word after the sequence
  Scribble("Global\\TOLA_Driver_Event Server", kSignalled, uint32_t{1});
  Scribble(ClientEventName(slot).c_str(), kSignalled, uint32_t{1});
  // The write wakes nobody: every sleeper finds it when its sleep ends, within 2 s at most.
  std::this_thread::sleep_for(2500ms);

  const auto serverBefore = ProcessorTime(server);
  const auto clientBefore = ProcessorTime(client.Pid());
  constexpr std::chrono::milliseconds kWatch = 2s;
  std::this_thread::sleep_for(kWatch);
  const auto serverUsed = ProcessorTime(server) - serverBefore;
  const auto clientUsed = ProcessorTime(client.Pid()) - clientBefore;
  std::printf("processor time in %lld ms: server %lld ms, client %lld ms\n",
              static_cast<long long>(std::chrono::milliseconds(kWatch).count()),
              static_cast<long long>(serverUsed.count()),
              static_cast<long long>(clientUsed.count()));
  // A spinning waiter uses a core for the whole time; an idle one a few milliseconds.
  EXPECT_LT(serverUsed, kWatch / 4);
  EXPECT_LT(clientUsed, kWatch / 4);
  EXPECT_NE(client.Status(), 0u);
  EXPECT_EQ(client.Exit(), 0);
}

// An object file with a second name is someone's other file: it is never used, so nothing of
// that file is overwritten (the server does not start).
TEST_F(ServerDefenceTest, AnObjectWithASecondLinkIsNeverUsed) {
  const fs::path victim = folder / "run" / "victim";
  std::ofstream(victim) << "precious";
  const std::string area = SharedObjectPath(PosixObjectName("Global\\TOLA_Driver"));
  ASSERT_EQ(link(victim.c_str(), area.c_str()), 0);

  const pid_t server = SpawnServer();
  EXPECT_EQ(ServerExitStatus(server), 1);
  EXPECT_EQ(ReadFile(victim), "precious");
  fs::remove(area);
  fs::remove(victim);
}

// An application whose library has no server beside it, run from a folder that holds a program
// of the server's name, with PATH entries that are empty or relative: none of those is started.
TEST_F(ServerDefenceTest, PathSearchSkipsEmptyAndRelativeFolders) {
  const fs::path app = folder / "app";
  const fs::path work = folder / "work";
  fs::create_directories(app);
  fs::create_directories(work / "relative");
  for (const char* file : {"e2e-client", "libTOLA.so"}) {
    fs::copy_file(BinDirectory() + "/" + file, app / file);
  }
  const fs::path marker = folder / "started";
  for (const fs::path& planted : {work / "TOLAserver", work / "relative" / "TOLAserver"}) {
    std::ofstream(planted) << "#!/bin/sh\necho \"$0\" >> '" << marker.string() << "'\n";
    fs::permissions(planted, fs::perms::owner_all);
  }

  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string(*variable).starts_with("PATH=")) environment.push_back(*variable);
  }
  environment.push_back("PATH=/usr/bin::relative:/bin");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string program = (app / "e2e-client").string();
  const std::string library = (app / "libTOLA.so").string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kExitLimit));
  // A started script writes at once; give one that was started a moment to do so.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
}

}  // namespace
}  // namespace tola
