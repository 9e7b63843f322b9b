// Costs of the client library's protocol work, each against a baseline measured in the same run.
//
// BM_ReplyToMessage: one 13-byte J1939 reply record turned into the application's message;
//   baseline: copying the same 13 bytes (`vs_copy` is the ratio, 1 = no more than a copy).
// BM_TransportRoundTrip: a 1785-byte message through the transport sender and receiver, frame by
//   frame (RTS/CTS, 255 packets, windows of 100), as the two ends of a directed transfer see it;
//   baseline: copying 1785 bytes in 7-byte steps, the packets' own payload work (`vs_copy`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "client/ApiMessage.h"
#include "client/Handshake.h"
#include "client/TransportReceiver.h"
#include "client/TransportSender.h"

namespace tola {
namespace {

class FixedTicks : public TTickSource {
 public:
  uint32_t Now() const override { return 1000; }
};

template <class Fn>
double NsPerCall(Fn fn, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

void BM_ReplyToMessage(benchmark::State& state) {
  TMessageRecord record{};
  record.Type = 0x30;
  record.Length = 13;
  const uint8_t data[13] = {1, 0x80, 0xF1, 0xFE, 0x18, 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(record.Data, data, sizeof data);
  uint8_t message[kMaxApiMessage];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReplyToApiMessage(record, message));
    benchmark::ClobberMemory();
  }
  const double measured = NsPerCall(
      [&] {
        benchmark::DoNotOptimize(ReplyToApiMessage(record, message));
        benchmark::ClobberMemory();
      },
      1'000'000);
  const double baseline = NsPerCall(
      [&] {
        std::memcpy(message, record.Data, 13);
        benchmark::ClobberMemory();
      },
      1'000'000);
  state.counters["vs_copy"] = measured / baseline;
}
BENCHMARK(BM_ReplyToMessage);

// One whole directed transfer between a sender and a receiver wired back to back.
void Transfer(const std::vector<uint8_t>& message, const TTickSource& ticks) {
  TAddressClaim claims[2] = {{0x21, {}}, {0xFE, {}}};
  THandshakeList handshakes;
  std::vector<TNetworkFrame> toReceiver, toSender;
  bool delivered = false;
  TTransportReceiver receiver(
      claims,
      [&](const TNetworkFrame& frame) {
        toSender.push_back(frame);
        return true;
      },
      [&](const uint8_t*, int) { delivered = true; }, ticks);
  TTransportSender sender(
      message.data(), static_cast<int>(message.size()),
      [&](const TNetworkFrame& frame) {
        toReceiver.push_back(frame);
        return true;
      },
      handshakes, ticks);
  while (!delivered) {
    sender.Step();
    for (const auto& frame : toReceiver) {
      if (frame[3] == kPfTransportData) {
        receiver.OnDataTransfer(frame);
      } else {
        receiver.OnConnectionManagement(frame);
      }
    }
    toReceiver.clear();
    for (const auto& frame : toSender) handshakes.Update(frame);
    toSender.clear();
  }
}

void BM_TransportRoundTrip(benchmark::State& state) {
  FixedTicks ticks;
  std::vector<uint8_t> message = {2, 0x00, 0xEF, 0x00, 6, 0x80, 0x21};
  message.resize(7 + kMaxTransportSize, 0x5A);
  for (auto _ : state) Transfer(message, ticks);
  state.SetBytesProcessed(state.iterations() * kMaxTransportSize);
  const double measured = NsPerCall([&] { Transfer(message, ticks); }, 2'000);
  std::vector<uint8_t> copy(kMaxTransportSize);
  const double baseline = NsPerCall(
      [&] {
        for (int at = 0; at < kMaxTransportSize; at += 7) {
          std::memcpy(copy.data() + at, message.data() + 7 + at, 7);
        }
        benchmark::ClobberMemory();
      },
      200'000);
  state.counters["vs_copy"] = measured / baseline;
}
BENCHMARK(BM_TransportRoundTrip);

}  // namespace
}  // namespace tola
