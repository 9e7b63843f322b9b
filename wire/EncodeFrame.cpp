/*
 * Builds one adapter frame in the caller's buffer in two passes: one sums the payload and counts
 * its 7E bytes to size the frame, the other copies runs between 7E bytes, doubling each, then
 * appends the checksum and end mark.
 */
#include "wire/EncodeFrame.h"

#include <cstddef>
#include <cstring>

namespace tola {

namespace {

constexpr uint8_t kMark = 0x7E;
constexpr uint8_t kStart = 0xA5;
constexpr uint8_t kEnd = 0xA6;

// Start, checksum and end.
constexpr int64_t kFrameOverhead = 5;

}  // namespace

bool EncodeFrame(const uint8_t* payload, int length, uint8_t* out, int capacity, int& outLength) {
  outLength = 0;
  if (payload == nullptr || out == nullptr || length < 0) return false;

  // One pass for the checksum and the exact size, so a frame that does not fit writes nothing.
  unsigned sum = 0;
  int marks = 0;
  for (int i = 0; i < length; ++i) {
    sum += payload[i];
    marks += payload[i] == kMark ? 1 : 0;
  }
  // Unsigned negation then truncation gives the 8-bit two's complement: payload 02 80 sums to
  // 0x82, giving 7E, which is doubled below.
  const auto checksum = static_cast<uint8_t>(-sum);
  // Computed in 64 bits so a length near INT_MAX cannot overflow before the capacity check.
  const int64_t size = int64_t{length} + kFrameOverhead + marks + (checksum == kMark ? 1 : 0);
  if (size > capacity) return false;

  uint8_t* o = out;
  *o++ = kMark;
  *o++ = kStart;
  const uint8_t* p = payload;
  const uint8_t* const end = payload + length;
  while (marks > 0) {
    const auto* mark =
        static_cast<const uint8_t*>(std::memchr(p, kMark, static_cast<size_t>(end - p)));
    // memchr always finds a mark here because `marks` counted them; n includes that 7E, and its
    // second copy follows.
    const auto n = static_cast<size_t>(mark - p) + 1;
    std::memcpy(o, p, n);
    o += n;
    *o++ = kMark;
    p = mark + 1;
    --marks;
  }
  std::memcpy(o, p, static_cast<size_t>(end - p));
  o += end - p;
  *o++ = checksum;
  if (checksum == kMark) *o++ = kMark;
  *o++ = kMark;
  *o++ = kEnd;
  outLength = static_cast<int>(o - out);
  return true;
}

}  // namespace tola
