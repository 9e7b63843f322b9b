// The client library end to end, as applications use it: libTOLA.so loaded with dlopen starts
// tola-host (the server core with the simulated adapter); every run has object names of its own
// and ends its host by the process id the host published.
//
// BM_FanOut/rate/procs/conns: the simulated adapter generates <rate> J1939 frames per second on
//   channel 1; <procs> processes hold <conns> connections each (4 x 4 takes all sixteen slots;
//   1 x 1 is the reference without fan-out), every connection with a pass-all J1939 filter and a
//   reader thread that drains TOLA_GetMessage and naps 1 ms when it is empty (sixteen spinning
//   readers would take the CPUs the server needs). Each frame carries a running sequence number,
//   so a gap is a lost frame. The per-connection figures go to stderr;
//   counters: rx_min / rx_max (frames received by one connection), lost_total, lost_max (worst
//   connection), gaps and largest_gap (many small gaps or a few bursts), out_of_order.
// BM_FanOutHighestLossless: the highest rate of this run at which 4 x 4 lost nothing.
// BM_AppToAppLatency: one connection's TOLA_PutMessage of a J1939 frame to another connection's
//   TOLA_GetMessage (busy-polled) through the server, against a relay process that forwards the
//   same bytes between two Unix-domain socket pairs (client -> relay -> client, receiver
//   busy-polling), sampled in alternating blocks in the same run. Latency is the CLOCK_MONOTONIC
//   time stamp carried in the frame's data to the moment the receiver holds it.
// BM_ServerCpuAtSendRate/rate/connections: the server's processor time while connections send
//   <rate> frames per second each (see there).
// BM_AdapterLoopbackLatency: with the adapter looping every frame back (from 0xF9), one
//   connection's put to its own get of the looped frame; beside it, in the same samples, the copy
//   the server hands straight to a second connection, and the floor of each path in thread
//   hand-offs, each costed by a condition-variable wake-up measured here. Direct: two (the
//   server's request thread, which pulses the other client itself, the client library's receive
//   thread). Looped: five (the request thread, the transmit thread, the link's receive thread, the
//   adapter manager, which pulses the clients itself, the client library's receive thread).
//
// Run from the build's bin directory (libTOLA.so and tola-host beside the program).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessAccount.h"
#include "client/TOLA.h"
#include "platform/HopTrace.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "platform/Tick.h"
#include "server/ReplyBacklog.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/TolaLibrary.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/MessageTable.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using Clock = std::chrono::steady_clock;
using bench::RanSeconds;
using bench::ResidentKiB;
using namespace std::chrono_literals;
using test::BinDirectory;
using test::WaitUntil;

constexpr uint32_t kLinkConnected = 0x10102;
constexpr uint8_t kJ1939Kind = 2;
constexpr uint8_t kSimNode = 0xF9;  // the simulated adapter's own node: generated and looped frames
constexpr uint8_t kOwnSource = 0x80;
constexpr int kStampedLength = 15;  // kind, six header bytes, eight data bytes

// One line per goal on stderr, beside its figure and anchor, for the report.
void Goal(const char* what, bool met, const char* figures) {
  std::fprintf(stderr, "GOAL %-40s %-8s %s\n", what, met ? "met" : "NOT MET", figures);
}

// The exports, bound by name as an application binds them.
struct Tola : tola::test::TolaLibrary {
  bool Load() { return TolaLibrary::Load(BinDirectory()); }

  bool LinkUp(TOLA_HANDLE handle) {
    return WaitUntil([&] { return GetStatus(handle) == kLinkConnected; }, 10s);
  }
  bool PassAllJ1939(TOLA_HANDLE handle) {
    const TFilterRequest all{1, 2, {}};
    return ConfigFilter(handle, &all) == TOLA_SUCCESS;
  }
  // Frames are copied between connections only once the adapter reports channel 1 up, which it
  // does after a filter push turned the channel on.
  bool Channel1Up(TOLA_HANDLE handle) {
    return WaitUntil(
        [&] {
          uint8_t status[6] = {};
          GetAdapterStatus(handle, status);
          return (status[2] & 1) != 0;
        },
        5s);
  }
};

// One host per run: fresh object names, so no earlier run's server or area is met, and a host
// that is ended by its published process id when the run is over.
class HostRun {
 public:
  HostRun(int rate, bool loopback) {
    static int runs = 0;
    const std::string prefix =
        "tolae2e_" + std::to_string(getpid()) + "_" + std::to_string(runs++) + "_";
    setenv("TOLA_OBJECT_PREFIX", prefix.c_str(), 1);
    setenv("TOLA_SERVER", (BinDirectory() + "/tola-host").c_str(), 1);
    unsetenv("TOLA_NO_AUTOSTART");
    if (rate > 0) {
      setenv("TOLA_HOST_RATE", std::to_string(rate).c_str(), 1);
    } else {
      unsetenv("TOLA_HOST_RATE");
    }
    if (loopback) {
      setenv("TOLA_HOST_LOOPBACK", "1", 1);
    } else {
      unsetenv("TOLA_HOST_LOOPBACK");
    }
  }
  ~HostRun() {
    NoteHost();
    if (host_ != 0 && ProcessExists(host_)) {
      kill(static_cast<pid_t>(host_), SIGTERM);
      if (!WaitUntil([&] { return !ProcessExists(host_); }, 3s)) {
        kill(static_cast<pid_t>(host_), SIGKILL);
      }
    }
    unsetenv("TOLA_HOST_RATE");
    unsetenv("TOLA_HOST_LOOPBACK");
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Takes the host's id while it runs; the area that publishes it may be gone once it has ended.
  void NoteHost() {
    uint32_t server = 0;
    if (host_ == 0 && ServerRunning(server)) host_ = server;
  }
  uint32_t Host() const { return host_; }

 private:
  uint32_t host_ = 0;
};

uint32_t SequenceOf(const uint8_t* data) {
  return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// What one connection saw of the generated stream.
struct StreamCount {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t outOfOrder = 0;
  uint64_t gaps = 0;
  uint32_t largestGap = 0;
  uint32_t last = 0;
  bool started = false;

  void See(uint32_t sequence) {
    ++received;
    if (started && sequence <= last) {
      ++outOfOrder;
      return;
    }
    if (started && sequence != last + 1) {
      lost += sequence - last - 1;
      ++gaps;
      largestGap = std::max(largestGap, sequence - last - 1);
    }
    started = true;
    last = sequence;
  }
};

constexpr int kMaxConnectionsPerProcess = 4;
constexpr auto kFanOutMeasure = 4s;

struct ChildReport {
  int32_t process;
  std::array<StreamCount, kMaxConnectionsPerProcess> counts;
};

bool ReadFully(int fd, void* buffer, size_t size, int timeoutMs) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    pollfd waitFor{fd, POLLIN, 0};
    if (poll(&waitFor, 1, timeoutMs) <= 0) return false;
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A client process: its own library load, four connections, one reader thread per connection.
[[noreturn]] void FanOutChild(int process, int connections, int readyFd, int goFd, int resultFd) {
  Tola tola;
  if (!tola.Load()) _exit(2);
  std::vector<TOLA_HANDLE> handles;
  for (int i = 0; i < connections; ++i) {
    handles.push_back(tola.Connect());
    if (handles.back() == nullptr) _exit(3);
  }
  if (!tola.LinkUp(handles[0])) _exit(4);
  for (TOLA_HANDLE handle : handles) {
    if (!tola.PassAllJ1939(handle)) _exit(5);
  }
  if (!tola.Channel1Up(handles[0])) _exit(6);
  // The readers run from here on, so nothing piles up while the other processes get ready; only
  // what arrives after the start is counted.
  ChildReport report{process, {}};
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < connections; ++i) {
    readers.emplace_back([&, i] {
      uint8_t buffer[TOLA_MAX_MESSAGE];
      StreamCount& count = report.counts[i];
      while (!stop.load()) {
        uint32_t length;
        while ((length = tola.GetMessage(handles[i], buffer, sizeof buffer)) != 0) {
          if (counting.load() && length >= 11 && length < TOLA_BAD_HANDLE &&
              buffer[0] == kJ1939Kind && buffer[5] == kSimNode) {
            count.See(SequenceOf(buffer + 7));
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  const char ready = 'r';
  char go = 0;
  const bool started = write(readyFd, &ready, 1) == 1 && read(goFd, &go, 1) == 1;
  if (started) {
    counting.store(true);
    std::this_thread::sleep_for(kFanOutMeasure);
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  if (!started) _exit(7);
  const bool sent = write(resultFd, &report, sizeof report) == sizeof report;
  for (TOLA_HANDLE handle : handles) tola.Disconnect(handle);
  tola.Unload();
  _exit(sent ? 0 : 8);
}

std::map<int64_t, uint64_t>& LossByRate() {
  static std::map<int64_t, uint64_t> results;
  return results;
}

void BM_FanOut(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  const int connections = static_cast<int>(state.range(2));
  if (connections < 1 || connections > kMaxConnectionsPerProcess) {
    state.SkipWithError("1 to 4 connections per process");
    return;
  }
  HostRun host(rate, false);
  int ready[2], go[2], results[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::vector<pid_t> children;
  // Forked before anything is loaded here: a process forked after the load cannot use it.
  for (int process = 0; process < processes; ++process) {
    const pid_t child = fork();
    if (child == 0) FanOutChild(process, connections, ready[1], go[0], results[1]);
    if (child > 0) children.push_back(child);
  }
  close(ready[1]);
  close(go[0]);
  close(results[1]);

  std::vector<ChildReport> reports;
  bool allReady = true;
  for (int process = 0; process < processes && allReady; ++process) {
    char byte = 0;
    allReady = ReadFully(ready[0], &byte, 1, 30000);
  }
  host.NoteHost();
  for (auto _ : state) {
    if (!allReady) break;
    const std::string starts(static_cast<size_t>(processes), 'g');
    if (write(go[1], starts.data(), starts.size()) != static_cast<ssize_t>(starts.size())) break;
    for (int process = 0; process < processes; ++process) {
      ChildReport report{};
      if (!ReadFully(results[0], &report, sizeof report, 30000)) break;
      reports.push_back(report);
    }
  }
  close(go[1]);  // a child still waiting for the start gives up
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  close(ready[0]);
  close(results[0]);
  if (reports.size() != static_cast<size_t>(processes) ||
      children.size() != static_cast<size_t>(processes)) {
    state.SkipWithError("a client process failed (library, connection, filter or channel)");
    return;
  }

  std::sort(reports.begin(), reports.end(),
            [](const ChildReport& a, const ChildReport& b) { return a.process < b.process; });
  uint64_t rxMin = UINT64_MAX, rxMax = 0, lostTotal = 0, lostMax = 0, outOfOrder = 0, gaps = 0;
  uint32_t largestGap = 0;
  std::string lines;
  for (const ChildReport& report : reports) {
    for (int i = 0; i < connections; ++i) {
      const StreamCount& count = report.counts[i];
      rxMin = std::min(rxMin, count.received);
      rxMax = std::max(rxMax, count.received);
      lostTotal += count.lost;
      lostMax = std::max(lostMax, count.lost);
      outOfOrder += count.outOfOrder;
      gaps += count.gaps;
      largestGap = std::max(largestGap, count.largestGap);
      char line[128];
      std::snprintf(line, sizeof line, "  p%d.c%d rx %llu lost %llu in %llu gaps\n", report.process,
                    i, static_cast<unsigned long long>(count.received),
                    static_cast<unsigned long long>(count.lost),
                    static_cast<unsigned long long>(count.gaps));
      lines += line;
    }
  }
  std::fprintf(stderr, "%d x %d connections at %d frames/s:\n%s", processes, connections, rate,
               lines.c_str());
  if (processes * connections == kSlotCount) LossByRate()[rate] = lostTotal;
  state.counters["rx_min"] = static_cast<double>(rxMin);
  state.counters["rx_max"] = static_cast<double>(rxMax);
  state.counters["lost_total"] = static_cast<double>(lostTotal);
  state.counters["lost_max"] = static_cast<double>(lostMax);
  state.counters["out_of_order"] = static_cast<double>(outOfOrder);
  state.counters["gaps"] = static_cast<double>(gaps);
  state.counters["largest_gap"] = static_cast<double>(largestGap);
}
// Arguments: frames/s, processes, connections per process. About 17,000 frames/s is two fully
// loaded 250 kbit/s buses, about 17,000 more two loaded 1 Mbit/s buses... no: ten times two
// loaded 1 Mbit/s buses is the 170,000 goal; the single connection at 17,000 tells the cost of
// fanning out.
BENCHMARK(BM_FanOut)
    ->ArgNames({"rate", "procs", "conns"})
    ->Args({17000, 1, 1})
    ->Args({17000, 4, 4})
    ->Args({50000, 4, 4})
    ->Args({100000, 4, 4})
    ->Args({150000, 4, 4})
    ->Args({170000, 4, 4})
    ->Args({200000, 4, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_FanOutHighestLossless(benchmark::State& state) {
  if (LossByRate().empty()) {
    state.SkipWithError("no BM_FanOut ran");
    return;
  }
  for (auto _ : state) {
  }
  int64_t highest = 0;
  for (const auto& [rate, lost] : LossByRate()) {
    if (lost == 0) highest = std::max(highest, rate);
  }
  state.counters["highest_lossless_per_s"] = static_cast<double>(highest);
  char figures[160];
  std::snprintf(figures, sizeof figures,
                "highest loss-free rate %lld frames/s to 16 connections in 4 processes; goal >= "
                "170000 (ten times two loaded 1 Mbit/s buses)",
                static_cast<long long>(highest));
  Goal("fan-out headroom", highest >= 170000, figures);
}
BENCHMARK(BM_FanOutHighestLossless)->Iterations(1);

// A J1939 frame (PGN 0xFF10, priority 6, broadcast) whose eight data bytes carry `stamp`.
void StampFrame(uint8_t* frame, int64_t stamp) {
  const uint8_t header[7] = {kJ1939Kind, 0x10, 0xFF, 0x00, 0x06, kOwnSource, 0xFF};
  std::memcpy(frame, header, sizeof header);
  std::memcpy(frame + 7, &stamp, sizeof stamp);
}

int64_t StampOf(const uint8_t* frame) {
  int64_t stamp;
  std::memcpy(&stamp, frame + 7, sizeof stamp);
  return stamp;
}

constexpr int64_t kSampleLimitNs = 1'000'000'000;
constexpr auto kSampleGap = 200us;

// Forwards each datagram from `in` to `out` until `in` closes: the two-hop baseline's middle.
[[noreturn]] void Relay(int in, int out) {
  uint8_t buffer[64];
  for (;;) {
    const ssize_t n = recv(in, buffer, sizeof buffer, 0);
    if (n <= 0) _exit(0);
    if (send(out, buffer, static_cast<size_t>(n), 0) != n) _exit(1);
  }
}

int64_t RelaySample(int to, int from) {
  uint8_t frame[kStampedLength];
  const int64_t stamp = MonotonicNs();
  StampFrame(frame, stamp);
  if (send(to, frame, sizeof frame, 0) != static_cast<ssize_t>(sizeof frame)) return -1;
  uint8_t buffer[64];
  while (MonotonicNs() - stamp < kSampleLimitNs) {
    const ssize_t n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == kStampedLength && StampOf(buffer) == stamp) return MonotonicNs() - stamp;
  }
  return -1;
}

// The points of one message's path that a hop-traced build stamps, and the names of the hops
// between them, from the put (the sample's stamp) to the application holding the message.
struct HopPath {
  std::vector<THop> points;
  std::vector<const char*> hops;  // one more than points
};

const HopPath kAppToAppPath = {
    {THop::hpRequested, THop::hpPumpWake, THop::hpCopied, THop::hpReaderWake, THop::hpQueued},
    {"put_to_ring", "ring_to_pump_wake", "pump_wake_to_copy", "copy_to_reader_wake",
     "reader_wake_to_queued", "queued_to_app"}};
// The looped copy comes back to the sender, which takes it from its ring itself.
const HopPath kLoopPath = {
    {THop::hpRequested, THop::hpPumpWake, THop::hpLinkWritten, THop::hpLinkReceived,
     THop::hpManagerWake, THop::hpAdapterCopied},
    {"put_to_ring", "ring_to_pump_wake", "pump_wake_to_link_write", "link_write_to_decoded",
     "decoded_to_manager_wake", "manager_wake_to_copy", "copy_to_app"}};

// With a hop-traced build (TOLA_HOP_TRACE), the stamps the server and the client library left for
// the last message; without, nothing.
class HopTrace {
 public:
  explicit HopTrace(const HopPath& path) : path_(path), hops_(path.hops.size()) {
#ifdef TOLA_HOP_TRACE
    memory_ = std::make_unique<SharedMemory>(
        SharedMemory::OpenOrCreate(PosixObjectName(kHopTraceName), sizeof(THopStamps)));
#endif
  }
  bool Enabled() const {
    return memory_ != nullptr;
  }
  void Clear() {
    if (!Enabled()) return;
    for (auto& at : Stamps().At) at.store(0);
  }
  // Adds the hop durations of a message sent at `sent` and received at `received`, when every
  // stamp is there and in order (a keep-alive may pass a point in between: dropped).
  void Add(int64_t sent, int64_t received) {
    if (!Enabled()) return;
    std::vector<int64_t> points{sent};
    for (THop point : path_.points) points.push_back(Stamps().At[static_cast<int>(point)].load());
    points.push_back(received);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      if (points[i + 1] < points[i]) return;
    }
    for (size_t i = 0; i + 1 < points.size(); ++i) hops_[i].push_back(points[i + 1] - points[i]);
  }
  // One line per hop: p50, p99 and maximum.
  void Print() const;

 private:
  THopStamps& Stamps() {
    return *static_cast<THopStamps*>(memory_->Data());
  }
  const HopPath& path_;
  std::unique_ptr<SharedMemory> memory_;
  std::vector<std::vector<int64_t>> hops_;
};

int64_t TolaSample(Tola& tola, TOLA_HANDLE sender, TOLA_HANDLE receiver,
                   HopTrace* trace = nullptr) {
  uint8_t frame[kStampedLength];
  if (trace != nullptr) trace->Clear();
  const int64_t stamp = MonotonicNs();
  StampFrame(frame, stamp);
  if (tola.PutMessage(sender, frame, kStampedLength) != TOLA_SUCCESS) return -1;
  uint8_t buffer[TOLA_MAX_MESSAGE];
  while (MonotonicNs() - stamp < kSampleLimitNs) {
    const uint32_t n = tola.GetMessage(receiver, buffer, sizeof buffer);
    if (n == kStampedLength && buffer[0] == kJ1939Kind && StampOf(buffer) == stamp) {
      const int64_t received = MonotonicNs();
      if (trace != nullptr) trace->Add(stamp, received);
      return received - stamp;
    }
  }
  return -1;
}

double PercentileUs(std::vector<int64_t> samples, double fraction) {
  if (samples.empty()) return 0;
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(at), samples.end());
  return static_cast<double>(samples[at]) / 1000.0;
}

void HopTrace::Print() const {
  for (size_t i = 0; Enabled() && i < hops_.size(); ++i) {
    std::fprintf(stderr, "hop %-24s p50 %8.1f us  p99 %8.1f us  max %8.1f us  (%zu samples)\n",
                 path_.hops[i], PercentileUs(hops_[i], 0.5), PercentileUs(hops_[i], 0.99),
                 PercentileUs(hops_[i], 1.0), hops_[i].size());
  }
}

// Records a sample, or counts it lost.
struct Samples {
  std::vector<int64_t> values;
  uint64_t lost = 0;
  void Add(int64_t ns) {
    if (ns < 0) {
      ++lost;
    } else {
      values.push_back(ns);
    }
  }
};

constexpr int kBlocks = 20;
constexpr int kBlockSamples = 250;
constexpr int kWarmUpSamples = 200;

void BM_AppToAppLatency(benchmark::State& state) {
  HostRun host(0, false);
  int toRelay[2], fromRelay[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, toRelay) != 0 ||
      socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fromRelay) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // Forked before the library is loaded, like any unrelated process.
  const pid_t relay = fork();
  if (relay == 0) {
    close(toRelay[0]);
    close(fromRelay[0]);
    Relay(toRelay[1], fromRelay[1]);
  }
  close(toRelay[1]);
  close(fromRelay[1]);
  auto endRelay = [&] {
    close(toRelay[0]);
    close(fromRelay[0]);
    if (relay > 0) waitpid(relay, nullptr, 0);
  };

  HopTrace trace(kAppToAppPath);  // before the host starts: it then finds the object
  Tola tola;
  TOLA_HANDLE sender = nullptr, receiver = nullptr;
  const bool ready = tola.Load() && (sender = tola.Connect()) != nullptr &&
                     (receiver = tola.Connect()) != nullptr && tola.LinkUp(sender) &&
                     tola.PassAllJ1939(receiver) && tola.Channel1Up(receiver);
  host.NoteHost();
  if (!ready || relay < 0) {
    tola.Unload();
    endRelay();
    state.SkipWithError("library, connection, filter or channel not ready");
    return;
  }

  Samples server, baseline;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUpSamples; ++i) {
      TolaSample(tola, sender, receiver);
      RelaySample(toRelay[0], fromRelay[0]);
      std::this_thread::sleep_for(kSampleGap);
    }
    // Alternating blocks, so both paths see the same machine load.
    for (int block = 0; block < kBlocks; ++block) {
      for (int i = 0; i < kBlockSamples; ++i) {
        server.Add(TolaSample(tola, sender, receiver, &trace));
        std::this_thread::sleep_for(kSampleGap);
      }
      for (int i = 0; i < kBlockSamples; ++i) {
        baseline.Add(RelaySample(toRelay[0], fromRelay[0]));
        std::this_thread::sleep_for(kSampleGap);
      }
    }
  }
  tola.Disconnect(sender);
  tola.Disconnect(receiver);
  tola.Unload();
  endRelay();

  const double p50 = PercentileUs(server.values, 0.5), p99 = PercentileUs(server.values, 0.99);
  const double relayP50 = PercentileUs(baseline.values, 0.5);
  const double relayP99 = PercentileUs(baseline.values, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["relay_p50_us"] = relayP50;
  state.counters["relay_p99_us"] = relayP99;
  state.counters["p50_vs_relay"] = relayP50 > 0 ? p50 / relayP50 : 0;
  state.counters["p99_vs_relay"] = relayP99 > 0 ? p99 / relayP99 : 0;
  char figures[200];
  // The server sleeps between requests, so each costs a wake-up or two; what matters is staying
  // well under a frame time of a 250 kbit/s bus (about 0.5 ms). The relay is the anchor.
  std::snprintf(figures, sizeof figures,
                "p50 %.1f us (goal <= 100 us), p99 %.1f us (goal <= 1000 us); relay p50 %.1f us, "
                "p99 %.1f us",
                p50, p99, relayP50, relayP99);
  Goal("app-to-app latency", p50 <= 100 && p99 <= 1000, figures);
  state.counters["lost"] = static_cast<double>(server.lost + baseline.lost);
  trace.Print();
}
BENCHMARK(BM_AppToAppLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// BM_ServerCpuAtSendRate/rate/connections: <connections> connections of one process send <rate>
// J1939 frames per second each, the frames of all of them evenly spaced, for 3 s; the server's run
// time over that span as a share of one core. A pump that looked for the next request before it
// slept would stay running between requests that come close together; one that sleeps costs a
// wake-up per request. The line is left out (the host's link takes frames at once), so the rates
// past a serial line's 600 frames/s measure the server alone.
void BM_ServerCpuAtSendRate(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  HostRun host(0, false);
  Tola tola;
  std::vector<TOLA_HANDLE> senders;
  bool ready = tola.Load();
  for (int i = 0; ready && i < connections; ++i) {
    senders.push_back(tola.Connect());
    ready = senders.back() != nullptr;
  }
  ready = ready && tola.LinkUp(senders.front());
  host.NoteHost();
  if (!ready || host.Host() == 0) {
    tola.Unload();
    state.SkipWithError("library, connection or link not ready");
    return;
  }
  const auto server = static_cast<pid_t>(host.Host());
  const int total = rate * connections;
  double share = 0;
  for (auto _ : state) {
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / total);
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = RanSeconds(server);
    uint8_t frame[kStampedLength];
    for (int i = 0; i < 3 * total; ++i) {
      std::this_thread::sleep_until(start + i * gap);
      StampFrame(frame, MonotonicNs());
      tola.PutMessage(senders[static_cast<size_t>(i % connections)], frame, kStampedLength);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share = 100.0 * (RanSeconds(server) - cpuBefore) / seconds;
  }
  for (TOLA_HANDLE sender : senders) tola.Disconnect(sender);
  tola.Unload();
  state.counters["server_cpu_pct"] = share;
  if (connections == 1 && rate == 2000) {
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.2f %% of a core at 2,000 frames/s (goal <= 6 %%)",
                  share);
    Goal("server cpu at 2,000 frames/s <= 6 %", share <= 6.0, figures);
  }
}
BENCHMARK(BM_ServerCpuAtSendRate)
    ->ArgNames({"rate", "connections"})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Args({650, 1})
    ->Args({1000, 1})
    ->Args({2000, 1})
    ->Args({5000, 1})
    ->Args({30, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

constexpr int kUnreadRate = 50000;
constexpr int kAppQueueLimit = 65536;  // messages the client library keeps for an application

// Connections that never read while the adapter sends kUnreadRate frames/s. (1) Through the
// library: its receive thread goes on draining into the application queue until the queue's
// limit; the client process grows by what that limit costs. (2) A slot whose reply ring nobody
// drains at all (the shared area used directly, as a hung client leaves it): the server holds
// frames aside for it up to its own limit. Counters: client_queue_bytes (and per message),
// server_held_bytes and the host's resident memory at the end.
void BM_UnreadConnection(benchmark::State& state) {
  HostRun host(kUnreadRate, false);
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    Tola tola;
    TOLA_HANDLE handle = nullptr;
    bool up = tola.Load() && (handle = tola.Connect()) != nullptr && tola.LinkUp(handle);
    char byte = up ? 'c' : 'f';
    // Connected and still passing nothing: the parent takes its first measure now.
    if (write(ready[1], &byte, 1) != 1 || !up || read(go[0], &byte, 1) != 1) _exit(2);
    up = tola.PassAllJ1939(handle) && tola.Channel1Up(handle);
    byte = up ? 'r' : 'f';
    if (write(ready[1], &byte, 1) != 1 || !up) _exit(3);
    for (;;) pause();  // never reads; ended by the parent
  }
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  long clientBase = -1;
  if (child > 0 && ReadFully(ready[0], &byte, 1, 30000) && byte == 'c') {
    clientBase = ResidentKiB(child);
    if (write(go[1], "g", 1) != 1 || !ReadFully(ready[0], &byte, 1, 30000) || byte != 'r') {
      clientBase = -1;
    }
  }
  close(ready[0]);
  close(go[1]);
  host.NoteHost();
  const auto server = static_cast<pid_t>(host.Host());
  if (clientBase < 0 || server == 0) {
    if (child > 0) kill(child, SIGKILL), waitpid(child, nullptr, 0);
    state.SkipWithError("client or host not ready");
    return;
  }
  long clientFull = 0, serverBase = 0, serverFull = 0;
  for (auto _ : state) {
    // The queue is full after kAppQueueLimit / kUnreadRate seconds; then its size stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kAppQueueLimit / kUnreadRate));
    long last = -1;
    for (int i = 0; i < 20 && last != (clientFull = ResidentKiB(child)); ++i) {
      last = clientFull;
      std::this_thread::sleep_for(500ms);
    }
    serverBase = ResidentKiB(server);
    TZelQueue hung(TZelQueue::sdClient);
    TMessageRecord passAll{};
    passAll.Type = mtJ1939Filter;
    passAll.Length = 1;
    passAll.Data[0] = 0x09;
    hung.Put(&hung.GetSlot(hung.SlotIndex())->RequestRing, &passAll);
    hung.SignalServer();
    std::this_thread::sleep_for(2s);  // the server's limit is reached in well under a second
    serverFull = ResidentKiB(server);
    std::this_thread::sleep_for(1s);
    if (ResidentKiB(server) > serverFull) state.SkipWithError("the server kept growing");
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const double queueBytes = (clientFull - clientBase) * 1024.0;
  state.counters["client_queue_bytes"] = queueBytes;
  state.counters["client_bytes_per_message"] = queueBytes / kAppQueueLimit;
  state.counters["server_held_bytes"] = (serverFull - serverBase) * 1024.0;
  state.counters["server_rss_mb"] = serverFull / 1024.0;
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "client library queue limit (%d messages) costs %.2f MB (%.0f bytes/message); the "
                "server holds at most %.0f KiB for a slot nobody drains (limit %zu KiB + ring)",
                kAppQueueLimit, queueBytes / 1e6, queueBytes / kAppQueueLimit,
                (serverFull - serverBase) * 1.0, TReplyBacklog::kCapacity / 1024);
  Goal("unread connection bounded", serverFull - serverBase <= 512, figures);
}
BENCHMARK(BM_UnreadConnection)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The cost of one hand-off between two threads as the server's threads do it: a condition
// variable notified with work, the waiter asleep until then.
std::vector<int64_t> HandOffSamples(int count) {
  std::mutex mutex;
  std::condition_variable wake;
  int64_t stamp = 0;
  bool pending = false, done = false;
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(count));
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pending || done; });
      if (done) return;
      samples.push_back(MonotonicNs() - stamp);
      pending = false;
    }
  });
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(kSampleGap);
    {
      std::lock_guard lock(mutex);
      stamp = MonotonicNs();
      pending = true;
    }
    wake.notify_one();
  }
  std::this_thread::sleep_for(kSampleGap);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  waiter.join();
  return samples;
}

// One frame put on `own`: the looped copy comes back to `own`, the server's direct copy reaches
// `other`. Both are polled in one loop, so each arrival is timed when it happens.
bool LoopbackSample(Tola& tola, TOLA_HANDLE own, TOLA_HANDLE other, int64_t& looped,
                    int64_t& direct, HopTrace* trace = nullptr) {
  uint8_t frame[kStampedLength];
  if (trace != nullptr) trace->Clear();
  const int64_t stamp = MonotonicNs();
  StampFrame(frame, stamp);
  looped = direct = -1;
  if (tola.PutMessage(own, frame, kStampedLength) != TOLA_SUCCESS) return false;
  uint8_t buffer[TOLA_MAX_MESSAGE];
  while ((looped < 0 || direct < 0) && MonotonicNs() - stamp < kSampleLimitNs) {
    if (looped < 0) {
      const uint32_t n = tola.GetMessage(own, buffer, sizeof buffer);
      if (n == kStampedLength && buffer[5] == kSimNode && StampOf(buffer) == stamp) {
        const int64_t received = MonotonicNs();
        looped = received - stamp;
        if (trace != nullptr) trace->Add(stamp, received);
      }
    }
    if (direct < 0) {
      const uint32_t n = tola.GetMessage(other, buffer, sizeof buffer);
      if (n == kStampedLength && buffer[5] == kOwnSource && StampOf(buffer) == stamp) {
        direct = MonotonicNs() - stamp;
      }
    }
  }
  // The other connection's looped copy is not timed.
  while (tola.GetMessage(other, buffer, sizeof buffer) != 0) {
  }
  return true;
}

constexpr int kDirectPathHandOffs = 2;
constexpr int kLoopedPathHandOffs = 5;

void BM_AdapterLoopbackLatency(benchmark::State& state) {
  HostRun host(0, true);
  HopTrace trace(kLoopPath);  // before the host starts: it then finds the object
  Tola tola;
  TOLA_HANDLE own = nullptr, other = nullptr;
  const bool ready = tola.Load() && (own = tola.Connect()) != nullptr &&
                     (other = tola.Connect()) != nullptr && tola.LinkUp(own) &&
                     tola.PassAllJ1939(own) && tola.PassAllJ1939(other) && tola.Channel1Up(own);
  host.NoteHost();
  if (!ready) {
    tola.Unload();
    state.SkipWithError("library, connection, filter or channel not ready");
    return;
  }

  Samples looped, direct;
  std::vector<int64_t> handOffs;
  for (auto _ : state) {
    int64_t loopNs = 0, directNs = 0;
    for (int i = 0; i < kWarmUpSamples; ++i) {
      LoopbackSample(tola, own, other, loopNs, directNs);
      std::this_thread::sleep_for(kSampleGap);
    }
    for (int i = 0; i < kBlocks * kBlockSamples; ++i) {
      if (LoopbackSample(tola, own, other, loopNs, directNs, &trace)) {
        looped.Add(loopNs);
        direct.Add(directNs);
      } else {
        ++looped.lost;
      }
      std::this_thread::sleep_for(kSampleGap);
    }
    handOffs = HandOffSamples(kBlocks * kBlockSamples);
  }
  tola.Disconnect(own);
  tola.Disconnect(other);
  tola.Unload();

  const double handOff = PercentileUs(handOffs, 0.5);
  state.counters["loop_p50_us"] = PercentileUs(looped.values, 0.5);
  state.counters["loop_p99_us"] = PercentileUs(looped.values, 0.99);
  state.counters["loop_min_us"] = PercentileUs(looped.values, 0);
  state.counters["direct_p50_us"] = PercentileUs(direct.values, 0.5);
  state.counters["direct_p99_us"] = PercentileUs(direct.values, 0.99);
  state.counters["handoff_p50_us"] = handOff;
  state.counters["loop_floor_us"] = kLoopedPathHandOffs * handOff;
  state.counters["direct_floor_us"] = kDirectPathHandOffs * handOff;
  state.counters["lost"] = static_cast<double>(looped.lost + direct.lost);
  const double loopP99 = PercentileUs(looped.values, 0.99);
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "adapter round trip p99 %.1f us vs floor %.1f us (%d hand-offs of %.1f us; goal "
                "< 4x: %.2fx)",
                loopP99, kLoopedPathHandOffs * handOff, kLoopedPathHandOffs, handOff,
                handOff > 0 ? loopP99 / (kLoopedPathHandOffs * handOff) : 0);
  Goal("adapter round trip", loopP99 < 4 * kLoopedPathHandOffs * handOff, figures);
  trace.Print();
}
BENCHMARK(BM_AdapterLoopbackLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tola
