// The processor time of the program users run: the real TOLAserver, started by libTOLA.so, finds
// adapter-sim on a pseudo-terminal through its serial link, the simulated adapter moving bytes no
// faster than its 115200 bit/s line (--line-rate, about 710 J1939 frames a second).
//
// BM_ServerOnTheLine/offered: one connection offers <offered> J1939 frames a second, evenly
//   spaced, for 5 s; what the line cannot take yet waits in the connection's request ring, and a
//   put that finds it full is refused (busy). Before that, the same span with the connection idle
//   is the baseline (keep-alive, status timer). Counters:
//     carried_per_s      frames the server took (puts that succeeded), each of which it carries
//                        to the line
//     cpu_pct            the server's user + system time (/proc/<pid>/stat) over the span, as a
//                        share of one core; idle_cpu_pct the same over the idle span
//     ran_pct            the same from the scheduler's account of its threads (exact, where the
//                        /proc times are counted in clock ticks)
//     us_per_frame       processor time (scheduler's account, idle share taken off) per frame
//                        carried
//     wakeups_per_frame  times the server's threads were put on a processor, per frame carried
//                        (idle share taken off)
//   and per thread on stderr: run time and wake-ups per frame carried.
//
// Run from the build's bin directory's parent or anywhere: the programs are found beside this
// one. Each run has its own TOLA_OBJECT_PREFIX, an empty sysfs tree (the adapter is found only
// through TOLA_EXTRA_PORTS) and its own configuration folders; every process started is stopped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessAccount.h"
#include "client/TOLA.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TolaLibrary.h"
#include "tests/helpers/WaitUntil.h"

namespace tola {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::RunsSince;
using bench::TaskAccount;
using bench::TaskAccounts;
using test::BinDirectory;
using test::WaitUntil;

constexpr uint32_t kLinkConnected = 0x10102;
constexpr auto kSpan = 5s;

// Both accounts of a process at one moment.
struct Sample {
  std::chrono::steady_clock::time_point at;
  double processor = 0;                 // user + system, seconds
  std::map<long, TaskAccount> threads;  // the scheduler's, by thread id
};

Sample Take(pid_t pid) {
  return {std::chrono::steady_clock::now(),
          std::chrono::duration<double>(test::ProcessorTime(static_cast<uint32_t>(pid))).count(),
          TaskAccounts(pid)};
}

// What a span cost: seconds of real time, processor and run time, wake-ups, per thread.
struct Span {
  double seconds = 0;
  double processor = 0;
  double ran = 0;
  double runs = 0;
  std::map<std::string, TaskAccount> threads;  // by name, summed over threads of one name
};

Span Between(const Sample& from, const Sample& to) {
  Span span;
  span.seconds = std::chrono::duration<double>(to.at - from.at).count();
  span.processor = to.processor - from.processor;
  for (const auto& [tid, used] : RunsSince(from.threads, to.threads)) {
    TaskAccount& named = span.threads[used.name];
    named.name = used.name;
    named.ranNs += used.ranNs;
    named.runs += used.runs;
    span.ran += static_cast<double>(used.ranNs) / 1e9;
    span.runs += static_cast<double>(used.runs);
  }
  return span;
}

// adapter-sim at its line's pace behind `<folder>/adapter`, and the server libTOLA.so starts.
class LineWorld {
 public:
  explicit LineWorld(const fs::path& folder) {
    test::UseFreshObjectPrefix();
    test::UsePrivateFolders(folder);
    test::UseDefaultServerStart();
    unsetenv("TOLA_DEBUG");
    const fs::path link = folder / "adapter";
    setenv("TOLA_EXTRA_PORTS", link.c_str(), 1);
    adapter_ = std::make_unique<test::SpawnedProcess>(
        std::vector<std::string>{BinDirectory() + "/adapter-sim", "--link", link.string(), "--baud",
                                 "115200", "--line-rate"},
        test::SpawnedProcess::Stderr::Discarded);
    if (!WaitUntil([&] { return fs::is_symlink(link); }, 10s)) return;
    if (!tola_.Load(BinDirectory())) return;
    handle_ = tola_.Connect();
    if (handle_ == nullptr) return;
    if (!WaitUntil([&] { return tola_.GetStatus(handle_) == kLinkConnected; }, 30s)) return;
    server_ = static_cast<pid_t>(test::PublishedServer());
  }
  ~LineWorld() {
    if (handle_ != nullptr) tola_.Disconnect(handle_);
    tola_.Unload();
    if (server_ != 0) test::StopServer(static_cast<uint32_t>(server_));
    if (adapter_) {
      adapter_->Terminate();
      adapter_->Wait(5s);
    }
  }
  LineWorld(const LineWorld&) = delete;
  LineWorld& operator=(const LineWorld&) = delete;

  bool Ready() const { return server_ != 0; }
  pid_t Server() const { return server_; }

  // Offers `rate` frames a second, evenly spaced, for `span`. @returns the frames taken.
  long Offer(int rate, std::chrono::seconds span) {
    const uint8_t frame[] = {2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
    const auto start = std::chrono::steady_clock::now();
    long taken = 0;
    for (long i = 0; i < rate * span.count(); ++i) {
      std::this_thread::sleep_until(start + i * gap);
      if (tola_.PutMessage(handle_, frame, sizeof frame) == TOLA_SUCCESS) ++taken;
    }
    return taken;
  }

 private:
  std::unique_ptr<test::SpawnedProcess> adapter_;
  test::TolaLibrary tola_;
  TOLA_HANDLE handle_ = nullptr;
  pid_t server_ = 0;
};

void BM_ServerOnTheLine(benchmark::State& state) {
  const int offered = static_cast<int>(state.range(0));
  const test::TempDirectory folder;
  LineWorld world(folder.Path());
  if (!world.Ready()) {
    state.SkipWithError("adapter-sim, the library or the link not ready");
    return;
  }
  const pid_t server = world.Server();
  Span idle, busy;
  long carried = 0;
  for (auto _ : state) {
    const Sample start = Take(server);
    std::this_thread::sleep_for(kSpan);
    const Sample idleEnd = Take(server);
    carried = world.Offer(offered, kSpan);
    const Sample end = Take(server);
    idle = Between(start, idleEnd);
    busy = Between(idleEnd, end);
  }
  // The idle server's share over the busy span, taken off what the frames cost.
  const double idleRan = idle.seconds > 0 ? idle.ran / idle.seconds * busy.seconds : 0;
  const double idleRuns = idle.seconds > 0 ? idle.runs / idle.seconds * busy.seconds : 0;
  const double frames = carried > 0 ? static_cast<double>(carried) : 1;
  state.counters["offered_per_s"] = offered;
  state.counters["carried_per_s"] = static_cast<double>(carried) / busy.seconds;
  state.counters["cpu_pct"] = 100 * busy.processor / busy.seconds;
  state.counters["idle_cpu_pct"] = 100 * idle.processor / idle.seconds;
  state.counters["ran_pct"] = 100 * busy.ran / busy.seconds;
  state.counters["us_per_frame"] = 1e6 * (busy.ran - idleRan) / frames;
  state.counters["wakeups_per_frame"] = (busy.runs - idleRuns) / frames;
  std::fprintf(stderr, "offered %d frames/s, carried %.0f/s; per frame carried, by thread:\n",
               offered, static_cast<double>(carried) / busy.seconds);
  for (const auto& [name, account] : busy.threads) {
    if (account.runs == 0) continue;
    std::fprintf(stderr, "  %-16s %7.2f us %6.2f wake-ups\n", name.c_str(),
                 static_cast<double>(account.ranNs) / 1e3 / frames,
                 static_cast<double>(account.runs) / frames);
  }
  if (offered == 2000) {
    // The goal the server's processor time at 2,000 frames a second is held to, here for the
    // program users run, on the line.
    const double share = 100 * busy.ran / busy.seconds;
    std::fprintf(stderr,
                 "GOAL %-40s %-8s %.2f %% of a core (goal <= 6 %%), %.1f us per frame carried\n",
                 "real server cpu, 2,000 offered on a line", share <= 6.0 ? "met" : "NOT MET",
                 share, 1e6 * (busy.ran - idleRan) / frames);
  }
}
BENCHMARK(BM_ServerOnTheLine)
    ->ArgName("offered")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tola
