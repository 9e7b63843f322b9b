// Frame codec throughput on adapter traffic, in wire bytes per second, next to memcpy of the same
// bytes. Each codec benchmark also reports `x_memcpy`: its throughput over memcpy's, both measured
// in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "wire/EncodeFrame.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Traffic {
  std::vector<Bytes> payloads;
  Bytes wire;  // the payloads framed, back to back
};

Traffic MakeTraffic(bool large) {
  std::mt19937 rng(1939);
  Traffic traffic;
  const int count = large ? 200 : 20'000;
  for (int n = 0; n < count; ++n) {
    Bytes payload;
    if (large) {
      // Bulk data with a 7E in every 16 bytes or so, to exercise the escape.
      payload.resize(2000);
      payload[0] = mtCommand0A;
      for (size_t i = 1; i < payload.size(); ++i) {
        payload[i] = rng() % 16 == 0 ? 0x7E : static_cast<uint8_t>(rng());
      }
    } else {
      // mtJ1939: channel, identifier (SA, PS, PF, priority), eight data bytes.
      payload = {mtJ1939, 0x01, static_cast<uint8_t>(rng()), 0xFE, 0xF0, 0x18};
      for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(rng()));
    }
    Bytes frame(static_cast<size_t>(MaxEncodedSize(static_cast<int>(payload.size()))));
    int length = 0;
    EncodeFrame(payload.data(), static_cast<int>(payload.size()), frame.data(),
                static_cast<int>(frame.size()), length);
    traffic.wire.insert(traffic.wire.end(), frame.begin(), frame.begin() + length);
    traffic.payloads.push_back(std::move(payload));
  }
  return traffic;
}

const Traffic& TrafficOf(bool large) {
  static const Traffic j1939 = MakeTraffic(false);
  static const Traffic bulk = MakeTraffic(true);
  return large ? bulk : j1939;
}

// memcpy throughput over the traffic's wire bytes, measured once per traffic in this run.
double MemcpyBytesPerSecond(bool large) {
  static double rates[2] = {};
  double& rate = rates[large ? 1 : 0];
  if (rate == 0) {
    const Bytes& wire = TrafficOf(large).wire;
    Bytes copy(wire.size());
    int64_t rounds = 0;
    const auto start = Clock::now();
    auto now = start;
    for (; now - start < std::chrono::milliseconds(200); now = Clock::now(), ++rounds) {
      std::memcpy(copy.data(), wire.data(), wire.size());
      benchmark::ClobberMemory();
    }
    rate = static_cast<double>(rounds) * static_cast<double>(wire.size()) /
           std::chrono::duration<double>(now - start).count();
  }
  return rate;
}

void ReportAgainstMemcpy(benchmark::State& state, bool large, int64_t bytes,
                         Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(bytes);
  state.counters["x_memcpy"] = static_cast<double>(bytes) / seconds / MemcpyBytesPerSecond(large);
}

// Decodes the traffic as a link hands it over: `chunk` bytes per Feed.
void BM_Decode(benchmark::State& state, bool large, int chunk) {
  const Traffic& traffic = TrafficOf(large);
  MemcpyBytesPerSecond(large);
  TFrameDecoder decoder;
  int64_t frames = 0;
  decoder.OnFrame = [&frames](const uint8_t* payload, int length) {
    benchmark::DoNotOptimize(payload[length - 1]);
    ++frames;
  };
  const int size = static_cast<int>(traffic.wire.size());
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int at = 0; at < size; at += chunk)
      decoder.Feed(traffic.wire.data() + at, std::min(chunk, size - at));
  }
  ReportAgainstMemcpy(state, large, state.iterations() * size, start);
  if (frames != state.iterations() * static_cast<int64_t>(traffic.payloads.size())) {
    state.SkipWithError("frames lost");
  }
}

// The state machine one byte per call, without Feed's scan for the next 7E.
void BM_DecodeByteByByte(benchmark::State& state, bool large) {
  const Traffic& traffic = TrafficOf(large);
  MemcpyBytesPerSecond(large);
  TFrameDecoder decoder;
  decoder.OnFrame = [](const uint8_t* payload, int length) {
    benchmark::DoNotOptimize(payload[length - 1]);
  };
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const uint8_t b : traffic.wire) decoder.DecodeByte(b);
  }
  ReportAgainstMemcpy(state, large, state.iterations() * static_cast<int64_t>(traffic.wire.size()),
                      start);
}

void BM_Encode(benchmark::State& state, bool large) {
  const Traffic& traffic = TrafficOf(large);
  MemcpyBytesPerSecond(large);
  Bytes out(static_cast<size_t>(MaxEncodedSize(2048)));
  int64_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const Bytes& payload : traffic.payloads) {
      int length = 0;
      EncodeFrame(payload.data(), static_cast<int>(payload.size()), out.data(),
                  static_cast<int>(out.size()), length);
      benchmark::DoNotOptimize(out.data());
      bytes += length;
    }
    benchmark::ClobberMemory();
  }
  ReportAgainstMemcpy(state, large, bytes, start);
}

void BM_Memcpy(benchmark::State& state, bool large) {
  const Bytes& wire = TrafficOf(large).wire;
  Bytes copy(wire.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

BENCHMARK_CAPTURE(BM_Decode, j1939_chunk64, false, 64);
BENCHMARK_CAPTURE(BM_Decode, j1939_chunk4096, false, 4096);
BENCHMARK_CAPTURE(BM_Decode, large_chunk64, true, 64);
BENCHMARK_CAPTURE(BM_Decode, large_chunk4096, true, 4096);
BENCHMARK_CAPTURE(BM_DecodeByteByByte, j1939, false);
BENCHMARK_CAPTURE(BM_DecodeByteByByte, large, true);
BENCHMARK_CAPTURE(BM_Encode, j1939, false);
BENCHMARK_CAPTURE(BM_Encode, large, true);
BENCHMARK_CAPTURE(BM_Memcpy, j1939, false);
BENCHMARK_CAPTURE(BM_Memcpy, large, true);

}  // namespace
}  // namespace tola
