/**
 * @brief Builders and recorders shared by the client library's tests.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "client/ClientTypes.h"

namespace tola::test {

using Bytes = std::vector<uint8_t>;

/// Frames a protocol class sends; refuses the next `refuseNext` frames.
struct FrameRecorder {
  std::vector<TNetworkFrame> frames;
  // Counts the upcoming frames the sink refuses; each refusal lowers it by one and records
  // nothing.
  int refuseNext = 0;

  TFrameSink Sink() {
    // The sink captures this recorder, so the recorder must outlive every sink it hands out.
    return [this](const TNetworkFrame& frame) {
      if (refuseNext > 0) {
        --refuseNext;
        return false;
      }
      frames.push_back(frame);
      return true;
    };
  }
  // Hands back the frames recorded so far and leaves the list empty, so the next Take sees only
  // later frames.
  std::vector<TNetworkFrame> Take() { return std::exchange(frames, {}); }
};

/// Messages a protocol class delivers.
struct MessageRecorder {
  std::vector<Bytes> messages;
  TMessageSink Sink() {
    // Copies `length` bytes starting at `message`, so each kept message stays valid after the
    // sender's buffer is gone.
    return [this](const uint8_t* message, int length) {
      messages.emplace_back(message, message + length);
    };
  }
};

/// Two claims as a slot holds them: channel 1 and 2 addresses, NAMEs all 0xFF.
struct Claims {
  TAddressClaim claim[2] = {{kNullAddress, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                            {kNullAddress, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
};

/// Transport-protocol frames (0x35 data), priority 6.
inline TNetworkFrame Rts(uint8_t ch, uint8_t from, uint8_t to, int size, int packets,
                         uint8_t maxPerCts = 0xFF, uint32_t pgn = 0x00EF00) {
  // The bytes are channel, source, destination, 0xEC, 0x18, control 16, size low then high, packet
  // count, per-CTS limit, then the PGN low byte first; size 20 with 3 packets gives 16, 20, 0, 3.
  return {ch,
          from,
          to,
          0xEC,
          0x18,
          16,
          static_cast<uint8_t>(size),
          static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(packets),
          maxPerCts,
          static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8),
          static_cast<uint8_t>(pgn >> 16)};
}

inline TNetworkFrame Bam(uint8_t ch, uint8_t from, int size, int packets, uint32_t pgn = 0x00FEF1) {
  TNetworkFrame frame = Rts(ch, from, 0xFF, size, packets, 0xFF, pgn);
  // Byte 5 is the control byte; 32 replaces the RTS's 16, and the destination is already 0xFF.
  frame[5] = 32;
  return frame;
}

inline TNetworkFrame Cts(uint8_t ch, uint8_t from, uint8_t to, int packets, int next,
                         uint32_t pgn = 0x00EF00) {
  // Control 17 is followed by the packet count and the next packet number, e.g. 3 and 1 for a
  // three-packet transfer starting at its first packet.
  return {ch,
          from,
          to,
          0xEC,
          0x18,
          17,
          static_cast<uint8_t>(packets),
          static_cast<uint8_t>(next),
          0xFF,
          0xFF,
          static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8),
          static_cast<uint8_t>(pgn >> 16)};
}

inline TNetworkFrame Control(uint8_t ch, uint8_t from, uint8_t to, uint8_t control,
                             uint32_t pgn = 0x00EF00) {
  // Sets only the control byte; the four bytes after it are always 0xFF, and the PGN follows as in
  // an RTS.
  return {ch,
          from,
          to,
          0xEC,
          0x18,
          control,
          0xFF,
          0xFF,
          0xFF,
          0xFF,
          static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8),
          static_cast<uint8_t>(pgn >> 16)};
}

/// Data packet `number` carrying bytes 7(number-1).. of `payload`, filled with 0xFF.
inline TNetworkFrame Packet(uint8_t ch, uint8_t from, uint8_t to, int number,
                            const Bytes& payload) {
  TNetworkFrame frame{ch, from, to, 0xEB, 0x18, static_cast<uint8_t>(number)};
  for (int i = 0; i < 7; ++i) {
    // Packet 3 of Payload(20) takes bytes 14 to 19; `at` then reaches 20, past the end, so its
    // last byte is 0xFF.
    const size_t at = 7 * (number - 1) + i;
    frame[6 + i] = at < payload.size() ? payload[at] : 0xFF;
  }
  return frame;
}

inline Bytes Payload(int size, uint8_t seed = 1) {
  Bytes payload(size);
  // Values wrap modulo 256: seed 1 gives 1, 8, 15, and so on.
  for (int i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seed + i * 7);
  return payload;
}

/// A J1939 TApiMessage: kind, PS, PF, page, priority, source, destination, data.
inline Bytes J1939Message(uint8_t kind, uint32_t pgn, uint8_t priority, uint8_t from, uint8_t to,
                          const Bytes& data) {
  // Seven header bytes come before the data, so Payload(13) makes a 20-byte message.
  Bytes message(7 + data.size());
  message[0] = kind;
  message[1] = static_cast<uint8_t>(pgn);
  message[2] = static_cast<uint8_t>(pgn >> 8);
  // Keeps only bit 16 of the PGN as the page, so 0x00EF00 gives 0x00, 0xEF, 0.
  message[3] = static_cast<uint8_t>((pgn >> 16) & 1);
  message[4] = priority;
  message[5] = from;
  message[6] = to;
  std::copy(data.begin(), data.end(), message.begin() + 7);
  return message;
}

}  // namespace tola::test
