/**
 * @brief A message encoded as it travels between host and adapter, for tests and benchmarks
 * that write or expect whole frames. Header-only.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "wire/EncodeFrame.h"

namespace tola::test {

/// The encoded frame of one message (its type byte and data).
inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(MaxEncodedSize(static_cast<int>(payload.size())));
  int length = 0;
  EncodeFrame(payload.data(), static_cast<int>(payload.size()), frame.data(),
              static_cast<int>(frame.size()), length);
  frame.resize(length);
  return frame;
}

}  // namespace tola::test
