/**
 * @brief Receive side of the adapter frame codec.
 *
 * A frame on the wire is 7E A5, the payload (type byte and data) with every 7E doubled, a checksum
 * (two's complement of the 8-bit sum of the payload, doubled when it is 7E), then 7E A6:
 *
 *   payload 04      -> 7E A5 04 FC 7E A6
 *   payload 20 7E   -> 7E A5 20 7E 7E 62 7E A6
 *   payload 02 80   -> 7E A5 02 80 7E 7E 7E A6   (checksum 7E, doubled)
 *
 * Bad frames (checksum, a lone 7E followed by anything but 7E or A6, no type byte) are reported
 * through OnError(3); frames longer than the buffer are dropped silently; bytes between frames are
 * ignored.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tola {

/// A good frame's payload: type byte first. Valid until nine further frames are delivered.
using TFrameEvent = std::function<void(const uint8_t* payload, int length)>;
/// A bad frame; the only code is kFrameError.
using TFrameErrorEvent = std::function<void(int code)>;

class TFrameDecoder {
 public:
  static constexpr int kFrameError = 3;
  static constexpr int kBufferCount = 10;
  /// The server's buffers: a message of at most the type byte and 2045 data bytes.
  static constexpr int kServerBufferSize = 2048;
  /// The firmware tool's buffers.
  static constexpr int kToolBufferSize = 128;

  explicit TFrameDecoder(int bufferSize = kServerBufferSize);

  /// Set both before the first Feed; an unset closure is not called.
  TFrameEvent OnFrame;
  TFrameErrorEvent OnError;

  /// Forgets any partial frame.
  void Reset();
  /// Decodes Count bytes in order; OnFrame and OnError run inside this call.
  void Feed(const uint8_t* data, int count);
  /// One step of the state machine.
  void DecodeByte(uint8_t byte);

 private:
  enum State : uint8_t { stHunting, stSeenMark, stInFrame, stSeenMarkInFrame };

  void Store(uint8_t byte);
  void CompleteFrame();
  void Fail();

  const int bufferSize_;
  std::vector<uint8_t> storage_;  // kBufferCount buffers of bufferSize_ bytes
  int current_ = 0;               // buffer in use
  State state_ = stHunting;
  int16_t index_ = 0;  // bytes stored plus one
  uint8_t sum_ = 0;
};

}  // namespace tola
