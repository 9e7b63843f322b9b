/**
 * @brief The J1939 NAME as the bus arbitrates on it, shared by the server and the client library.
 *
 * A NAME travels as the eight payload bytes of Address Claimed, least significant byte first, and
 * two claims of one address are settled by the NAME's 64-bit value: the lower wins.
 *   bytes 10 00 00 00 00 00 00 80  ->  0x8000000000000010
 */
#pragma once

#include <cstdint>

namespace tola {

/// The NAME's arbitration value: byte 0 least significant.
inline uint64_t J1939NameValue(const uint8_t* name) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | name[i];
  return value;
}

}  // namespace tola
