// How fast the real server notices a pulled adapter and how fast it ends, measured by hand (never
// by ctest):
//
//   link_fault_bench [runs]
//
// Against adapter-sim on a pseudo-terminal, `runs` (default 20) times each:
// 1. Hang-up detection: adapter-sim is killed while the link is up (its terminal hangs up); the
//    time until the shared header shows the link searching. Anchor: the 12 s silence limit that
//    was the only detection before; goal 100 ms.
// 2. Shutdown after SIGTERM, until the process is gone: with the link up, while searching (no
//    adapter), and with a wedged adapter (it stopped reading while a client sends). Goal 1 s.
// 3. Auto-exit with a wedged adapter: the last client leaves; the time until the server is gone.
//    Anchor: the server waits 3 s after the last client by design, seen by its 400 ms status
//    timer; goal: gone within 1 s after that (59 to 96 s, or never, before).
// Median, minimum and maximum in milliseconds.
//
// Each run has its own TOLA_OBJECT_PREFIX, an empty sysfs tree (the adapter is found only through
// TOLA_EXTRA_PORTS) and its own configuration folders; every process started is stopped.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/HelpOption.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TolaLibrary.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/Zelipc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tola::test::BinDirectory;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using tola::test::LinkState;
using tola::test::WaitUntil;

using Child = tola::test::SpawnedProcess;

// The client: connects (loading the library starts the server), says so, and with "send" puts
// J1939 frames until its stdin closes; then disconnects and unloads.
int Client(bool send) {
  tola::test::TolaLibrary tola;
  if (!tola.Load(BinDirectory())) return 2;
  TOLA_HANDLE handle = tola.Connect();
  if (handle == nullptr) return 3;
  std::printf("connected\n");
  std::fflush(stdout);
  const uint8_t frame[] = {2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, send ? 0 : -1) != 0) break;  // closed (or readable: ends too)
    tola.PutMessage(handle, frame, sizeof frame);
    std::this_thread::sleep_for(200us);
  }
  tola.Disconnect(handle);
  tola.Unload();
  return 0;
}

// A private world for one run, with the adapter's terminal behind `<folder>/adapter`.
fs::path FreshEnvironment(const fs::path& root, int n) {
  tola::test::UseFreshObjectPrefix();
  const fs::path folder = root / std::to_string(n);
  tola::test::UsePrivateFolders(folder);
  setenv("TOLA_EXTRA_PORTS", (folder / "adapter").c_str(), 1);
  return folder;
}

// One run's processes: adapter-sim (unless `withAdapter` is false), a client that started the
// server, the server itself.
struct World {
  std::unique_ptr<Child> adapter;
  std::unique_ptr<Child> client;
  uint32_t server = 0;

  bool Start(const fs::path& folder, bool withAdapter, bool sending) {
    if (withAdapter) {
      adapter = std::make_unique<Child>(std::vector<std::string>{
          BinDirectory() + "/adapter-sim", "--link", (folder / "adapter").string()});
      if (!WaitUntil([&] { return fs::is_symlink(folder / "adapter"); }, 10s)) return false;
    }
    client = std::make_unique<Child>(std::vector<std::string>{
        fs::read_symlink("/proc/self/exe").string(), sending ? "--send-client" : "--client"});
    if (!WaitUntil([&] { return client->OutputHas("connected"); }, 20s)) return false;
    server = tola::test::PublishedServer();
    if (server == 0) return false;
    if (!withAdapter) return WaitUntil([] { return LinkState() == tola::lsSearching; }, 30s);
    return WaitUntil([] { return LinkState() == tola::lsConnected; }, 30s);
  }
  bool Gone() const { return !tola::ProcessExists(server); }
  ~World() {
    if (server != 0 && !Gone()) {
      kill(static_cast<pid_t>(server), SIGKILL);
      WaitUntil([&] { return Gone(); }, 5s);
    }
  }
};

struct Series {
  const char* name;
  std::vector<double> ms;
};

void Report(const Series& series) {
  if (series.ms.empty()) {
    std::printf("%-44s no successful run\n", series.name);
    return;
  }
  std::vector<double> sorted = series.ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%-44s runs %2zu  median %8.1f ms  min %8.1f ms  max %8.1f ms\n", series.name,
              sorted.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back());
}

// SIGTERM to the server; the time until it is gone, or -1.
double TimeStop(World& world) {
  const auto start = Clock::now();
  kill(static_cast<pid_t>(world.server), SIGTERM);
  if (!WaitUntil([&] { return world.Gone(); }, 60s)) return -1;
  return MsSince(start);
}

// The adapter stops reading while the client sends; long enough for the server's writes to
// fill the terminal and stall.
void Wedge(World& world) {
  kill(world.adapter->Pid(), SIGUSR1);
  std::this_thread::sleep_for(2s);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "link_fault_bench",
          "usage: link_fault_bench [RUNS]\n"
          "Times how fast the real server notices a pulled adapter and how fast it ends, against\n"
          "adapter-sim (RUNS runs, default 20).\n",
          TOLA_VERSION, {"--client", "--send-client"})) {
    return *status;
  }
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return Client(false);
  if (argc > 1 && std::strcmp(argv[1], "--send-client") == 0) return Client(true);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  for (const char* name : {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "DISPLAY", "WAYLAND_DISPLAY",
                           "QT_QPA_PLATFORM", "TOLA_DEBUG"}) {
    unsetenv(name);
  }
  signal(SIGPIPE, SIG_IGN);
  const tola::test::TempDirectory folder;
  const fs::path root{folder.Path()};

  Series hangUp{"hang-up to link searching", {}};
  Series stopConnected{"SIGTERM to exit, link up", {}};
  Series stopSearching{"SIGTERM to exit, searching", {}};
  Series stopWedged{"SIGTERM to exit, wedged adapter", {}};
  Series autoExitWedged{"last client gone to exit, wedged adapter", {}};
  int n = 0;
  for (int run = 0; run < runs; ++run) {
    {
      World world;
      if (world.Start(FreshEnvironment(root, n++), true, false)) {
        const auto start = Clock::now();
        kill(world.adapter->Pid(), SIGKILL);
        world.adapter->Wait();
        if (WaitUntil([] { return LinkState() == tola::lsSearching; }, 60s))
          hangUp.ms.push_back(MsSince(start));
        if (const double ms = TimeStop(world); ms >= 0) stopConnected.ms.push_back(ms);
      }
    }
    {
      World world;
      if (world.Start(FreshEnvironment(root, n++), false, false)) {
        std::this_thread::sleep_for(500ms);  // a few search turns
        if (const double ms = TimeStop(world); ms >= 0) stopSearching.ms.push_back(ms);
      }
    }
    {
      World world;
      if (world.Start(FreshEnvironment(root, n++), true, true)) {
        Wedge(world);
        if (const double ms = TimeStop(world); ms >= 0) stopWedged.ms.push_back(ms);
      }
    }
    {
      World world;
      if (world.Start(FreshEnvironment(root, n++), true, true)) {
        Wedge(world);
        world.client->CloseInput();  // it disconnects and unloads: the last client is gone
        world.client->Wait();
        const auto start = Clock::now();
        if (WaitUntil([&] { return world.Gone(); }, 120s))
          autoExitWedged.ms.push_back(MsSince(start));
      }
    }
    std::fprintf(stderr, "run %d of %d done\n", run + 1, runs);
  }
  for (const Series* series :
       {&hangUp, &stopConnected, &stopSearching, &stopWedged, &autoExitWedged})
    Report(*series);
  return 0;
}
