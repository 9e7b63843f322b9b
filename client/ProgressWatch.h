/**
 * @file ProgressWatch.h
 * @brief The rule both libraries' disconnects wait by: what a connection accepted is carried, so
 * the wait goes on for as long as the server keeps reading the connection's requests, however
 * many other connections share the line, and ends once the server has read nothing of it for
 * kServerStallLimitMs (or at once when no server runs, which the caller tells).
 *
 *   position 100 at t=0, 160 at t=900, 160 until t=2900  ->  moving until t=2900, stalled then
 */
#pragma once

#include <cstdint>

namespace tola {

/// How long a disconnect goes on while the server reads nothing of its connection. Ample at any
/// sharing: the server reads one request of each connection in use a turn, many turns a second.
inline constexpr uint32_t kServerStallLimitMs = 2000;

/// Tells a wait that follows progress when to give up. Not thread-safe: one waiter owns it.
class TProgressWatch {
 public:
  /// Starts watching at `now` (milliseconds of a tick that wraps) from `position`.
  TProgressWatch(uint64_t position, uint32_t now, uint32_t limitMs = kServerStallLimitMs)
      : position_(position), movedAt_(now), limitMs_(limitMs) {}

  /**
   * Notes where the watched work stands; any change of `position` counts as progress.
   * @returns false once `position` has stood still for the limit.
   */
  bool Moving(uint64_t position, uint32_t now) {
    if (position != position_) {
      position_ = position;
      movedAt_ = now;
    }
    return now - movedAt_ < limitMs_;
  }

 private:
  uint64_t position_;
  uint32_t movedAt_;
  uint32_t limitMs_;
};

}  // namespace tola
