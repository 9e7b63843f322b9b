/**
 * @file FailureRun.h
 * @brief A run of link transfers that moved nothing, and how long it has lasted: a link whose
 * reads or writes move nothing for a bounded time is a fault, however each single transfer ends.
 *
 *   Failed(t=100) -> 0, Failed(t=900) -> 800, End(), Failed(t=950) -> 0
 */
#pragma once

#include <cstdint>

#include "platform/Tick.h"

namespace tola {

/// Not thread-safe: its owner reads and writes it under one lock, or on one thread.
class TFailureRun {
 public:
  /**
   * Notes a transfer that moved nothing; the run begins with the first of them.
   * @param[in] began the tick at which that transfer began
   * @returns the milliseconds the run has lasted
   */
  uint32_t Failed(uint32_t began = GetTickCount()) {
    if (!failing_) {
      failing_ = true;
      since_ = began;
    }
    return TicksSince(since_);
  }
  /// Something moved (or a new device came): the run is over.
  void End() { failing_ = false; }
  /// The milliseconds the run has lasted; 0 while none runs.
  uint32_t Lasted() const { return failing_ ? TicksSince(since_) : 0; }

 private:
  bool failing_ = false;
  uint32_t since_ = 0;
};

}  // namespace tola
