// Latency of handing a 13-byte J1939 record to another process, wake-up included.
//
// Ring: the server side puts the record into a client slot's reply ring and pulses that client's
// event; the client process, asleep on its event with a ticket as its receive thread is, wakes,
// peeks and removes it. Baseline: the same record bytes written into a Unix-domain socket pair
// whose other end a process reads with a blocking read. The child answers every record by the same
// kind of path (ring: its request ring and the server event), so each iteration is a round trip.
//
// The record carries its send time (CLOCK_MONOTONIC, one clock for both processes); the child
// stamps the arrival into its answer, so every sample gives the one-way hand-off latency besides
// the round trip. Reported, in microseconds: p50 and p99 of both. BM_RingHandOff also runs a
// socket-pair round trip beside each of its own and reports those (`socket_...`) and the ring's
// one-way figures over the socket pair's (`vs_socket_p50`, `vs_socket_p99`; below 1 means the ring
// is faster).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Tick.h"
#include "wire/MessageTable.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

constexpr int kRecordLength = 13;  // channel, identifier, eight data bytes
constexpr int kWireSize = kRecordHeaderSize + kRecordLength;
constexpr int kSamples = 20'000;
constexpr int kWarmUp = 1'000;
constexpr uint8_t kStopType = 0xFF;
// The client's receive thread waits this long on its event, the server's pump this long on its own.
constexpr uint32_t kClientWaitMs = 10;
constexpr uint32_t kServerWaitMs = 50;

TMessageRecord J1939Record(int64_t stamp, uint8_t type = mtJ1939) {
  TMessageRecord record;
  record.Length = kRecordLength;
  record.Type = type;
  const uint8_t head[5] = {0x01, 0x00, 0xFE, 0xF0, 0x18};  // channel 1, PGN 0xF000 from SA 0
  std::memcpy(record.Data, head, sizeof(head));
  std::memcpy(record.Data + sizeof(head), &stamp, sizeof(stamp));
  return record;
}

int64_t StampOf(const uint8_t* data) {
  int64_t stamp;
  std::memcpy(&stamp, data + 5, sizeof(stamp));
  return stamp;
}

struct Sample {
  int64_t oneWayNs;
  int64_t roundTripNs;
};

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Where the processes run. The scheduler's choice is what applications get. On one CPU each
// hand-off is a plain context switch, so the figures are the mechanism's own cost. On two CPUs (the
// benchmark on one, its children on the other) each hand-off wakes an idle CPU, which on a virtual
// machine whose idle CPUs halt is the host's wake-up of that CPU.
enum class Placement { kFree, kOneCpu, kTwoCpus };

// Pins this process for one benchmark and gives its mask back afterwards; children inherit it.
class Pinning {
 public:
  explicit Pinning(Placement placement) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    if (placement == Placement::kFree) return;
    int cpus[2] = {-1, -1};
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) cpus[found++] = cpu;
    }
    if (cpus[placement == Placement::kTwoCpus ? 1 : 0] < 0) {
      possible_ = false;
      return;
    }
    PinTo(cpus[0]);
    if (placement == Placement::kTwoCpus) childCpu_ = cpus[1];
  }
  ~Pinning() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;

  bool Possible() const { return possible_; }
  /// The CPU the children move to, -1 when they stay with this process.
  int ChildCpu() const { return childCpu_; }

 private:
  cpu_set_t saved_;
  bool possible_ = true;
  int childCpu_ = -1;
};

// A child process that dies with the benchmark and leaves with _exit.
template <typename Body>
pid_t ForkChild(int cpu, Body body) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (cpu >= 0) PinTo(cpu);
    int result = 1;
    try {
      result = body();
    } catch (...) {
    }
    _exit(result);
  }
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void FreshObjectPrefix() {
  static int run = 0;
  const std::string prefix = "tolabench_" + std::to_string(getpid()) + "_" + std::to_string(run++);
  setenv("TOLA_OBJECT_PREFIX", (prefix + "_").c_str(), 1);
}

// The server side in this process, one client process echoing on the other end of its slot.
class RingChannel {
 public:
  explicit RingChannel(int childCpu) {
    FreshObjectPrefix();
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    child_ = ForkChild(childCpu, [&] {
      close(ready[0]);
      return Echo(ready[1]);
    });
    close(ready[1]);
    server_.emplace(TZelQueue::sdServer, static_cast<uint32_t>(getpid()));
    int16_t index = -1;
    const bool gotSlot = read(ready[0], &index, sizeof(index)) == sizeof(index) && index >= 0;
    close(ready[0]);
    if (!gotSlot) throw std::runtime_error("the client got no slot");
    slotIndex_ = index;
    slot_ = server_->GetSlot(index);
  }

  ~RingChannel() {
    const TMessageRecord stop = J1939Record(0, kStopType);
    server_->Put(&slot_->ReplyRing, &stop);
    server_->SignalClient(slotIndex_);
    Reap(child_);
  }

  Sample RoundTrip() {
    const int64_t sent = MonotonicNs();
    const TMessageRecord record = J1939Record(sent);
    server_->Put(&slot_->ReplyRing, &record);
    server_->SignalClient(slotIndex_);
    NamedEvent& event = server_->ServerEvent();
    for (;;) {
      const uint32_t ticket = event.Ticket();
      if (server_->Peek(&slot_->RequestRing, &answer_)) break;
      event.Wait(ticket, kServerWaitMs);
    }
    const int64_t back = MonotonicNs();
    server_->Remove(&slot_->RequestRing);
    return {StampOf(answer_.Data) - sent, back - sent};
  }

 private:
  // The client's receive loop: ticket, scan, wait only when there was nothing.
  static int Echo(int readyFd) {
    TZelQueue client(TZelQueue::sdClient);
    const int16_t index = client.SlotIndex();
    if (write(readyFd, &index, sizeof(index)) != sizeof(index) || index < 0) return 2;
    close(readyFd);
    TClientSlot* slot = client.GetSlot(index);
    TMessageRecord record;
    for (;;) {
      const uint32_t ticket = client.DataTicket();
      if (!client.Peek(&slot->ReplyRing, &record)) {
        client.WaitForData(ticket, kClientWaitMs);
        continue;
      }
      const int64_t arrived = MonotonicNs();
      client.Remove(&slot->ReplyRing);
      if (record.Type == kStopType) return 0;
      const TMessageRecord answer = J1939Record(arrived);
      client.Put(&slot->RequestRing, &answer);
      client.SignalServer();
    }
  }

  pid_t child_ = -1;
  std::optional<TZelQueue> server_;
  int16_t slotIndex_ = -1;
  TClientSlot* slot_ = nullptr;
  TMessageRecord answer_;
};

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The record as it lies in a ring: length (little-endian), type, data.
void Serialise(const TMessageRecord& record, uint8_t* wire) {
  wire[0] = static_cast<uint8_t>(record.Length & 0xFF);
  wire[1] = static_cast<uint8_t>(record.Length >> 8);
  wire[2] = record.Type;
  std::memcpy(wire + kRecordHeaderSize, record.Data, record.Length);
}

// One end of a socket pair here, the other in a process that reads it blocking and echoes.
class SocketChannel {
 public:
  explicit SocketChannel(int childCpu) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    child_ = ForkChild(childCpu, [&] {
      close(ends[0]);
      return Echo(ends[1]);
    });
    close(ends[1]);
    fd_ = ends[0];
  }

  ~SocketChannel() {
    close(fd_);  // the child's read returns 0 and it ends
    Reap(child_);
  }

  Sample RoundTrip() {
    const int64_t sent = MonotonicNs();
    uint8_t wire[kWireSize];
    Serialise(J1939Record(sent), wire);
    if (!WriteAll(fd_, wire, sizeof(wire)) || !ReadAll(fd_, wire, sizeof(wire))) {
      throw std::runtime_error("the socket pair broke");
    }
    const int64_t back = MonotonicNs();
    return {StampOf(wire + kRecordHeaderSize) - sent, back - sent};
  }

 private:
  static int Echo(int fd) {
    uint8_t wire[kWireSize];
    while (ReadAll(fd, wire, sizeof(wire))) {
      const int64_t arrived = MonotonicNs();
      Serialise(J1939Record(arrived), wire);
      if (!WriteAll(fd, wire, sizeof(wire))) return 2;
    }
    return 0;
  }

  pid_t child_ = -1;
  int fd_ = -1;
};

struct Figures {
  double oneWayP50Us = 0, oneWayP99Us = 0, roundTripP50Us = 0, roundTripP99Us = 0;
};

double PercentileUs(std::vector<int64_t>& samples, double fraction) {
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * (samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return static_cast<double>(*at) / 1000.0;
}

class Recorder {
 public:
  Recorder() {
    oneWay_.reserve(kSamples);
    roundTrip_.reserve(kSamples);
  }
  void Add(const Sample& sample) {
    oneWay_.push_back(sample.oneWayNs);
    roundTrip_.push_back(sample.roundTripNs);
  }
  Figures Summary() {
    Figures figures;
    if (oneWay_.empty()) return figures;
    figures.oneWayP50Us = PercentileUs(oneWay_, 0.50);
    figures.oneWayP99Us = PercentileUs(oneWay_, 0.99);
    figures.roundTripP50Us = PercentileUs(roundTrip_, 0.50);
    figures.roundTripP99Us = PercentileUs(roundTrip_, 0.99);
    return figures;
  }

 private:
  std::vector<int64_t> oneWay_, roundTrip_;
};

void Report(benchmark::State& state, const std::string& prefix, const Figures& figures) {
  state.counters[prefix + "one_way_p50_us"] = figures.oneWayP50Us;
  state.counters[prefix + "one_way_p99_us"] = figures.oneWayP99Us;
  state.counters[prefix + "round_trip_p50_us"] = figures.roundTripP50Us;
  state.counters[prefix + "round_trip_p99_us"] = figures.roundTripP99Us;
}

// The baseline alone.
void BM_SocketPairHandOff(benchmark::State& state, Placement placement) {
  Pinning pinning(placement);
  if (!pinning.Possible()) return state.SkipWithError("too few CPUs");
  SocketChannel socket(pinning.ChildCpu());
  for (int n = 0; n < kWarmUp; ++n) socket.RoundTrip();
  Recorder recorder;
  for (auto _ : state) {
    const Sample sample = socket.RoundTrip();
    state.SetIterationTime(static_cast<double>(sample.roundTripNs) * 1e-9);
    recorder.Add(sample);
  }
  Report(state, "", recorder.Summary());
}

// The ring, with a socket-pair round trip next to each of its own: wake-up latencies drift over
// seconds (idle states, other load), so the ratio compares samples of the same moments. The
// iteration time is the ring's round trip. Left to the scheduler, either child may land where its
// wake-ups are slow, so the ratio of one run says little there: repeat it, or read the pinned runs.
void BM_RingHandOff(benchmark::State& state, Placement placement) {
  Pinning pinning(placement);
  if (!pinning.Possible()) return state.SkipWithError("too few CPUs");
  RingChannel ring(pinning.ChildCpu());
  SocketChannel socket(pinning.ChildCpu());
  for (int n = 0; n < kWarmUp; ++n) ring.RoundTrip(), socket.RoundTrip();
  Recorder ringRecorder, socketRecorder;
  bool ringFirst = true;
  for (auto _ : state) {
    Sample sample;
    if (ringFirst) {
      sample = ring.RoundTrip();
      socketRecorder.Add(socket.RoundTrip());
    } else {
      socketRecorder.Add(socket.RoundTrip());
      sample = ring.RoundTrip();
    }
    ringFirst = !ringFirst;
    state.SetIterationTime(static_cast<double>(sample.roundTripNs) * 1e-9);
    ringRecorder.Add(sample);
  }
  const Figures ringFigures = ringRecorder.Summary();
  const Figures socketFigures = socketRecorder.Summary();
  Report(state, "", ringFigures);
  Report(state, "socket_", socketFigures);
  state.counters["vs_socket_p50"] = ringFigures.oneWayP50Us / socketFigures.oneWayP50Us;
  state.counters["vs_socket_p99"] = ringFigures.oneWayP99Us / socketFigures.oneWayP99Us;
}

#define TOLA_HANDOFF_BENCHMARK(function, name, placement) \
  BENCHMARK_CAPTURE(function, name, placement)            \
      ->Iterations(kSamples)                              \
      ->UseManualTime()                                   \
      ->Unit(benchmark::kMicrosecond)

TOLA_HANDOFF_BENCHMARK(BM_SocketPairHandOff, free, Placement::kFree);
TOLA_HANDOFF_BENCHMARK(BM_RingHandOff, free, Placement::kFree);
TOLA_HANDOFF_BENCHMARK(BM_SocketPairHandOff, one_cpu, Placement::kOneCpu);
TOLA_HANDOFF_BENCHMARK(BM_RingHandOff, one_cpu, Placement::kOneCpu);
TOLA_HANDOFF_BENCHMARK(BM_SocketPairHandOff, two_cpus, Placement::kTwoCpus);
TOLA_HANDOFF_BENCHMARK(BM_RingHandOff, two_cpus, Placement::kTwoCpus);

}  // namespace
}  // namespace tola
