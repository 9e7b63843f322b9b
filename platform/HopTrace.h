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
#include <atomic>
#include <memory>

#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "platform/Tick.h"
#endif

namespace tola {

/// The points a message passes. From one client to another: requested, pump wake, copied,
/// reader wake, queued. Through the adapter and back: requested, pump wake, then the link's
/// transmit and receive, the manager's wake and the adapter copy.
enum class THop : uint8_t {
  hpRequested,      // the request is in the server's request ring, not yet signalled
  hpPumpWake,       // the request server's wake thread returned from its wait
  hpCopied,         // a client's frame is in the receiving client's reply ring
  hpReaderWake,     // the receiving client took to its reply ring (its receive thread or reader)
  hpQueued,         // the message is in the receiving application's queue
  hpLinkWritten,    // the transmit thread's write to the link returned
  hpLinkReceived,   // a frame from the adapter is decoded and waits for the manager
  hpManagerWake,    // the adapter manager returned from its wait
  hpAdapterCopied,  // a frame from the adapter is in a client's reply ring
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
  HopStamps().At[static_cast<int>(hop)].store(MonotonicNs(), std::memory_order_relaxed);
}
#else
inline void MarkHop(THop) {}
#endif

}  // namespace tola
