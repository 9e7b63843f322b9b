/**
 * @brief Send side of the adapter frame codec (see FrameDecoder.h for the frame format).
 *
 *   payload 04          -> 7E A5 04 FC 7E A6
 *   payload 01 03 01    -> 7E A5 01 03 01 FB 7E A6
 *   payload 20 7E       -> 7E A5 20 7E 7E 62 7E A6      (7E doubled)
 *   payload 30 A5 A6    -> 7E A5 30 A5 A6 85 7E A6      (A5 and A6 left as they are)
 *   payload 02 80       -> 7E A5 02 80 7E 7E 7E A6      (checksum 7E, doubled)
 *
 * Keeps no state; reentrant as long as every caller has its own output buffer.
 */
#pragma once

#include <cstdint>

namespace tola {

/// Bytes a payload of `length` bytes can take on the wire at most.
constexpr int MaxEncodedSize(int length) {
  return 2 * length + 6;
}

/**
 * Writes the frame of `length` payload bytes to `out`.
 * @param[in] payload    the type byte and data
 * @param[in] length     payload bytes
 * @param[out] out       receives the frame
 * @param[in] capacity   bytes `out` holds; MaxEncodedSize(length) always suffices, the exact size
 *                       (length + 5, plus one for each 7E among the payload and the checksum) is
 *                       enough
 * @param[out] outLength the frame's length, 0 on failure
 * @returns false, writing nothing, when a pointer is null, the length is negative or the frame
 * would not fit in `capacity` bytes.
 */
bool EncodeFrame(const uint8_t* payload, int length, uint8_t* out, int capacity, int& outLength);

}  // namespace tola
