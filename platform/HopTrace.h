/**
 * @brief Time stamps of one message's hops between processes, for the latency benchmark only.
 *
 * Built in only when TOLA_HOP_TRACE is defined (a separate benchmark build); otherwise MarkHop is
 * an empty inline function and costs nothing. With it, each mark writes CLOCK_MONOTONIC into a
 * small shared object of the run's own object prefix, which the benchmark reads after each sample
 * (one message in flight at a time, so the last stamp of each hop is that message's).
 */
#pragma once

#include <cstdint>

#ifdef TOLA_HOP_TRACE
#include <time.h>

#include <atomic>
#include <memory>

#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#endif

namespace tola {

/// The points a request from one client to another passes, in order.
enum class THop : uint8_t {
  hpRequested,   // the request is in the server's request ring, not yet signalled
  hpPumpWake,    // the request server's wake thread returned from its wait
  hpCopied,      // the copy is in the receiving client's reply ring
  hpReaderWake,  // the receiving client's receive thread returned from its wait, signalled
  hpQueued,      // the message is in the receiving application's queue
  hpCount
};

struct THopStamps {
  std::atomic<int64_t> At[static_cast<int>(THop::hpCount)];
};

constexpr const char* kHopTraceName = "Global\\TOLA_Hops";

#ifdef TOLA_HOP_TRACE
inline THopStamps& HopStamps() {
  // Opened once per process; the benchmark keeps one mapping for the run, so the object lasts.
  static const auto memory = std::make_unique<SharedMemory>(
      SharedMemory::OpenOrCreate(PosixObjectName(kHopTraceName), sizeof(THopStamps)));
  return *static_cast<THopStamps*>(memory->Data());
}

inline void MarkHop(THop hop) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  HopStamps().At[static_cast<int>(hop)].store(
      static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec, std::memory_order_relaxed);
}
#else
inline void MarkHop(THop) {}
#endif

}  // namespace tola
