// The processor time of the program users run: the real TOLAserver, started by libTOLA.so, finds
// adapter-sim on a pseudo-terminal through its serial link, the simulated adapter moving bytes no
// faster than its 115200 bit/s line (--line-rate: 11,520 bytes a second, about 600 J1939 frames of
// 8 data bytes, 19 bytes each on the line, in each direction).
//
// BM_ServerOnTheLine/offered (sending): one connection offers <offered> J1939 frames a second,
//   evenly spaced, for 5 s; what the line cannot take yet waits in the connection's request ring,
//   and a put that finds it full is refused (busy). The span ends when the server has read the
//   last frame taken. Before that, the same span with the connection idle is the baseline
//   (keep-alive, status timer). Counters:
//     carried_per_s      frames the server took (puts that succeeded) and carried to the line,
//                        over the span
//     cpu_pct            the server's user + system time (/proc/<pid>/stat) over the span, as a
//                        share of one core; idle_cpu_pct the same over the idle span
//     ran_pct            the same from the scheduler's account of its threads (exact, where the
//                        /proc times are counted in clock ticks)
//     us_per_frame       processor time (scheduler's account, idle share taken off) per frame
//                        carried
//     wakeups_per_frame  times the server's threads were put on a processor, per frame carried
//                        (idle share taken off)
//   and per thread on stderr: run time and wake-ups per frame carried.
// BM_ServerReceiving/generated (receiving): the simulated adapter generates <generated> numbered
//   J1939 frames a second on channel 1 (--rate), of which its line carries about 600 to the host
//   (19 bytes a frame with 8 data bytes: the whole of 115200 bit/s); one
//   connection with a pass-all J1939 filter takes every frame, read by a thread that drains
//   TOLA_GetMessage and naps 1 ms when it finds nothing. The baseline is the same span before the
//   filter is set: the adapter then forwards none of its frames. The same counters per frame
//   delivered (received_per_s, lost: frames missing from the numbered stream as it reached the
//   connection), and per thread on stderr.
//
// Run from the build's bin directory's parent or anywhere: the programs are found beside this
// one. Each run has its own TOLA_OBJECT_PREFIX, an empty sysfs tree (the adapter is found only
// through TOLA_EXTRA_PORTS) and its own configuration folders; every process started is stopped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "client/TolaNotify.h"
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

// Sets the counters of a busy span's `frames` (the idle span's share taken off) and prints its
// threads' run time and wake-ups per frame. @returns the processor time per frame in us.
double Report(benchmark::State& state, const Span& idle, const Span& busy, long frames,
              const char* what) {
  const double idleRan = idle.seconds > 0 ? idle.ran / idle.seconds * busy.seconds : 0;
  const double idleRuns = idle.seconds > 0 ? idle.runs / idle.seconds * busy.seconds : 0;
  const double count = frames > 0 ? static_cast<double>(frames) : 1;
  const double perFrameUs = 1e6 * (busy.ran - idleRan) / count;
  state.counters[std::string(what) + "_per_s"] = static_cast<double>(frames) / busy.seconds;
  state.counters["cpu_pct"] = 100 * busy.processor / busy.seconds;
  state.counters["idle_cpu_pct"] = 100 * idle.processor / idle.seconds;
  state.counters["ran_pct"] = 100 * busy.ran / busy.seconds;
  state.counters["us_per_frame"] = perFrameUs;
  state.counters["wakeups_per_frame"] = (busy.runs - idleRuns) / count;
  std::fprintf(stderr, "%s %.0f frames/s; per frame %s, by thread:\n", what,
               static_cast<double>(frames) / busy.seconds, what);
  for (const auto& [name, account] : busy.threads) {
    if (account.runs == 0) continue;
    std::fprintf(stderr, "  %-16s %7.2f us %6.2f wake-ups\n", name.c_str(),
                 static_cast<double>(account.ranNs) / 1e3 / count,
                 static_cast<double>(account.runs) / count);
  }
  return perFrameUs;
}

// adapter-sim at its line's pace behind `<folder>/adapter`, and the server libTOLA.so starts.
class LineWorld {
 public:
  /// @param[in] adapterOptions more of adapter-sim's options (--rate N)
  explicit LineWorld(const fs::path& folder, const std::vector<std::string>& adapterOptions = {}) {
    test::UseFreshObjectPrefix();
    test::UsePrivateFolders(folder);
    test::UseDefaultServerStart();
    unsetenv("TOLA_DEBUG");
    const fs::path link = folder / "adapter";
    setenv("TOLA_EXTRA_PORTS", link.c_str(), 1);
    std::vector<std::string> arguments{BinDirectory() + "/adapter-sim",
                                       "--link",
                                       link.string(),
                                       "--baud",
                                       "115200",
                                       "--line-rate"};
    arguments.insert(arguments.end(), adapterOptions.begin(), adapterOptions.end());
    adapter_ = std::make_unique<test::SpawnedProcess>(std::move(arguments),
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
  test::TolaLibrary& Tola() { return tola_; }
  TOLA_HANDLE Handle() const { return handle_; }

  /// Waits until the server has read every request of the connection (its read position has
  /// stood still for 200 ms), taking `sample` whenever the position moved. @returns the sample
  /// taken at the last move.
  template <typename Sampler>
  auto AwaitAllRead(Sampler sample) {
    decltype(&TOLA_GetSendProgress) progressOf = nullptr;
    TOLA_SendProgress progress{};
    auto last = sample();
    if (!tola_.Bind(progressOf, "TOLA_GetSendProgress")) return last;
    progressOf(handle_, &progress);
    uint32_t position = progress.ReadPosition;
    auto moved = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - moved < 200ms) {
      std::this_thread::sleep_for(5ms);
      progressOf(handle_, &progress);
      if (progress.ReadPosition == position) continue;
      position = progress.ReadPosition;
      moved = std::chrono::steady_clock::now();
      last = sample();
    }
    return last;
  }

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
    // What the line could not take yet waits in the connection's ring: the span ends when the
    // server has read the last of it, so every frame counted has gone to the line.
    const Sample end = world.AwaitAllRead([server] { return Take(server); });
    idle = Between(start, idleEnd);
    busy = Between(idleEnd, end);
  }
  const double perFrameUs = Report(state, idle, busy, carried, "carried");
  state.counters["offered_per_s"] = offered;
  if (offered == 2000) {
    // The goal the server's processor time at 2,000 frames a second is held to, here for the
    // program users run, on the line.
    const double share = 100 * busy.ran / busy.seconds;
    std::fprintf(stderr,
                 "GOAL %-40s %-8s %.2f %% of a core (goal <= 6 %%), %.1f us per frame carried\n",
                 "real server cpu, 2,000 offered on a line", share <= 6.0 ? "met" : "NOT MET",
                 share, perFrameUs);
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

// The generated frames a connection takes, counted by their numbers: what reached it and what of
// the numbered stream went missing on the way.
class Receiver {
 public:
  Receiver(test::TolaLibrary& tola, TOLA_HANDLE handle)
      : thread_([this, &tola, handle] { Drain(tola, handle); }) {}
  ~Receiver() {
    stop_.store(true);
    thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  long Received() const { return received_.load(); }
  long Lost() const { return lost_.load(); }

 private:
  void Drain(test::TolaLibrary& tola, TOLA_HANDLE handle) {
    constexpr uint8_t kJ1939Kind = 2;
    constexpr uint8_t kSimNode = 0xF9;
    uint8_t buffer[TOLA_MAX_MESSAGE];
    bool started = false;
    uint32_t last = 0;
    while (!stop_.load()) {
      uint32_t length;
      while ((length = tola.GetMessage(handle, buffer, sizeof buffer)) != 0) {
        if (length < 11 || length >= TOLA_BAD_HANDLE || buffer[0] != kJ1939Kind ||
            buffer[5] != kSimNode) {
          continue;
        }
        const uint32_t number =
            buffer[7] | buffer[8] << 8 | buffer[9] << 16 | static_cast<uint32_t>(buffer[10]) << 24;
        if (started && number > last + 1) lost_.fetch_add(number - last - 1);
        started = true;
        last = number;
        received_.fetch_add(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::atomic<long> lost_{0};
  std::thread thread_;
};

void BM_ServerReceiving(benchmark::State& state) {
  const int generated = static_cast<int>(state.range(0));
  const test::TempDirectory folder;
  LineWorld world(folder.Path(), {"--rate", std::to_string(generated)});
  if (!world.Ready()) {
    state.SkipWithError("adapter-sim, the library or the link not ready");
    return;
  }
  const pid_t server = world.Server();
  test::TolaLibrary& tola = world.Tola();
  Receiver receiver(tola, world.Handle());
  Span idle, busy;
  long received = 0, lost = 0;
  for (auto _ : state) {
    const Sample start = Take(server);
    std::this_thread::sleep_for(kSpan);
    const Sample idleEnd = Take(server);
    const TFilterRequest passAll{1, 2, {}};
    if (tola.ConfigFilter(world.Handle(), &passAll) != TOLA_SUCCESS ||
        !WaitUntil([&] { return receiver.Received() > 0; }, 10s)) {
      state.SkipWithError("no generated frame arrived");
      return;
    }
    // The line is full of the stream from here on.
    std::this_thread::sleep_for(500ms);
    const long receivedBefore = receiver.Received();
    const long lostBefore = receiver.Lost();
    const Sample from = Take(server);
    std::this_thread::sleep_for(kSpan);
    const Sample end = Take(server);
    received = receiver.Received() - receivedBefore;
    lost = receiver.Lost() - lostBefore;
    idle = Between(start, idleEnd);
    busy = Between(from, end);
  }
  const double perFrameUs = Report(state, idle, busy, received, "received");
  state.counters["generated_per_s"] = generated;
  state.counters["lost"] = static_cast<double>(lost);
  if (generated == 700) {
    // More than the line carries: one connection receives the line's full rate.
    const double share = 100 * busy.ran / busy.seconds;
    std::fprintf(stderr,
                 "GOAL %-40s %-8s %.2f %% of a core (goal <= 3 %%), %.1f us per frame received\n",
                 "real server cpu, receiving a full line", share <= 3.0 ? "met" : "NOT MET", share,
                 perFrameUs);
  }
}
BENCHMARK(BM_ServerReceiving)
    ->ArgName("generated")
    ->Arg(300)
    ->Arg(700)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tola
