/**
 * @file LineTime.h
 * @brief How long queued traffic takes to leave on the adapter's serial line: both libraries bound
 * their waits at disconnect by it, so what they accepted is carried and a disconnect never hangs.
 */
#pragma once

#include <cstdint>

namespace tola {

/// Bytes a second of the adapter's serial line at 115200 bit/s (ten bits a byte): what the server
/// passes on at most, and so what a connection's queue drains at.
inline constexpr int64_t kLineBytesPerSecond = 11520;
/// Added to a line time: pump turns, a loaded machine.
inline constexpr int64_t kLineMarginMs = 1000;

/// The milliseconds the line needs for `bytes`, plus the margin.
constexpr int64_t LineTimeMs(int64_t bytes) {
  return bytes * 1000 / kLineBytesPerSecond + kLineMarginMs;
}

}  // namespace tola
