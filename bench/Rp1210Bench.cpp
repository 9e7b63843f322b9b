// The RP1210A library under load and at rest, through the real libTOLA.so and tola-host (the
// server core with the simulated adapter), each against a baseline measured in the same run.
//
// BM_ReadThroughput/<rate>: the simulated adapter generates <rate> J1939 frames per second on
//   channel 1 (TOLA_HOST_RATE); one RP1210A client reads them with blocking RP1210_ReadMessage.
//   Counters: msgs_per_s, lost (gaps in the frames' sequence numbers), and vs_tola: the rate read
//   straight from libTOLA.so (TOLA_GetMessage in a busy loop) over the same time, as a ratio
//   (1 = the RP1210A layer keeps up as well as the client library itself), and tola_lost.
// BM_IdleCpu/<clients>: <clients> connected RP1210A clients with no traffic; the process's CPU
//   time (getrusage) over 3 s. Counters: cpu_pct_per_client (above baseline_cpu_pct: the same
//   process with both libraries loaded and no client connected), and tola_connection_pct: the
//   share per client of bare libTOLA.so connections, which every RP1210A client holds, and
//   rp1210_own_pct, the difference: what the RP1210A layer itself adds per client.
//
// BM_Latency/<gap_ms>/<blocking>/<held>: one RP1210A client sends a J1939 message every <gap_ms>
//   ms (300: each after a quiet pause; 5: steady traffic); another reads them with
//   RP1210_ReadMessage, blocking (1) or polled in a busy loop (0), as applications do either way.
//   With <held> = 4 the sender first sends four transfers to a node that never answers: each runs
//   until its time-out (1.25 s) while the next ones wait aside, through the whole measurement.
//   Counters (ms, median and p99): latency from the send to the read's return; stamp_error, the
//   record's time stamp less the moment the client library queued the message (for a bare
//   libTOLA.so connection of the same process, told through the private message notification;
//   both on the millisecond tick, so 0 or 1 is "on time"); and vs_tola, the RP1210A latency over
//   that bare connection's own (tola_latency_ms_median).
// Run by hand from the build's bin directory (tola-host and both libraries beside it).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "client/TOLA.h"
#include "client/TolaNotify.h"
#include "platform/Tick.h"
#include "rp1210/RP1210.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/ObjectPrefix.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::Percentile;
using test::BinDirectory;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// libTL121032.so loaded as an application loads it, with a host of its own.
class Session {
 public:
  explicit Session(int rate) {
    test::UseFreshObjectPrefix();
    setenv("TOLA_SERVER", (BinDirectory() + "/tola-host").c_str(), 1);
    setenv("TOLA_INI_DIR", BinDirectory().c_str(), 1);
    if (rate > 0) {
      setenv("TOLA_HOST_RATE", std::to_string(rate).c_str(), 1);
    } else {
      unsetenv("TOLA_HOST_RATE");
    }
    rp1210_ = dlopen((BinDirectory() + "/libTL121032.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // The same libTOLA.so the RP1210A library bound, for the baseline.
    tola_ = dlopen((BinDirectory() + "/libTOLA.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (rp1210_ == nullptr || tola_ == nullptr) return;
    connect = Bind<decltype(&RP1210_ClientConnect)>(rp1210_, "RP1210_ClientConnect");
    disconnect = Bind<decltype(&RP1210_ClientDisconnect)>(rp1210_, "RP1210_ClientDisconnect");
    read = Bind<decltype(&RP1210_ReadMessage)>(rp1210_, "RP1210_ReadMessage");
    send = Bind<decltype(&RP1210_SendMessage)>(rp1210_, "RP1210_SendMessage");
    command = Bind<decltype(&RP1210_SendCommand)>(rp1210_, "RP1210_SendCommand");
    tolaConnect = Bind<decltype(&TOLA_Connect)>(tola_, "TOLA_Connect");
    tolaDisconnect = Bind<decltype(&TOLA_Disconnect)>(tola_, "TOLA_Disconnect");
    tolaFilter = Bind<decltype(&TOLA_ConfigFilter)>(tola_, "TOLA_ConfigFilter");
    tolaGet = Bind<decltype(&TOLA_GetMessage)>(tola_, "TOLA_GetMessage");
    tolaNotify = Bind<decltype(&TOLA_SetMessageNotify)>(tola_, "TOLA_SetMessageNotify");
  }
  ~Session() {
    uint32_t server = 0;
    const bool running = ServerRunning(server);
    if (tola_ != nullptr) dlclose(tola_);
    if (rp1210_ != nullptr) dlclose(rp1210_);
    if (running) kill(static_cast<pid_t>(server), SIGTERM);
  }
  bool Ok() const { return read != nullptr && send != nullptr && tolaGet != nullptr; }

  decltype(&RP1210_ClientConnect) connect = nullptr;
  decltype(&RP1210_ClientDisconnect) disconnect = nullptr;
  decltype(&RP1210_ReadMessage) read = nullptr;
  decltype(&RP1210_SendMessage) send = nullptr;
  decltype(&RP1210_SendCommand) command = nullptr;
  decltype(&TOLA_Connect) tolaConnect = nullptr;
  decltype(&TOLA_Disconnect) tolaDisconnect = nullptr;
  decltype(&TOLA_ConfigFilter) tolaFilter = nullptr;
  decltype(&TOLA_GetMessage) tolaGet = nullptr;
  decltype(&TOLA_SetMessageNotify) tolaNotify = nullptr;

 private:
  template <class F>
  static F Bind(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
  }
  void* rp1210_ = nullptr;
  void* tola_ = nullptr;
};

// Sequence numbers of the generated frames: the first four data bytes, little-endian.
uint32_t SequenceOf(const uint8_t* data) {
  return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

struct Count {
  uint64_t messages = 0;
  uint64_t lost = 0;
  bool started = false;
  uint32_t last = 0;
  void See(uint32_t sequence) {
    if (started && sequence != last + 1) lost += sequence - last - 1;
    started = true;
    last = sequence;
    ++messages;
  }
};

constexpr auto kWarmUp = 500ms;
constexpr auto kMeasure = 3s;

double BaselineRate(Session& session, uint64_t& lost) {
  TOLA_HANDLE handle = session.tolaConnect();
  if (handle == nullptr) return 0;
  const TFilterRequest all{1, 2, {}};
  session.tolaFilter(handle, &all);
  uint8_t buffer[TOLA_MAX_MESSAGE];
  Count count;
  const auto warm = Clock::now() + kWarmUp;
  while (Clock::now() < warm) session.tolaGet(handle, buffer, sizeof buffer);
  const auto start = Clock::now();
  while (Clock::now() - start < kMeasure) {
    const uint32_t n = session.tolaGet(handle, buffer, sizeof buffer);
    if (n >= 11 && n < 0xFFFF && buffer[0] == 2) count.See(SequenceOf(buffer + 7));
  }
  session.tolaDisconnect(handle);
  lost = count.lost;
  return count.messages / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadThroughput(benchmark::State& state) {
  Session session(static_cast<int>(state.range(0)));
  if (!session.Ok()) {
    state.SkipWithError("libraries or tola-host not found");
    return;
  }
  const int16_t id = session.connect(nullptr, 1, "J1939", 0, 32768, 0);
  if (id < 0 || id > 127) {
    state.SkipWithError("connect failed");
    return;
  }
  uint64_t baselineLost = 0;
  const double baseline = BaselineRate(session, baselineLost);
  session.command(RP1210_CMD_SET_ALL_FILTERS_PASS, id, nullptr, 0);
  char record[4096];
  Count count;
  double seconds = 0;
  for (auto _ : state) {
    const auto warm = Clock::now() + kWarmUp;
    while (Clock::now() < warm) session.read(id, record, sizeof record, 0);
    const auto start = Clock::now();
    while (Clock::now() - start < kMeasure) {
      const int16_t n = session.read(id, record, sizeof record, 1);
      // Stamp (4), PGN, priority, source, destination (6), then the sequence number.
      if (n >= 14) count.See(SequenceOf(reinterpret_cast<uint8_t*>(record) + 10));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  session.disconnect(id);
  const double rate = count.messages / seconds;
  state.counters["msgs_per_s"] = rate;
  state.counters["lost"] = static_cast<double>(count.lost);
  state.counters["vs_tola"] = baseline > 0 ? rate / baseline : 0;
  state.counters["tola_lost"] = static_cast<double>(baselineLost);
}
BENCHMARK(BM_ReadThroughput)->Arg(20000)->Arg(40000)->Iterations(1)->Unit(benchmark::kSecond);

// CLOCK_MONOTONIC in microseconds; the library's tick is the same clock in milliseconds.
int64_t NowUs() {
  return MonotonicNs() / 1000;
}

// The moments the client library queued messages for a connection, oldest first.
class Arrivals {
 public:
  static void Notify(void* context) {
    auto* self = static_cast<Arrivals*>(context);
    const int64_t now = NowUs();
    {
      std::lock_guard lock(self->lock_);
      self->times_.push_back(now);
    }
    self->changed_.notify_one();
  }
  /// The oldest moment not taken yet; 0 when woken by `done`.
  int64_t Next(const std::atomic<bool>& done) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !times_.empty() || done.load(); });
    if (times_.empty()) return 0;
    const int64_t at = times_.front();
    times_.pop_front();
    return at;
  }
  void Wake() {
    { std::lock_guard lock(lock_); }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<int64_t> times_;
};

void BM_Latency(benchmark::State& state) {
  const int gapMs = static_cast<int>(state.range(0));
  const auto blocking = static_cast<int16_t>(state.range(1));
  const int heldTransfers = static_cast<int>(state.range(2));
  const int samples = gapMs >= 100 ? 30 : 400;
  Session session(0);
  if (!session.Ok()) {
    state.SkipWithError("libraries or tola-host not found");
    return;
  }
  const int16_t sender = session.connect(nullptr, 1, "J1939", 0, 0, 0);
  const int16_t reader = session.connect(nullptr, 1, "J1939", 0, 32768, 0);
  TOLA_HANDLE bare = session.tolaConnect();
  if (sender < 0 || sender > 127 || reader < 0 || reader > 127 || !bare) {
    state.SkipWithError("connect failed");
    return;
  }
  session.command(RP1210_CMD_SET_ALL_FILTERS_PASS, reader, nullptr, 0);

  std::vector<int64_t> sent(samples), read(samples), arrived(samples);
  std::vector<uint32_t> stamps(samples);
  std::atomic<bool> done{false};
  // The baseline: a bare connection told of each message the moment the client library queues it
  // (the RP1210A library's own private entry), as the RP1210A client's connection is.
  Arrivals notified;
  if (session.tolaNotify(bare, Arrivals::Notify, &notified) != TOLA_SUCCESS) {
    state.SkipWithError("libTOLA.so lacks the message notification");
    return;
  }
  // After the notification: every message queued from now on has its moment, the filter's
  // acknowledgement included.
  const TFilterRequest all{1, 2, {}};
  session.tolaFilter(bare, &all);
  std::thread arrivals([&] {
    uint8_t buffer[TOLA_MAX_MESSAGE];
    while (!done.load()) {
      const int64_t at = notified.Next(done);
      if (at == 0) continue;
      const uint32_t n = session.tolaGet(bare, buffer, sizeof buffer);
      if (n < 11 || n >= 0xFFFF || buffer[0] != 2) continue;
      const uint32_t seq = SequenceOf(buffer + 7);
      if (seq < static_cast<uint32_t>(samples)) arrived[seq] = at;
    }
  });
  std::thread reads([&] {
    char record[64];
    for (int got = 0; got < samples && !done.load();) {
      const int16_t n = session.read(reader, record, sizeof record, blocking);
      if (n < 14) continue;
      const auto* r = reinterpret_cast<uint8_t*>(record);
      const uint32_t seq = SequenceOf(r + 10);
      if (seq >= static_cast<uint32_t>(samples)) continue;
      read[seq] = NowUs();
      stamps[seq] = static_cast<uint32_t>(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
      ++got;
    }
  });
  std::this_thread::sleep_for(kWarmUp);
  if (heldTransfers > 0) {
    // Directed transfers need the sender's own address.
    const char protect[10] = {char(0x80), 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
    session.command(RP1210_CMD_PROTECT_J1939_ADDRESS, sender, protect, sizeof protect);
    for (int t = 0; t < heldTransfers; ++t) {
      char transfer[26] = {0x00, char(0xEF), 0x00, 6, char(0x80), 0x33};
      session.send(sender, transfer, sizeof transfer, 0, 0);
    }
  }
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
      // PGN 0xFEF1, priority 6, from 0x80 to all; the sequence number in the first data bytes.
      char message[14] = {char(0xF1), char(0xFE), 0, 6, char(0x80), char(0xFF)};
      for (int b = 0; b < 4; ++b) message[6 + b] = static_cast<char>(i >> (8 * b));
      sent[i] = NowUs();
      session.send(sender, message, sizeof message, 0, 0);
    }
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  session.disconnect(reader);  // wakes the blocked read
  reads.join();
  notified.Wake();
  arrivals.join();
  session.tolaNotify(bare, nullptr, nullptr);
  session.tolaDisconnect(bare);
  session.disconnect(sender);

  std::vector<double> latency, stampError, bareLatency;
  for (int i = 0; i < samples; ++i) {
    if (read[i] == 0 || arrived[i] == 0) continue;
    latency.push_back((read[i] - sent[i]) / 1000.0);
    bareLatency.push_back((arrived[i] - sent[i]) / 1000.0);
    const auto arrivalTick = static_cast<uint32_t>(arrived[i] / 1000);
    stampError.push_back(static_cast<double>(static_cast<int32_t>(stamps[i] - arrivalTick)));
  }
  state.counters["received"] = static_cast<double>(latency.size());
  state.counters["latency_ms_median"] = Percentile(latency, 0.5);
  state.counters["latency_ms_p99"] = Percentile(latency, 0.99);
  state.counters["stamp_error_ms_median"] = Percentile(stampError, 0.5);
  state.counters["stamp_error_ms_p99"] = Percentile(stampError, 0.99);
  state.counters["tola_latency_ms_median"] = Percentile(bareLatency, 0.5);
  const double bareMedian = Percentile(bareLatency, 0.5);
  state.counters["vs_tola"] = bareMedian > 0 ? Percentile(latency, 0.5) / bareMedian : 0;
}
BENCHMARK(BM_Latency)
    ->ArgNames({"gap_ms", "blocking", "held"})
    ->Args({300, 1, 0})
    ->Args({5, 1, 0})
    ->Args({5, 0, 0})
    ->Args({5, 1, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double IdleCpuShare() {
  std::this_thread::sleep_for(kWarmUp);
  const double start = CpuSeconds();
  std::this_thread::sleep_for(kMeasure);
  return (CpuSeconds() - start) / std::chrono::duration<double>(kMeasure).count();
}

void BM_IdleCpu(benchmark::State& state) {
  Session session(0);
  if (!session.Ok()) {
    state.SkipWithError("libraries or tola-host not found");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const double baseline = IdleCpuShare();
  // The client library's own share: bare connections, one per RP1210A client to come.
  std::vector<TOLA_HANDLE> handles;
  for (int i = 0; i < clients; ++i) handles.push_back(session.tolaConnect());
  const double bare = IdleCpuShare();
  for (TOLA_HANDLE handle : handles) session.tolaDisconnect(handle);

  std::vector<int16_t> ids;
  for (int i = 0; i < clients; ++i) ids.push_back(session.connect(nullptr, 1, "J1939", 0, 0, 0));
  double used = 0;
  for (auto _ : state) used = IdleCpuShare();
  for (const int16_t id : ids) session.disconnect(id);
  state.counters["cpu_pct_per_client"] = 100 * (used - baseline) / clients;
  state.counters["tola_connection_pct"] = 100 * (bare - baseline) / clients;
  state.counters["rp1210_own_pct"] = 100 * (used - bare) / clients;
  state.counters["baseline_cpu_pct"] = 100 * baseline;
}
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tola
