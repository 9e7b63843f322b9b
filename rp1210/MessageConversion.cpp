#include "rp1210/MessageConversion.h"

#include <cstring>

#include "client/TOLA.h"

namespace tola {
namespace {

// Minimum lengths of received TApiMessages: kind and identifier (CAN), kind and the six header
// bytes (J1939), kind, priority and MID (J1708).
constexpr int kMinCanApi = 5;
constexpr int kMinJ1939Api = 7;
constexpr int kMinJ1708Api = 3;

// The CAN type byte of a message and record: the identifier's length.
constexpr uint8_t kCan11Bit = 0;
constexpr uint8_t kCan29Bit = 1;

uint32_t BigEndianU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int PutStamp(uint32_t stamp, bool echoByte, uint8_t echo, uint8_t* out) {
  out[0] = static_cast<uint8_t>(stamp >> 24);
  out[1] = static_cast<uint8_t>(stamp >> 16);
  out[2] = static_cast<uint8_t>(stamp >> 8);
  out[3] = static_cast<uint8_t>(stamp);
  if (!echoByte) return kStampBytes;
  out[kStampBytes] = echo;
  return kStampBytes + 1;
}

// The record body after stamp and echo byte; `m` has at least its kind's minimum length.
int PutBody(ProtocolKind kind, const uint8_t* m, int n, uint8_t* out) {
  switch (kind) {
    case ProtocolKind::pkJ1708:  // MID and data; the priority (255 when received) is dropped
      std::memcpy(out, m + 2, n - 2);
      return n - 2;
    case ProtocolKind::pkJ1939:
      std::memcpy(out, m + 1, n - 1);
      return n - 1;
    case ProtocolKind::pkCan:
      if (m[0] & 0x80) {  // 11-bit: type 0, identifier high byte, low byte
        out[0] = kCan11Bit;
        out[1] = m[2];
        out[2] = m[1];
        std::memcpy(out + 3, m + 5, n - 5);
        return n - 2;
      }
      out[0] = kCan29Bit;
      out[1] = m[4];
      out[2] = m[3];
      out[3] = m[2];
      out[4] = m[1];
      std::memcpy(out + 5, m + 5, n - 5);
      return n;
  }
  return 0;
}

int MinimumOf(ProtocolKind kind) {
  switch (kind) {
    case ProtocolKind::pkJ1708:
      return kMinJ1708Api;
    case ProtocolKind::pkJ1939:
      return kMinJ1939Api;
    case ProtocolKind::pkCan:
      return kMinCanApi;
  }
  return kMaxApiMessage + 1;
}

}  // namespace

uint8_t KindByte(ProtocolKind kind, int channel) {
  switch (kind) {
    case ProtocolKind::pkJ1708:
      return 3;
    case ProtocolKind::pkJ1939:
      return channel == 2 ? 5 : 2;
    case ProtocolKind::pkCan:
      return channel == 2 ? 4 : 1;
  }
  return 0;
}

bool KindOf(uint8_t kindByte, ProtocolKind& kind, int& channel) {
  switch (kindByte) {
    case 1:
    case 0x81:
    case 4:
    case 0x84:
      kind = ProtocolKind::pkCan;
      channel = (kindByte & 0x7F) == 4 ? 2 : 1;
      return true;
    case 2:
    case 5:
      kind = ProtocolKind::pkJ1939;
      channel = kindByte == 5 ? 2 : 1;
      return true;
    case 3:
      kind = ProtocolKind::pkJ1708;
      channel = 1;
      return true;
    default:
      return false;
  }
}

int16_t ToApiMessage(ProtocolKind kind, int channel, const uint8_t* m, int32_t n, uint8_t* out,
                     int& outLength) {
  outLength = 0;
  if (m == nullptr || n < 1) return kErrInvalidParameters;
  switch (kind) {
    case ProtocolKind::pkJ1708:  // priority, MID, data (at least one byte: receivers need it)
      if (n > 506) return kErrMessageTooLong;
      if (n < 3) return kErrInvalidParameters;
      out[0] = KindByte(kind, channel);
      std::memcpy(out + 1, m, n);
      outLength = n + 1;
      return 0;
    case ProtocolKind::pkJ1939:  // PGN, priority, source, destination, data
      if (n > kMaxSendApiMessage - 1) return kErrMessageTooLong;
      if (n < kMinJ1939Api - 1) return kErrInvalidParameters;
      out[0] = KindByte(kind, channel);
      std::memcpy(out + 1, m, n);
      outLength = n + 1;
      return 0;
    case ProtocolKind::pkCan:
      // An identifier beyond its length is no frame a bus carries; no other type byte is known.
      if (m[0] == kCan11Bit) {  // 0, identifier (2 bytes, most significant first), up to 8 bytes
        if (n > 3 + 8) return kErrMessageTooLong;
        if (n < 3) return kErrInvalidParameters;
        if (static_cast<uint32_t>(m[1] << 8 | m[2]) > TOLA_CAN11_MAX_ID)
          return kErrInvalidParameters;
        out[0] = static_cast<uint8_t>(0x80 | KindByte(kind, channel));
        out[1] = m[2];
        out[2] = m[1];
        out[3] = 0;
        out[4] = 0;
        std::memcpy(out + 5, m + 3, n - 3);
        outLength = n + 2;
        return 0;
      }
      // 29-bit: 1, identifier (4 bytes, most significant first), up to 8 bytes
      if (m[0] != kCan29Bit) return kErrInvalidParameters;
      if (n > 5 + 8) return kErrMessageTooLong;
      if (n < 5) return kErrInvalidParameters;
      if (BigEndianU32(m + 1) > TOLA_CAN29_MAX_ID) return kErrInvalidParameters;
      out[0] = KindByte(kind, channel);
      out[1] = m[4];
      out[2] = m[3];
      out[3] = m[2];
      out[4] = m[1];
      std::memcpy(out + 5, m + 5, n - 5);
      outLength = n;
      return 0;
  }
  return kErrInvalidParameters;
}

int ToReceiveRecord(ProtocolKind kind, int channel, const uint8_t* m, int n, uint32_t stamp,
                    bool echoOn, uint8_t* out) {
  ProtocolKind messageKind;
  int messageChannel;
  if (m == nullptr || n < 1 || n > kMaxApiMessage || !KindOf(m[0], messageKind, messageChannel)) {
    return 0;
  }
  if (messageKind != kind || n < MinimumOf(kind)) return 0;
  if (kind != ProtocolKind::pkJ1708 && messageChannel != channel) return 0;
  const int head = PutStamp(stamp, echoOn, 0, out);
  return head + PutBody(kind, m, n, out + head);
}

int ToEchoRecord(const uint8_t* m, int n, uint32_t stamp, uint8_t* out) {
  ProtocolKind kind;
  int channel;
  if (m == nullptr || n < 1 || n > kMaxApiMessage || !KindOf(m[0], kind, channel) ||
      n < MinimumOf(kind)) {
    return 0;
  }
  const int head = PutStamp(stamp, true, 1, out);
  return head + PutBody(kind, m, n, out + head);
}

}  // namespace tola
