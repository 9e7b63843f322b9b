/**
 * @brief Send side of the adapter frame codec (see FrameDecoder.h for the frame format).
 */
#pragma once

#include <cstdint>

namespace tola {

/// Bytes a payload of `length` bytes can take on the wire at most.
constexpr int MaxEncodedSize(int length) { return 2 * length + 6; }

/**
 * Writes the frame of `length` payload bytes to `out`.
 * @param[in] payload   the type byte and data
 * @param[out] out      receives the frame; must hold `capacity` bytes
 * @param[out] outLength the frame's length, 0 on failure
 * @returns false, writing nothing, when a pointer is null, the length is negative or the frame
 * would not fit in `capacity` bytes.
 */
bool EncodeFrame(const uint8_t* payload, int length, uint8_t* out, int capacity, int& outLength);

}  // namespace tola
