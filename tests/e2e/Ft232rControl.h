/**
 * @brief The control block of the simulated FT232R that the preload library
 * (Ft232rPreload.cpp) carries into a server process: a file both processes map shared, named by
 * TOLA_TEST_FT232R_CONTROL. The test asks for halts and writes that time out through it and reads
 * back what the converter saw.
 */
#pragma once

#include <atomic>
#include <cstdint>

namespace tola::test {

struct TFt232rControl {
  /// Raised by the test once InHalt, OutHalt (FakeFt232r's THalt values) and OutTimesOut hold a
  /// new request.
  std::atomic<uint32_t> Request{0};
  std::atomic<int32_t> InHalt{0};
  std::atomic<int32_t> OutHalt{0};
  /// Non-zero: bulk OUT transfers take nothing and time out.
  std::atomic<int32_t> OutTimesOut{0};
  /// The last request the converter took.
  std::atomic<uint32_t> Applied{0};
  // The converter's counts (FakeFt232r's TCounts), kept up to date every few milliseconds.
  std::atomic<uint64_t> InTransfers{0};
  std::atomic<uint64_t> OutTransfers{0};
  std::atomic<uint64_t> InStalls{0};
  std::atomic<uint64_t> OutStalls{0};
  std::atomic<uint64_t> Clears{0};
  std::atomic<uint64_t> FromHost{0};
  std::atomic<uint64_t> ToHost{0};
  std::atomic<uint64_t> Opens{0};
  std::atomic<uint64_t> OutTimeouts{0};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

}  // namespace tola::test
