/**
 * @brief Receive side of the adapter frame codec.
 *
 * A frame on the wire is 7E A5, the payload (type byte and data) with every 7E doubled, a checksum
 * (two's complement of the 8-bit sum of the payload, doubled when it is 7E), then 7E A6. A5 and A6
 * are ordinary bytes inside a frame; only 7E is escaped.
 *
 *   payload 04        -> 7E A5 04 FC 7E A6
 *   payload 10 01     -> 7E A5 10 01 EF 7E A6
 *   payload 20 7E     -> 7E A5 20 7E 7E 62 7E A6
 *   payload 02 80     -> 7E A5 02 80 7E 7E 7E A6   (checksum 7E, doubled)
 *
 * What the decoder makes of some inputs:
 *
 *   00 7E 7E 7E A5 04 FC 7E A6   -> OnFrame(04); bytes and extra 7E before A5 are ignored
 *   7E A5 04 FD 7E A6            -> OnError(3); checksum does not sum to 0
 *   7E A5 04 7E 00 ...           -> OnError(3); lone 7E inside a frame, then hunts for 7E
 *   7E A5 04 7E A5 06 FA 7E A6   -> OnError(3), OnFrame(06); a broken frame does not cost the
 *                                   frame that starts right after it
 *   7E A5 7E A6, 7E A5 00 7E A6  -> OnError(3); no type byte, so no message
 *   a frame storing bufferSize bytes or more (payload plus checksum) -> dropped, no call at all
 *
 * Feed does not allocate; OnFrame gets a pointer into one of ten buffers used in turn, so a
 * payload stays valid until nine further frames have been delivered.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tola {

/// A good frame's payload: type byte first, length at least 1. Valid until nine further frames
/// are delivered.
using TFrameEvent = std::function<void(const uint8_t* payload, int length)>;
/// A bad frame; the only code is kFrameError.
using TFrameErrorEvent = std::function<void(int code)>;

class TFrameDecoder {
 public:
  static constexpr int kFrameError = 3;
  static constexpr int kBufferCount = 10;
  /// The server's buffers: a message of at most the type byte and 2045 data bytes.
  static constexpr int kServerBufferSize = 2048;
  /// The firmware tool's buffers: a message of at most 126 bytes.
  static constexpr int kToolBufferSize = 128;

  /// @param[in] bufferSize bytes per buffer; a frame may store bufferSize - 1 bytes (payload and
  /// checksum). Clamped to 3..32767, the range the 16-bit index can count.
  explicit TFrameDecoder(int bufferSize = kServerBufferSize);

  /// Set both before the first Feed; an unset closure is not called.
  TFrameEvent OnFrame;
  TFrameErrorEvent OnError;

  /// Forgets any partial frame.
  void Reset();
  /// Decodes Count bytes in order; OnFrame and OnError run inside this call. A null pointer or a
  /// count of 0 or less does nothing.
  void Feed(const uint8_t* data, int count);
  /// One step of the state machine; Feed gives the same result, only faster.
  void DecodeByte(uint8_t byte);

 private:
  enum State : uint8_t { stHunting, stSeenMark, stInFrame, stSeenMarkInFrame };

  uint8_t* CurrentBuffer() { return buffers_[current_].data(); }
  void StartFrame();
  void Store(uint8_t byte);
  const uint8_t* StoreRun(const uint8_t* data, const uint8_t* end);
  void CompleteFrame();
  void Fail();
  void ReportError();

  const int bufferSize_;
  // Stored byte n (from 1) sits at [n - 1]: bufferSize_ - 1 bytes each, allocated apart so that
  // AddressSanitizer sees any write past one of them.
  std::array<std::vector<uint8_t>, kBufferCount> buffers_;
  int current_ = 0;  // buffer in use
  State state_ = stHunting;
  int16_t index_ = 0;  // bytes stored plus one
  uint8_t sum_ = 0;    // 8-bit sum of the stored bytes, checksum included
};

}  // namespace tola
