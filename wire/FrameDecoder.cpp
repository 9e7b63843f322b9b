#include "wire/FrameDecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tola {

namespace {

constexpr uint8_t kMark = 0x7E;
constexpr uint8_t kStart = 0xA5;
constexpr uint8_t kEnd = 0xA6;

// A message needs its type byte and the checksum; the index is a signed 16-bit count.
constexpr int kMinBufferSize = 3;
constexpr int kMaxBufferSize = INT16_MAX;

}  // namespace

TFrameDecoder::TFrameDecoder(int bufferSize)
    : bufferSize_(std::clamp(bufferSize, kMinBufferSize, kMaxBufferSize)) {
  for (auto& buffer : buffers_) buffer.resize(static_cast<size_t>(bufferSize_ - 1));
}

void TFrameDecoder::Reset() {
  state_ = stHunting;
  index_ = 0;
  sum_ = 0;
}

void TFrameDecoder::Feed(const uint8_t* data, int count) {
  if (data == nullptr || count <= 0) return;
  const uint8_t* p = data;
  const uint8_t* const end = data + count;
  // Long stretches (the gap between frames, a frame's body) are scanned for the next 7E in one
  // go; the states around a 7E take the byte-by-byte path.
  while (p < end) {
    if (state_ == stHunting) {
      p = static_cast<const uint8_t*>(std::memchr(p, kMark, static_cast<size_t>(end - p)));
      if (p == nullptr) return;
      ++p;
      state_ = stSeenMark;
    } else if (state_ == stInFrame) {
      p = StoreRun(p, end);
    } else {
      DecodeByte(*p++);
    }
  }
}

void TFrameDecoder::DecodeByte(uint8_t byte) {
  switch (state_) {
    case stHunting:
      if (byte == kMark) state_ = stSeenMark;
      break;
    case stSeenMark:
      if (byte == kStart) {
        StartFrame();
      } else if (byte != kMark) {
        state_ = stHunting;
      }
      break;
    case stInFrame:
      if (byte == kMark) {
        state_ = stSeenMarkInFrame;
      } else {
        Store(byte);
      }
      break;
    case stSeenMarkInFrame:
      if (byte == kEnd) {
        CompleteFrame();
      } else if (byte == kMark) {
        state_ = stInFrame;
        Store(byte);
      } else if (byte == kStart) {
        // The frame broke off and the next one starts here: report the broken one, keep the new.
        StartFrame();
        ReportError();
      } else {
        Fail();
      }
      break;
  }
}

void TFrameDecoder::StartFrame() {
  state_ = stInFrame;
  index_ = 1;
  sum_ = 0;
}

void TFrameDecoder::Store(uint8_t byte) {
  if (index_ >= bufferSize_) {
    Reset();  // too long for any message: dropped without a report
    return;
  }
  CurrentBuffer()[index_ - 1] = byte;
  ++index_;
  sum_ = static_cast<uint8_t>(sum_ + byte);
}

// Stores the bytes up to the next 7E (or the end of the data) and returns where decoding goes on.
const uint8_t* TFrameDecoder::StoreRun(const uint8_t* data, const uint8_t* end) {
  const auto* mark =
      static_cast<const uint8_t*>(std::memchr(data, kMark, static_cast<size_t>(end - data)));
  const uint8_t* const runEnd = mark != nullptr ? mark : end;
  const ptrdiff_t room = bufferSize_ - index_;
  if (runEnd - data > room) {
    Reset();  // the byte past the room overflows the buffer and is consumed, as in Store
    return data + room + 1;
  }
  uint8_t* out = CurrentBuffer() + (index_ - 1);
  unsigned sum = sum_;
  for (const uint8_t* p = data; p < runEnd; ++p) {
    *out++ = *p;
    sum += *p;
  }
  sum_ = static_cast<uint8_t>(sum);
  index_ = static_cast<int16_t>(index_ + (runEnd - data));
  if (mark == nullptr) return end;
  state_ = stSeenMarkInFrame;
  return mark + 1;
}

void TFrameDecoder::CompleteFrame() {
  const int stored = index_ - 1;
  const bool good = sum_ == 0 && stored >= 2;  // the checksum and at least the type byte
  const uint8_t* const payload = CurrentBuffer();
  // The decoder is ready for the next byte before any closure runs.
  Reset();
  if (!good) {
    ReportError();
    return;
  }
  current_ = (current_ + 1) % kBufferCount;
  if (OnFrame) OnFrame(payload, stored - 1);
}

void TFrameDecoder::Fail() {
  Reset();
  ReportError();
}

void TFrameDecoder::ReportError() {
  if (OnError) OnError(kFrameError);
}

}  // namespace tola
