// Start-up, idle cost and memory of the real server, measured by hand (never by ctest):
//
//   server_start_bench [runs] [idle seconds]
//
// 1. Start time: a fresh process loads libTOLA.so with no server running (the library starts
//    TOLAserver) and takes a connection with TOLA_Connect; the time from before dlopen to the
//    handle is measured inside that process. Baseline: the same with a server already running.
//    Median, minimum and maximum over `runs` (default 9) runs each, and the ratio of the medians.
// 2. Idle: over `idle seconds` (default 30) each, a searching server (no adapter), then a server
//    connected to the simulated adapter on a pseudo-terminal with no client and with one idle
//    connected client: the time its threads ran as a share of one core and the times they were
//    put on a CPU (wake-ups, from the scheduler's own account), in all and per thread; the
//    keep-alive period as the adapter sees it (the spacing of the status requests it receives);
//    and the server's resident memory.
//
// Each run has its own TOLA_OBJECT_PREFIX, an empty sysfs tree and its own configuration
// folders, so nothing of the machine's is touched; every server started is stopped.

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessAccount.h"
#include "client/TOLA.h"
#include "platform/Process.h"
#include "sim/PtyAdapter.h"
#include "sim/SimAdapter.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/HelpOption.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "wire/MessageTable.h"
#include "wire/Zelipc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using tola::test::BinDirectory;

// The probe: runs in a fresh process. Prints the microseconds from before dlopen to the handle,
// then holds the connection until stdin closes.
int Probe() {
  const auto start = Clock::now();
  void* library = dlopen((BinDirectory() + "/libTOLA.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto connect = reinterpret_cast<decltype(&TOLA_Connect)>(dlsym(library, "TOLA_Connect"));
  auto disconnect = reinterpret_cast<decltype(&TOLA_Disconnect)>(dlsym(library, "TOLA_Disconnect"));
  TOLA_HANDLE handle = connect != nullptr ? connect() : nullptr;
  if (handle == nullptr) return 3;
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  std::printf("%lld\n", static_cast<long long>(took.count()));
  std::fflush(stdout);
  char buffer[16];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  disconnect(handle);
  dlclose(library);
  return 0;
}

using Probed = tola::test::SpawnedProcess;

std::unique_ptr<Probed> StartProbe() {
  return std::make_unique<Probed>(
      std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--probe"},
      Probed::Stderr::Discarded);
}

// Microseconds the probe reported, or -1.
long long ReadMicros(Probed& p) {
  const std::optional<std::string> line = p.FirstLine(std::chrono::seconds(20));
  return line ? std::atoll(line->c_str()) : -1;
}

void EndProbe(Probed& p) {
  p.CloseInput();
  p.Wait();
}

using tola::bench::MeasureRuns;
using tola::bench::ResidentKiB;
using tola::bench::TaskAccount;
using tola::test::PublishedServer;
using tola::test::StopServer;

// A private world for one measurement.
void FreshEnvironment(const fs::path& root, int n) {
  tola::test::UseFreshObjectPrefix();
  const fs::path folder = root / std::to_string(n);
  for (const char* sub : {"sys", "user", "machine"}) fs::create_directories(folder / sub);
  setenv("TOLA_SYSFS_ROOT", (folder / "sys").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "user").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (folder / "machine").c_str(), 1);
}

struct Stats {
  double median, min, max;
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

using IdleFigures = tola::bench::RunRates;

IdleFigures MeasureIdle(uint32_t server, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up or connection
  return MeasureRuns(static_cast<pid_t>(server), std::chrono::seconds(seconds), {},
                     [](long tid, const TaskAccount& account) {
                       return account.name + "/" + std::to_string(tid);
                     });
}

void Goal(const std::string& what, bool met, const std::string& figures) {
  std::printf("GOAL %-40s %-8s %s\n", what.c_str(), met ? "met" : "NOT MET", figures.c_str());
}

// The idle goals of a connected server.
void ConnectedGoals(const std::string& what, const IdleFigures& figures) {
  char text[128];
  std::snprintf(text, sizeof text, "%.1f wake-ups/s (goal < 30), %.3f %% of one core (goal < 0.3)",
                figures.wakeupsPerSecond, figures.cpuPercent);
  Goal("idle, " + what, figures.wakeupsPerSecond < 30 && figures.cpuPercent < 0.3, text);
}

void PrintIdle(const char* what, const IdleFigures& figures, int seconds) {
  std::printf("%-28s %6.3f %% of one core, %6.1f wake-ups/s over %d s\n", what, figures.cpuPercent,
              figures.wakeupsPerSecond, seconds);
  std::printf("    per thread (wake-ups/s): %s\n", figures.perThread.c_str());
}

// The spacing of the keep-alive requests the simulated adapter received.
class KeepAliveWatch {
 public:
  explicit KeepAliveWatch(tola::sim::SimAdapter& adapter) {
    adapter.SetOnHostMessage([this](const tola::sim::SimMessage& message) {
      if (message.type != tola::mtGetStatus) return;
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
    });
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // The keep-alive goal: every period within 2 ms of 500.
  void PrintGoal() {
    std::vector<double> gaps = Gaps();
    const bool met = !gaps.empty() && gaps.front() >= 498 && gaps.back() <= 502;
    Goal("keep-alive period", met, Summary());
  }
  // Median, minimum and maximum spacing in milliseconds, and how many.
  std::string Summary() {
    std::vector<double> gaps = Gaps();
    if (gaps.empty()) return "no keep-alive seen";
    char text[160];
    std::snprintf(text, sizeof text,
                  "keep-alive period median %.2f ms (min %.2f, max %.2f; %zu periods), goal "
                  "within 2 ms of 500",
                  gaps[gaps.size() / 2], gaps.front(), gaps.back(), gaps.size());
    return text;
  }

 private:
  std::vector<double> Gaps() {
    std::vector<double> gaps;
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < arrivals_.size(); ++i) {
      gaps.push_back(
          std::chrono::duration<double, std::milli>(arrivals_[i] - arrivals_[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }

  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "server_start_bench",
          "usage: server_start_bench [RUNS] [IDLE-SECONDS]\n"
          "Times the server's start (RUNS runs, default 9), then its idle cost, keep-alive period "
          "and memory\n(IDLE-SECONDS per state, default 30).\n",
          TOLA_VERSION, {"--probe"})) {
    return *status;
  }
  if (argc > 1 && std::string(argv[1]) == "--probe") return Probe();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (const char* name : {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "DISPLAY", "WAYLAND_DISPLAY",
                           "QT_QPA_PLATFORM", "TOLA_EXTRA_PORTS"}) {
    unsetenv(name);
  }
  const tola::test::TempDirectory folder;
  const fs::path root{folder.Path()};

  std::vector<double> cold, warm;
  for (int n = 0; n < runs; ++n) {
    FreshEnvironment(root, n);
    const auto first = StartProbe();  // no server: the library starts one
    const long long coldMicros = ReadMicros(*first);
    const auto second = StartProbe();  // the server runs: the baseline
    const long long warmMicros = ReadMicros(*second);
    EndProbe(*second);
    EndProbe(*first);
    StopServer(PublishedServer());
    if (coldMicros < 0 || warmMicros < 0) {
      std::fprintf(stderr, "run %d failed\n", n);
      continue;
    }
    cold.push_back(coldMicros / 1000.0);
    warm.push_back(warmMicros / 1000.0);
  }
  if (cold.empty()) return 1;
  const Stats c = Summarise(cold), w = Summarise(warm);
  std::printf(
      "load + connect, server started by the library: median %.1f ms (min %.1f, max %.1f)\n",
      c.median, c.min, c.max);
  std::printf(
      "load + connect, server already running:        median %.1f ms (min %.1f, max %.1f)\n",
      w.median, w.min, w.max);
  std::printf("ratio of medians: %.1f\n", c.median / w.median);

  // Idle. A server started by hand runs until it is closed, with or without clients.
  const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  const std::string server = BinDirectory() + "/TOLAserver";
  auto startServer = [&] {
    char* serverArgv[] = {const_cast<char*>(server.c_str()), nullptr};
    pid_t started = 0;
    posix_spawn(&started, server.c_str(), nullptr, nullptr, serverArgv, environ);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint32_t running = 0;
    while ((running = PublishedServer()) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::make_pair(started, running);
  };
  auto endServer = [](std::pair<pid_t, uint32_t> started) {
    StopServer(started.second);
    int status = 0;
    waitpid(started.first, &status, 0);
  };

  // Searching: no adapter anywhere.
  FreshEnvironment(root, runs);
  if (auto searching = startServer(); searching.second != 0) {
    const IdleFigures figures = MeasureIdle(searching.second, idleSeconds);
    PrintIdle("searching, no client:", figures, idleSeconds);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %% of one core (goal < 1)", figures.cpuPercent);
    Goal("idle, searching", figures.cpuPercent < 1, text);
    endServer(searching);
  }

  // Connected to the simulated adapter on a pseudo-terminal.
  FreshEnvironment(root, runs + 1);
  auto adapter = std::make_unique<tola::sim::PtyAdapter>();
  KeepAliveWatch keepAlive(adapter->Adapter());
  setenv("TOLA_EXTRA_PORTS", adapter->SlavePath().c_str(), 1);
  if (auto connected = startServer(); connected.second != 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (keepAlive.Count() < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (keepAlive.Count() < 2) {
      std::printf("the server did not connect to the simulated adapter\n");
    } else {
      keepAlive.Clear();
      const IdleFigures alone = MeasureIdle(connected.second, idleSeconds);
      PrintIdle("connected, no client:", alone, idleSeconds);
      ConnectedGoals("connected, no client", alone);
      keepAlive.PrintGoal();
      const auto client = StartProbe();
      ReadMicros(*client);
      keepAlive.Clear();
      const IdleFigures withClient = MeasureIdle(connected.second, idleSeconds);
      PrintIdle("connected, one idle client:", withClient, idleSeconds);
      ConnectedGoals("connected, one idle client", withClient);
      keepAlive.PrintGoal();
      const double residentMb = ResidentKiB(connected.second) / 1024.0;
      char text[64];
      std::snprintf(text, sizeof text, "%.1f MB resident (goal < 40)", residentMb);
      Goal("server memory, connected", residentMb < 40, text);
      EndProbe(*client);
    }
    endServer(connected);
  }
  adapter.reset();
  unsetenv("TOLA_EXTRA_PORTS");
  return 0;
}
