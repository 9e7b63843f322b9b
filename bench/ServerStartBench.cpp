// Start-up and idle cost of the real server, measured by hand (never by ctest):
//
//   server_start_bench [runs]
//
// 1. Start time: a fresh process loads libTOLA.so with no server running (the library starts
//    TOLAserver) and takes a connection with TOLA_Connect; the time from before dlopen to the
//    handle is measured inside that process. Baseline: the same with a server already running.
//    Median, minimum and maximum over `runs` (default 9) runs each, and the ratio of the medians.
// 2. Idle CPU: the time the server's threads ran over 10 s with no traffic, with no client and
//    with one idle connected client, as a share of one core.
//
// Each run has its own TOLA_OBJECT_PREFIX, an empty sysfs tree and its own configuration
// folders, so nothing of the machine's is touched; every server started is stopped.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "platform/Process.h"
#include "server/Zelipc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BinDirectory() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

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

struct Probed {
  pid_t pid = 0;
  int input = -1;
  int output = -1;
};

Probed StartProbe() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char probe[] = "--probe";
  char* argv[] = {const_cast<char*>(self.c_str()), probe, nullptr};
  Probed p;
  if (posix_spawn(&p.pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  p.input = in[1];
  p.output = out[0];
  return p;
}

// Microseconds the probe reported, or -1.
long long ReadMicros(const Probed& p) {
  pollfd ready{p.output, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) return -1;
  char line[32] = {};
  if (read(p.output, line, sizeof line - 1) <= 0) return -1;
  return std::atoll(line);
}

void EndProbe(Probed& p) {
  close(p.input);
  int status = 0;
  waitpid(p.pid, &status, 0);
  close(p.output);
}

uint32_t RunningServer() {
  uint32_t server = 0;
  return tola::ServerRunning(server) ? server : 0;
}

void StopServer(uint32_t pid) {
  if (pid == 0) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (tola::ProcessExists(pid) && Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A private world for one measurement.
void FreshEnvironment(const fs::path& root, int n) {
  const std::string prefix =
      "tolabench_" + std::to_string(getpid()) + "_" + std::to_string(n) + "_";
  setenv("TOLA_OBJECT_PREFIX", prefix.c_str(), 1);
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

// Nanoseconds the process's threads have run: the scheduler's own account, exact where the
// sampled user and system times are not (an idle server runs far less than one clock tick per
// wake-up).
long long RunNanoseconds(uint32_t pid) {
  long long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ran = 0;
    if (schedstat >> ran) total += ran;
  }
  return total;
}

double IdleCpuPercent(uint32_t server) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
  const long long before = RunNanoseconds(server);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long long after = RunNanoseconds(server);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return 100.0 * static_cast<double>(after - before) / 1e9 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--probe") return Probe();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (const char* name : {"TOLA_SERVER", "TOLA_NO_AUTOSTART", "DISPLAY", "WAYLAND_DISPLAY",
                           "QT_QPA_PLATFORM", "TOLA_EXTRA_PORTS"}) {
    unsetenv(name);
  }
  const fs::path root = fs::temp_directory_path() / ("tola_bench_" + std::to_string(getpid()));

  std::vector<double> cold, warm;
  for (int n = 0; n < runs; ++n) {
    FreshEnvironment(root, n);
    Probed first = StartProbe();  // no server: the library starts one
    const long long coldMicros = ReadMicros(first);
    Probed second = StartProbe();  // the server runs: the baseline
    const long long warmMicros = ReadMicros(second);
    EndProbe(second);
    EndProbe(first);
    StopServer(RunningServer());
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

  // Idle: no client (a server started by hand runs until closed), then one idle client.
  FreshEnvironment(root, runs);
  const std::string server = BinDirectory() + "/TOLAserver";
  char* serverArgv[] = {const_cast<char*>(server.c_str()), nullptr};
  pid_t started = 0;
  posix_spawn(&started, server.c_str(), nullptr, nullptr, serverArgv, environ);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint32_t idle = RunningServer();
  if (idle != 0) {
    std::printf("idle CPU, no client:       %.3f %% of one core over 10 s\n", IdleCpuPercent(idle));
    Probed client = StartProbe();
    ReadMicros(client);
    std::printf("idle CPU, one idle client: %.3f %% of one core over 10 s\n", IdleCpuPercent(idle));
    EndProbe(client);
    StopServer(idle);
  }
  int status = 0;
  waitpid(started, &status, 0);
  fs::remove_all(root);
  return 0;
}
