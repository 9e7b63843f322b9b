// The request server under load, against the simulated adapter behind the in-process link.
//
// BM_Fanout/<rate>: sixteen client slots, each with a pass-all J1939 filter and a reader thread
// that sleeps on its event with a ticket and empties its reply ring, as a client's receive thread
// does. The adapter generates <rate> J1939 frames per second for kRunSeconds; every frame carries
// its sequence number, so each reader counts what it missed. Reported: deliveries per second over
// all slots, the frames generated, the frames the adapter manager handed to the server, the most
// any one slot lost of the generated frames (`max_lost_per_slot`, end to end) and of the frames
// handed to the server (`max_server_lost_per_slot`, the request server's own share), and
// `delivered_ratio` (deliveries over 16 x frames generated: 1 means nothing lost).
//
// BM_FirstLoss: raises the rate by a quarter per step from 17,000 frames/s until a slot loses a
// frame the server was handed, and reports, end to end and for the server alone, the last rate
// without loss and the first rate with loss.
//
// BM_RequestToReply: latency from one slot's request (a J1939 frame put into its request ring and
// the server event pulsed) to the copy the pump puts into another slot's reply ring, as that
// slot's reader sees it. Baseline, in the same run: a client thread writes the same bytes into a
// Unix-domain socket pair, a relay thread reads them and writes them into a second pair, and the
// receiving thread reads them there (two hops, as client -> server -> client). Reported in
// microseconds: p50 and p99 of both, and the server's over the relay's (`vs_relay_p50`,
// `vs_relay_p99`; below 1 means the server's copy is faster).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Tick.h"
#include "server/Serverobj.h"
#include "sim/SimConduit.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunSeconds = 2s;
constexpr auto kSettle = 300ms;
constexpr int kLatencySamples = 20'000;
constexpr int kWarmUp = 1'000;

TMessageRecord Record(uint8_t type, std::initializer_list<uint8_t> data) {
  TMessageRecord record{};
  record.Type = type;
  record.Length = static_cast<uint16_t>(data.size());
  std::copy(data.begin(), data.end(), record.Data);
  return record;
}

// The server with the simulated adapter behind link entry 1, on the real clock.
struct Rig {
  Rig() : adapter(std::make_shared<sim::SimAdapter>()) {
    test::UseFreshObjectPrefix();  // runs never see each other's leftovers
    TLinkTable table;
    table[1].Create = [this]() -> std::unique_ptr<TConduit> {
      auto link = std::make_unique<sim::SimConduit>(adapter);
      conduit.store(link.get());
      return link;
    };
    server = std::make_unique<TTolaServer>(std::move(table));
  }
  ~Rig() {
    adapter->StopTraffic();
    server.reset();
  }
  std::shared_ptr<sim::SimAdapter> adapter;
  std::atomic<sim::SimConduit*> conduit{nullptr};
  std::unique_ptr<TTolaServer> server;
};

// One client slot with a reader thread that counts the generator's frames by sequence number.
class Reader {
 public:
  Reader() : queue_(TZelQueue::sdClient) {}
  ~Reader() { Stop(); }

  TZelQueue& Queue() { return queue_; }
  TClientSlot& Slot() { return *queue_.GetSlot(queue_.SlotIndex()); }

  void Request(const TMessageRecord& record) {
    queue_.Put(&Slot().RequestRing, &record);
    queue_.SignalServer();
  }

  void Start(std::function<void(const TMessageRecord&)> onRecord) {
    onRecord_ = std::move(onRecord);
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    TMessageRecord record;
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint32_t ticket = queue_.DataTicket();
      // As the client library reads: whole batches, until the ring stays empty.
      while (queue_.Drain(&Slot().ReplyRing, record, onRecord_) > 0) {
      }
      queue_.WaitForData(ticket, 10);
    }
  }

  TZelQueue queue_;
  std::function<void(const TMessageRecord&)> onRecord_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FanoutResult {
  uint32_t generated = 0;  // frames the adapter sent
  uint32_t handedOn = 0;   // frames the manager handed to the server
  uint64_t delivered = 0;
  uint32_t maxLost = 0;        // of the generated frames, by the slot that missed most
  uint32_t maxServerLost = 0;  // of the frames handed to the server, by that slot
  double seconds = 0;
};

// Generated frames: 30 | 01 F9 00 FF 18 | s0 s1 s2 s3 FF FF FF FF.
FanoutResult RunFanout(int rate) {
  Rig rig;
  std::vector<std::unique_ptr<Reader>> readers;
  std::array<std::atomic<uint32_t>, kSlotCount> received{};
  for (int n = 0; n < kSlotCount; ++n) {
    readers.push_back(std::make_unique<Reader>());
    readers.back()->Request(Record(mtJ1939Filter, {0x09}));  // pass all on channel 1
  }
  test::WaitUntil([&] { return rig.server->LinkState() == lsConnected; });
  for (int n = 0; n < kSlotCount; ++n) {
    readers[n]->Start([&received, n](const TMessageRecord& record) {
      if (record.Type == mtJ1939 && record.Length == 13 && record.Data[1] == 0xF9) {
        received[n].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(kSettle);  // filter replies, pushes, the first keep-alives

  const auto start = Clock::now();
  rig.adapter->StartTraffic(rate, 1);
  std::this_thread::sleep_for(kRunSeconds);
  rig.adapter->StopTraffic();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  FanoutResult result;
  result.generated = rig.adapter->GeneratedFrames();
  result.seconds = seconds;
  // Whatever is still on its way arrives, or never will.
  uint64_t last = ~0ull;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    uint64_t total = 0;
    for (auto& count : received) total += count.load();
    if (total == last) break;
    last = total;
  }
  result.handedOn = rig.server->CanJ1939RxCount();
  for (auto& reader : readers) reader->Stop();
  for (auto& count : received) {
    result.delivered += count.load();
    result.maxLost = std::max(result.maxLost, result.generated - count.load());
    result.maxServerLost = std::max(result.maxServerLost, result.handedOn - count.load());
  }
  return result;
}

void BM_Fanout(benchmark::State& state) {
  FanoutResult result;
  for (auto _ : state) result = RunFanout(static_cast<int>(state.range(0)));
  state.counters["deliveries_per_s"] = static_cast<double>(result.delivered) / result.seconds;
  state.counters["generated"] = result.generated;
  state.counters["handed_on"] = result.handedOn;
  state.counters["max_lost_per_slot"] = result.maxLost;
  state.counters["max_server_lost_per_slot"] = result.maxServerLost;
  state.counters["delivered_ratio"] =
      result.generated == 0 ? 0.0
                            : static_cast<double>(result.delivered) / (16.0 * result.generated);
}
BENCHMARK(BM_Fanout)
    ->Arg(17'000)
    ->Arg(25'000)
    ->Arg(35'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FirstLoss(benchmark::State& state) {
  int lossless = 0, firstLoss = 0, serverLossless = 0, firstServerLoss = 0;
  for (auto _ : state) {
    for (int rate = 17'000; rate <= 400'000 && firstServerLoss == 0; rate += rate / 4) {
      const FanoutResult result = RunFanout(rate);
      if (result.maxLost > 0 && firstLoss == 0) firstLoss = rate;
      if (firstLoss == 0) lossless = rate;
      if (result.maxServerLost > 0) firstServerLoss = rate;
      if (firstServerLoss == 0) serverLossless = rate;
    }
  }
  state.counters["last_rate_without_loss"] = lossless;
  state.counters["first_rate_with_loss"] = firstLoss;
  state.counters["server_last_rate_without_loss"] = serverLossless;
  state.counters["server_first_rate_with_loss"] = firstServerLoss;
}
BENCHMARK(BM_FirstLoss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles Summarise(std::vector<int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))] / 1e3; };
  return {at(0.50), at(0.99)};
}

// One J1939 frame per sample, carrying its send time; the sender waits for each copy to arrive.
std::vector<int64_t> ServerLatency() {
  Rig rig;
  Reader sender, receiver;
  receiver.Request(Record(mtJ1939Filter, {0x09}));
  test::WaitUntil([&] { return rig.server->LinkState() == lsConnected; });
  // Copies between clients need the channel up in the adapter's status (the first keep-alive).
  TSharedHeader& header = sender.Queue().Header();
  test::WaitUntil([&] { return LoadShared(header.StatusBytes[0]) != 0; }, 2s);

  std::atomic<int64_t> arrived{0};
  receiver.Start([&](const TMessageRecord& record) {
    if (record.Type != mtJ1939 || record.Length != 13) return;
    int64_t sent;
    std::memcpy(&sent, record.Data + 5, sizeof sent);
    arrived.store(MonotonicNs() - sent, std::memory_order_release);
  });
  std::vector<int64_t> samples;
  samples.reserve(kLatencySamples);
  for (int i = 0; i < kWarmUp + kLatencySamples; ++i) {
    TMessageRecord frame = Record(mtJ1939, {0x01, 0x80, 0x00, 0xFF, 0x18, 0, 0, 0, 0, 0, 0, 0, 0});
    const int64_t sent = MonotonicNs();
    std::memcpy(frame.Data + 5, &sent, sizeof sent);
    arrived.store(0);
    sender.Request(frame);
    while (arrived.load(std::memory_order_acquire) == 0) {
    }
    if (i >= kWarmUp) samples.push_back(arrived.load());
  }
  return samples;
}

// client -> relay -> client over two Unix-domain socket pairs, blocking reads throughout.
std::vector<int64_t> RelayLatency() {
  int toRelay[2], toReceiver[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, toRelay);
  socketpair(AF_UNIX, SOCK_STREAM, 0, toReceiver);
  constexpr size_t kSize = 16;  // type, length and the 13 data bytes, rounded
  auto readAll = [](int fd, uint8_t* buffer) {
    size_t done = 0;
    while (done < kSize) {
      const ssize_t n = read(fd, buffer + done, kSize - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::thread relay([&] {
    uint8_t buffer[kSize];
    while (readAll(toRelay[1], buffer)) {
      if (write(toReceiver[0], buffer, kSize) != static_cast<ssize_t>(kSize)) break;
    }
    shutdown(toReceiver[0], SHUT_WR);
  });
  std::atomic<int64_t> arrived{0};
  std::thread receiver([&] {
    uint8_t buffer[kSize];
    while (readAll(toReceiver[1], buffer)) {
      int64_t sent;
      std::memcpy(&sent, buffer + 8, sizeof sent);
      arrived.store(MonotonicNs() - sent, std::memory_order_release);
    }
  });
  std::vector<int64_t> samples;
  samples.reserve(kLatencySamples);
  for (int i = 0; i < kWarmUp + kLatencySamples; ++i) {
    uint8_t buffer[kSize] = {mtJ1939, 13};
    const int64_t sent = MonotonicNs();
    std::memcpy(buffer + 8, &sent, sizeof sent);
    arrived.store(0);
    if (write(toRelay[0], buffer, kSize) != static_cast<ssize_t>(kSize)) break;
    while (arrived.load(std::memory_order_acquire) == 0) {
    }
    if (i >= kWarmUp) samples.push_back(arrived.load());
  }
  shutdown(toRelay[0], SHUT_WR);
  relay.join();
  receiver.join();
  for (int fd : {toRelay[0], toRelay[1], toReceiver[0], toReceiver[1]}) close(fd);
  return samples;
}

void BM_RequestToReply(benchmark::State& state) {
  Percentiles server, relay;
  for (auto _ : state) {
    server = Summarise(ServerLatency());
    relay = Summarise(RelayLatency());
  }
  state.counters["server_p50_us"] = server.p50;
  state.counters["server_p99_us"] = server.p99;
  state.counters["relay_p50_us"] = relay.p50;
  state.counters["relay_p99_us"] = relay.p99;
  state.counters["vs_relay_p50"] = server.p50 / relay.p50;
  state.counters["vs_relay_p99"] = server.p99 / relay.p99;
}
BENCHMARK(BM_RequestToReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tola
