/**
 * @brief A client connection's side of the real shared area, as a client process drives its
 * slot: raw records in the request ring, a pulse of the server event, replies read from the reply
 * ring; and the records and filter entries it sends. No test framework in it, so benchmarks use it
 * too.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "wire/Zelipc.h"

namespace tola::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

/// Bound on waits for what happens at once; never a measure of speed. Generous: a loaded machine
/// (the suites in parallel, the sanitizers) may hold a thread off for seconds.
inline constexpr std::chrono::milliseconds kWait = 30s;

/// One message record as a client reads it.
struct Record {
  uint8_t type = 0;
  Bytes data;
  bool operator==(const Record&) const = default;
};

inline void PrintTo(const Record& record, std::ostream* out) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", record.type);
  *out << text << ":";
  for (uint8_t byte : record.data) {
    std::snprintf(text, sizeof text, " %02X", byte);
    *out << text;
  }
}

inline TMessageRecord MakeRecord(uint8_t type, const Bytes& data) {
  TMessageRecord record{};
  record.Type = type;
  record.Length = static_cast<uint16_t>(data.size());
  std::copy(data.begin(), data.end(), record.Data);
  return record;
}

/// A filter entry as commands carry it: mask, then value, least significant byte first.
inline Bytes FilterCommand(uint8_t flags, uint32_t mask, uint32_t value) {
  Bytes data = {flags};
  for (uint32_t word : {mask, value}) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return data;
}

/// A J1939 pass entry for one PDU format, with the command's `flags` (its channel among them).
inline Bytes PassFormat(uint8_t flags, uint8_t format) {
  return FilterCommand(flags, 0x00FF0000, uint32_t{format} << 16);
}

/// A client connection's side of the channel.
class TestClient {
 public:
  TestClient() : queue_(std::make_unique<TZelQueue>(TZelQueue::sdClient)) {}

  int Slot() const { return queue_->SlotIndex(); }
  TClientSlot& Shared() const { return *queue_->GetSlot(Slot()); }
  TZelQueue& Queue() { return *queue_; }
  /// Gives the slot back, as a disconnect does.
  void Disconnect() { queue_.reset(); }

  /// Puts one request and wakes the server; false when the request ring refused it.
  bool Send(uint8_t type, const Bytes& data = {}) {
    const TMessageRecord record = MakeRecord(type, data);
    const bool put = queue_->Put(&Shared().RequestRing, &record);
    queue_->SignalServer();
    return put;
  }

  /// Requests still waiting in the request ring.
  int Pending() { return queue_->Count(&Shared().RequestRing); }

  /// The oldest reply, waiting for one at most `timeout`.
  std::optional<Record> Next(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const uint32_t ticket = queue_->DataTicket();
      if (queue_->Peek(&Shared().ReplyRing, &buffer_)) {
        queue_->Remove(&Shared().ReplyRing);
        return Record{buffer_.Type, Bytes(buffer_.Data, buffer_.Data + buffer_.Length)};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      queue_->WaitForData(ticket, static_cast<uint32_t>(left.count()) + 1);
    }
  }

  /// Every reply there is now.
  std::vector<Record> Take() {
    std::vector<Record> records;
    while (std::optional<Record> record = Next(0ms)) records.push_back(*record);
    return records;
  }

 private:
  std::unique_ptr<TZelQueue> queue_;
  TMessageRecord buffer_{};
};

}  // namespace tola::test
