// The serial link's receive path on a pseudo-terminal, and how long the detection takes.
//
// BM_PtyThroughput: 1 MiB written on a terminal's master in 4 KiB writes and delivered by the
// serial port thread's receive closure (64-byte reads, as the link reads). Baseline in the same
// run: a thread that reads the slave of another terminal with poll and 64-byte reads. Reported:
// MB/s of both and `vs_plain` (the port thread's rate over the plain loop's; 1 = as fast).
//
// BM_PtyLatency: 8 bytes written on the master, timed until the receive closure has all of them;
// the reader is idle before each write, so this is the wake-up path. Baseline: the plain poll and
// read loop on another terminal. Reported in microseconds: p50, p99 and the worst of both, and
// `vs_plain_p50`, `vs_plain_p99` (port thread over plain).
//
// BM_Detection/<rate>: from the serial link's construction until its Open reports the adapter,
// which starts at <rate> bit/s, is the only candidate, and is switched to 115200 when found lower.
// Manual time, in milliseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "links/SerialConduit.h"
#include "links/Serialport.h"
#include "sim/PtyAdapter.h"
#include "tests/helpers/TempDirectory.h"

namespace {

using tola::bench::Percentile;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBlock = 4096;
constexpr size_t kVolume = 1 << 20;
constexpr int kLatencySamples = 2000;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A terminal whose master the benchmark writes; the reader opens SlavePath().
class Terminal {
 public:
  Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) std::abort();
    slave_ = name;
  }
  ~Terminal() { close(master_); }
  const std::string& SlavePath() const { return slave_; }
  void WriteAll(const uint8_t* data, size_t size) const {
    while (size > 0) {
      const ssize_t count = write(master_, data, size);
      if (count <= 0) std::abort();
      data += count;
      size -= static_cast<size_t>(count);
    }
  }

 private:
  int master_;
  std::string slave_;
};

// The baseline: a thread that reads the slave in 64-byte reads and hands each chunk on.
class PlainReader {
 public:
  PlainReader(const std::string& path, std::function<void(const uint8_t*, int)> onData)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
        onData_(std::move(onData)) {
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
    thread_ = std::thread([this] { Run(); });
  }
  ~PlainReader() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Run() {
    uint8_t buffer[64];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t count = read(fd_, buffer, sizeof buffer);
      if (count > 0) onData_(buffer, static_cast<int>(count));
    }
  }
  int fd_;
  std::function<void(const uint8_t*, int)> onData_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The serial port thread reading a terminal.
class PortReader {
 public:
  PortReader(const std::string& path, std::function<void(const uint8_t*, int)> onData) {
    port_.SetOnReceive(std::move(onData));
    port_.SetPortName(path);
    port_.SetBaudIndex(4);
    port_.SetOpen(true);
    if (!port_.IsOpen()) std::abort();
    port_.Start();
  }

 private:
  tola::TSerialPort port_;
};

// Seconds to move kVolume bytes from the master to the reader counting into `received`.
double MoveVolume(const Terminal& terminal, std::atomic<uint64_t>& received) {
  const std::vector<uint8_t> block(kBlock, 0x5A);
  const uint64_t target = received.load() + kVolume;
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kVolume; sent += kBlock) terminal.WriteAll(block.data(), kBlock);
  while (received.load() < target) std::this_thread::yield();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PtyThroughput(benchmark::State& state) {
  Terminal portTerminal;
  std::atomic<uint64_t> portBytes{0};
  PortReader port(portTerminal.SlavePath(), [&](const uint8_t*, int count) { portBytes += count; });
  double portSeconds = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    portSeconds += MoveVolume(portTerminal, portBytes);
    ++rounds;
  }
  Terminal plainTerminal;
  std::atomic<uint64_t> plainBytes{0};
  PlainReader plain(plainTerminal.SlavePath(),
                    [&](const uint8_t*, int count) { plainBytes += count; });
  double plainSeconds = 0;
  for (int64_t i = 0; i < rounds; ++i) plainSeconds += MoveVolume(plainTerminal, plainBytes);

  state.SetBytesProcessed(rounds * static_cast<int64_t>(kVolume));
  const double portRate = static_cast<double>(rounds * kVolume) / portSeconds / 1e6;
  const double plainRate = static_cast<double>(rounds * kVolume) / plainSeconds / 1e6;
  state.counters["port_MB_per_s"] = portRate;
  state.counters["plain_MB_per_s"] = plainRate;
  state.counters["vs_plain"] = portRate / plainRate;
}
BENCHMARK(BM_PtyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Microseconds from each 8-byte write until the reader has all 8 bytes.
template <typename Reader>
std::vector<double> Latencies(int samples) {
  Terminal terminal;
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> arrival{0};
  Reader reader(terminal.SlavePath(), [&](const uint8_t*, int count) {
    // Only this thread adds: the time is stored before the count that publishes it.
    const uint64_t total = bytes.load() + static_cast<uint64_t>(count);
    if (total % 8 == 0) arrival = Now();
    bytes = total;
  });
  const uint8_t message[8] = {0x7E, 0xA5, 0x04, 0xFC, 0x7E, 0xA6, 0, 0};
  std::vector<double> result;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(200us);  // let the reader go idle
    const uint64_t target = bytes.load() + 8;
    const int64_t start = Now();
    terminal.WriteAll(message, sizeof message);
    while (bytes.load() < target) std::this_thread::yield();
    result.push_back(static_cast<double>(arrival.load() - start) / 1000.0);
  }
  return result;
}

void BM_PtyLatency(benchmark::State& state) {
  std::vector<double> port, plain;
  for (auto _ : state) {
    port = Latencies<PortReader>(kLatencySamples);
    plain = Latencies<PlainReader>(kLatencySamples);
  }
  state.counters["port_p50_us"] = Percentile(port, 0.5);
  state.counters["port_p99_us"] = Percentile(port, 0.99);
  state.counters["port_max_us"] = *std::max_element(port.begin(), port.end());
  state.counters["plain_p50_us"] = Percentile(plain, 0.5);
  state.counters["plain_p99_us"] = Percentile(plain, 0.99);
  state.counters["plain_max_us"] = *std::max_element(plain.begin(), plain.end());
  state.counters["vs_plain_p50"] = Percentile(port, 0.5) / Percentile(plain, 0.5);
  state.counters["vs_plain_p99"] = Percentile(port, 0.99) / Percentile(plain, 0.99);
}
BENCHMARK(BM_PtyLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The detection writes "PreviousPort": the registry and the port list go to a private folder.
class Sandbox {
 public:
  Sandbox() {
    if (folder_.Path().empty()) std::abort();
    std::filesystem::create_directories(folder_.File("sys"));
    setenv("TOLA_SYSFS_ROOT", folder_.File("sys").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_.Path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", folder_.Path().c_str(), 1);
  }

 private:
  tola::test::TempDirectory folder_;
};

void BM_Detection(benchmark::State& state) {
  Sandbox sandbox;
  const auto rate = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    tola::sim::PtyAdapter adapter(nullptr, rate);
    setenv("TOLA_EXTRA_PORTS", adapter.SlavePath().c_str(), 1);
    const auto start = Clock::now();
    tola::TSerialConduit link(tola::TDetectionSettings{});
    while (!link.Open("", "")) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (adapter.BaudRate() != 115200) state.SkipWithError("not switched to 115200");
  }
}
BENCHMARK(BM_Detection)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(38400)
    ->Arg(57600)
    ->Arg(115200)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
