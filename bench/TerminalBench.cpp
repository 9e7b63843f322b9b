// The terminal screen's receive path at 256 x 100: one megabyte of text mixed with escape
// sequences (cursor moves, attributes, erases, reports), in MB/s next to memcpy of the same bytes.
// The terminal benchmark also reports `x_memcpy`: its throughput over memcpy's, both measured in
// this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "serial/ComTermBuffer.h"

namespace tola {
namespace {

const std::string& MixedInput() {
  static const std::string input = [] {
    std::mt19937 rng(256100);
    const std::string esc = "\x1b";
    const std::string words[] = {"serial ",     "terminal ", "J1939 ", "0x7E ",
                                 "status: ok ", "frame ",    "\t",     "\r\n"};
    std::string text;
    while (text.size() < (1U << 20)) {
      switch (rng() % 12) {
        case 0:
          text += esc + "[" + std::to_string(rng() % 100 + 1) + ";" +
                  std::to_string(rng() % 256 + 1) + "H";
          break;
        case 1:
          text += esc + "[1;4;7m";
          break;
        case 2:
          text += esc + "[0m";
          break;
        case 3:
          text += esc + "[K";
          break;
        case 4:
          text += esc + "[6n";
          break;
        default:
          text += words[rng() % std::size(words)];
          break;
      }
    }
    text.resize(1U << 20);
    return text;
  }();
  return input;
}

// memcpy of the input, in bytes per second, measured once in this run.
double MemcpyBytesPerSecond() {
  static const double rate = [] {
    using Clock = std::chrono::steady_clock;
    const std::string& input = MixedInput();
    std::string copy(input.size(), '\0');
    int64_t rounds = 0;
    const auto start = Clock::now();
    auto now = start;
    for (; now - start < std::chrono::milliseconds(200); now = Clock::now(), ++rounds) {
      std::memcpy(copy.data(), input.data(), input.size());
      benchmark::ClobberMemory();
    }
    return static_cast<double>(rounds) * static_cast<double>(input.size()) /
           std::chrono::duration<double>(now - start).count();
  }();
  return rate;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& input = MixedInput();
  std::string copy(input.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), input.data(), input.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(input.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The screen answers the cursor reports into a view that drops them, as a closed port would not
// see them: the cost measured is the screen's own.
struct CountingView : TComTermView {
  size_t sent = 0;
  bool CanSend() override { return true; }
  void Send(const std::string& bytes) override { sent += bytes.size(); }
};

void BM_TerminalWrite(benchmark::State& state) {
  const std::string& input = MixedInput();
  CountingView view;
  TComTermBuffer screen(&view);
  screen.SetColumns(256);
  screen.SetRows(100);
  screen.WrapLines = true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  MemcpyBytesPerSecond();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // As a port delivers it: chunks of 4 KiB.
    for (size_t at = 0; at < input.size(); at += 4096)
      screen.Write(bytes + at, std::min<size_t>(4096, input.size() - at));
    benchmark::DoNotOptimize(screen.CaretPos());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_memcpy"] = static_cast<double>(state.iterations()) *
                               static_cast<double>(input.size()) / seconds / MemcpyBytesPerSecond();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(input.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_TerminalWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tola

BENCHMARK_MAIN();
