// A burst of filter commands against the request server, with the simulated adapter behind an
// in-process link that moves bytes no faster than a 115,200 bit/s serial line (10 bits a byte), as
// the adapter's line does. Measures the request server and its push to the adapter, not the
// client library.
//
// BM_FilterBurst: connection A passes PGN 0xFF00; connection B re-applies 13 J1939 filters ten
// times (pass none, then 13 pass entries: 140 commands), each awaited before the next, as the
// client library awaits its acknowledgement. Reported: commands served per second
// (`commands_per_s`), the pushes of channel 1's J1939 summary the adapter received from the first
// command on (`pushes`), and the time from the last acknowledgement until the adapter holds the
// final summary, A's entry and B's 13 (`final_held_ms`). Baseline, in the same run: one command
// alone (A adds one more entry), from its acknowledgement until the adapter holds it
// (`single_held_ms`); `vs_single` is the burst's time over the baseline's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "server/Serverobj.h"
#include "sim/SimConduit.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/TestClient.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr int kBaud = 115'200;
constexpr int kBitsPerByte = 10;
constexpr int kLineChunk = 64;  // bytes the line takes per write
constexpr int kRounds = 10;
constexpr int kEntries = 13;
constexpr auto kLimit = 10s;

// Takes at most kLineChunk bytes per write and as long as the line needs for them.
class LineRateConduit : public sim::SimConduit {
 public:
  using sim::SimConduit::SimConduit;
  int Write(const uint8_t* data, int count) override {
    const int taken = std::min(count, kLineChunk);
    std::this_thread::sleep_for(
        std::chrono::microseconds(int64_t{taken} * kBitsPerByte * 1'000'000 / kBaud));
    return sim::SimConduit::Write(data, taken);
  }
};

// J1939 filter commands of channel 1: pass none, and (test::PassFormat) pass one PDU format.
const Bytes kPassNone = {0x0D};

// Sends a J1939 filter command and waits for its acknowledgement, one command at a time, as the
// client library does; false when none came.
bool Command(test::TestClient& client, const Bytes& command) {
  if (!client.Send(mtJ1939Filter, command)) return false;
  const auto deadline = Clock::now() + kLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<test::Record> reply = client.Next(std::max(left, 0ms));
    if (!reply) return false;
    if (reply->type == mtAck) return true;
  }
}

struct BurstResult {
  double commandsPerSecond = 0;
  int pushes = 0;
  double finalHeldMs = 0;
  double singleHeldMs = 0;
};

BurstResult RunBurst() {
  test::UseFreshObjectPrefix();
  auto adapter = std::make_shared<sim::SimAdapter>();
  TLinkTable table;
  table[1].Create = [adapter]() -> std::unique_ptr<TConduit> {
    return std::make_unique<LineRateConduit>(adapter);
  };
  auto server = std::make_unique<TTolaServer>(std::move(table));

  // Each push of channel 1's J1939 summary starts with "pass none" while entries follow it; the
  // last filter message marks when the adapter holds the last push.
  std::atomic<int> pushes{0};
  std::atomic<int64_t> lastFilterAt{0};
  adapter->SetOnHostMessage([&](const sim::SimMessage& message) {
    if (message.type != mtJ1939Filter) return;
    if (message.data == Bytes{0x0D}) pushes.fetch_add(1);
    lastFilterAt.store(Clock::now().time_since_epoch().count());
  });
  const auto forwards = [&](uint8_t format) {
    return adapter->Forwards(mtJ1939, {1, 0x80, 0x00, format, 0x18, 1, 2, 3, 4, 5, 6, 7, 8});
  };
  // Everything queued has reached the adapter and nothing waits to be pushed.
  const auto settled = [&] { return !server->FiltersDue() && server->TransmitPending() == 0; };
  const auto heldSince = [&](Clock::time_point from) {
    const Clock::time_point at{Clock::duration(lastFilterAt.load())};
    return std::chrono::duration<double, std::milli>(std::max(at, from) - from).count();
  };

  BurstResult result;
  test::WaitUntil([&] { return server->LinkState() == lsConnected; }, kLimit);
  test::TestClient a, b;
  Command(a, test::PassFormat(0x01, 0xFF));
  test::WaitUntil([&] { return settled() && forwards(0xFF); }, kLimit);

  pushes.store(0);
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    Command(b, kPassNone);
    for (int i = 0; i < kEntries; ++i) {
      Command(b, test::PassFormat(0x01, static_cast<uint8_t>(0xE0 + i)));
    }
  }
  const auto acknowledged = Clock::now();
  result.commandsPerSecond =
      kRounds * (kEntries + 1) / std::chrono::duration<double>(acknowledged - start).count();
  test::WaitUntil(
      [&] {
        bool all = settled() && forwards(0xFF) && !forwards(0xE0 + kEntries);
        for (int i = 0; i < kEntries && all; ++i) all = forwards(static_cast<uint8_t>(0xE0 + i));
        return all;
      },
      kLimit);
  result.finalHeldMs = heldSince(acknowledged);
  result.pushes = pushes.load();

  Command(a, test::PassFormat(0x01, 0xFE));
  const auto single = Clock::now();
  test::WaitUntil([&] { return settled() && forwards(0xFE); }, kLimit);
  result.singleHeldMs = heldSince(single);

  adapter->SetOnHostMessage(nullptr);
  server.reset();
  return result;
}

void BM_FilterBurst(benchmark::State& state) {
  BurstResult result;
  for (auto _ : state) result = RunBurst();
  state.counters["commands_per_s"] = result.commandsPerSecond;
  state.counters["pushes"] = result.pushes;
  state.counters["final_held_ms"] = result.finalHeldMs;
  state.counters["single_held_ms"] = result.singleHeldMs;
  state.counters["vs_single"] =
      result.singleHeldMs > 0 ? result.finalHeldMs / result.singleHeldMs : 0.0;
}
BENCHMARK(BM_FilterBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tola
