#include "client/ApiMessage.h"

#include <cstring>

#include "client/TOLA.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

static_assert(kMaxCan11BitId == TOLA_CAN11_MAX_ID && kMaxCan29BitId == TOLA_CAN29_MAX_ID);

uint32_t ReadU32(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteU32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool InRange(int value, int low, int high) {
  return value >= low && value <= high;
}

// Request records: the head of a CAN or J1939 frame (channel bits and identifier) and of a J1708
// message (count bit 8, priority, count).
constexpr int kFrameHead = 5;
constexpr int kJ1708Head = 3;
constexpr uint8_t kCan29BitFlag = 0x10;

// Mask and value of a J1939 filter entry: flags, PGN (3 bytes), priority, source, destination.
void J1939MaskValue(const uint8_t* entry, uint32_t& mask, uint32_t& value) {
  const uint8_t flags = entry[0];
  const uint8_t pgn0 = entry[1], pf = entry[2], page = entry[3];
  mask = value = 0;
  if (flags & 0x01) {
    if (pf < 240) {
      value |= pf << 16 | static_cast<uint32_t>(page) << 24;
      mask |= 0x01FF0000;
    } else {
      value |= pgn0 << 8 | pf << 16 | static_cast<uint32_t>(page) << 24;
      mask |= 0x01FFFF00;
    }
  }
  if (flags & 0x02) {
    value |= static_cast<uint32_t>(entry[4] & 7) << 26;
    mask |= 0x1C000000;
  }
  if (flags & 0x04) {
    value |= entry[5];
    mask |= 0x000000FF;
  }
  // A destination only exists in destination-specific identifiers; bit 31 tells the server so.
  if ((flags & 0x08) && (!(flags & 0x01) || pf < 240)) {
    value |= entry[6] << 8;
    mask |= 0x8000FF00;
  }
}

void SetCommand(TMessageRecord& record, uint8_t type, uint8_t first) {
  record.Type = type;
  record.Data[0] = first;
  record.Length = 1;
}

void SetEntryCommand(TMessageRecord& record, uint8_t type, uint8_t first, uint32_t mask,
                     uint32_t value) {
  SetCommand(record, type, first);
  WriteU32(record.Data + 1, mask);
  WriteU32(record.Data + 5, value);
  record.Length = 9;
}

// A raw frame request (type, then the record's data) meets the rules of its typed kind: a CAN or
// J1939 frame carries at most 8 data bytes after its 5-byte head, a CAN identifier fits its length,
// and a J1708 message has a data byte after its MID. No bus carries anything else. Other requests
// are the server's or the adapter's business.
bool RawFrameFits(const uint8_t* request, int length) {
  const int data = length - 1;
  switch (request[0]) {
    case mtCan: {
      if (!InRange(data, kFrameHead, kFrameHead + 8)) return false;
      const uint32_t maxId = (request[1] & kCan29BitFlag) ? kMaxCan29BitId : kMaxCan11BitId;
      return ReadU32(request + 2) <= maxId;
    }
    case mtJ1939:
    case mtJ1939Network:
      return InRange(data, kFrameHead, kFrameHead + 8);
    case mtJ1708:
      // The head, the MID and 1..504 data bytes, as a kind-3 message of 4..507 bytes builds it.
      return InRange(data, kJ1708Head + 2, kJ1708Head + 1 + 504);
    default:
      return true;
  }
}

}  // namespace

uint32_t ClassifyPutMessage(const uint8_t* message, int length, TPutRoute& route) {
  if (length < 1) return rcBadLength;
  switch (message[0]) {
    case 0x01:
    case 0x04:
    case 0x81:
    case 0x84: {
      route = TPutRoute::prCan;
      if (!InRange(length, 5, 13)) return rcBadLength;
      // An identifier longer than its kind says is no frame a bus carries, and bit 31 would read
      // as the 29-bit mark in other connections' filters.
      const uint32_t maxId = (message[0] & 0x80) ? kMaxCan11BitId : kMaxCan29BitId;
      return ReadU32(message + 1) <= maxId ? rcSuccess : rcBadLength;
    }
    case 0x02:
    case 0x05:
      route = length <= 15 ? TPutRoute::prJ1939 : TPutRoute::prJ1939Transport;
      return InRange(length, 7, 7 + kMaxTransportSize) ? rcSuccess : rcBadLength;
    case 0x03:
      // Priority, MID and at least one message byte: receivers take nothing shorter.
      route = TPutRoute::prJ1708;
      return InRange(length, 4, 507) ? rcSuccess : rcBadLength;
    case 0x20:
      // A raw request is a type byte and what fits one record.
      route = TPutRoute::prRaw;
      if (!InRange(length, 2, kMaxApiMessage)) return rcBadLength;
      return RawFrameFits(message + 1, length - 1) ? rcSuccess : rcBadLength;
    default:
      return rcSendFailed;
  }
}

void BuildCanRecord(const uint8_t* m, int n, TMessageRecord& record) {
  record.Type = mtCan;
  record.Data[0] = static_cast<uint8_t>(((m[0] & 1) ? 1 : 2) | ((m[0] & 0x80) ? 0 : 0x10));
  std::memcpy(record.Data + 1, m + 1, n - 1);
  record.Length = static_cast<uint16_t>(n);
}

void BuildJ1939Record(const uint8_t* m, int n, TMessageRecord& record) {
  record.Type = mtJ1939;
  record.Data[0] = (m[0] & 2) ? 1 : 2;
  record.Data[1] = m[5];
  record.Data[2] = m[2] >= 240 ? m[1] : m[6];
  record.Data[3] = m[2];
  record.Data[4] = static_cast<uint8_t>((m[4] & 7) << 2 | (m[3] & 1));
  std::memcpy(record.Data + 5, m + 7, n - 7);
  record.Length = static_cast<uint16_t>(n - 2);
}

void BuildJ1708Record(const uint8_t* m, int n, TMessageRecord& record) {
  const int count = n - 2;  // MID and data bytes; the ninth bit travels in data[0]
  record.Type = mtJ1708;
  record.Data[0] = count >= 256 ? 0x80 : 0;
  record.Data[1] = m[1];
  record.Data[2] = static_cast<uint8_t>(count & 0xFF);
  std::memcpy(record.Data + 3, m + 2, count);
  record.Length = static_cast<uint16_t>(n + 1);
}

void BuildRawRecord(const uint8_t* m, int n, TMessageRecord& record) {
  record.Type = m[1];
  std::memcpy(record.Data, m + 2, n - 2);
  record.Length = static_cast<uint16_t>(n - 2);
}

int J1939FrameToApiMessage(const uint8_t* d, int length, uint8_t* m) {
  const bool pdu2 = d[3] >= 240;
  m[0] = (d[0] & 1) ? 2 : 5;
  m[1] = pdu2 ? d[2] : 0;
  m[2] = d[3];
  m[3] = d[4] & 1;
  m[4] = (d[4] >> 2) & 7;
  m[5] = d[1];
  m[6] = pdu2 ? kGlobalAddress : d[2];
  std::memcpy(m + 7, d + 5, length - 5);
  return length + 2;
}

int ReplyToApiMessage(const TMessageRecord& record, uint8_t* m) {
  const uint8_t* d = record.Data;
  const int length = record.Length;
  if (length > kMaxRecordData) return 0;
  switch (record.Type) {
    case mtAck:
    case mtReply09:
      m[0] = 0x20;
      m[1] = record.Type;
      std::memcpy(m + 2, d, length);
      return length + 2;
    case mtCan:
      if (length < 5) return 0;
      m[0] = static_cast<uint8_t>(((d[0] & 1) ? 1 : 4) | ((d[0] & 0x10) ? 0 : 0x80));
      std::memcpy(m + 1, d + 1, length - 1);
      return length;
    case mtJ1939:
      if (length < 5) return 0;
      return J1939FrameToApiMessage(d, length, m);
    case mtJ1708: {
      if (length < 3) return 0;
      const int count = d[2] + ((d[0] & 0x80) ? 256 : 0);
      // Bytes after the count (the checksum) are not part of the message.
      if (count > length - 3) return 0;
      m[0] = 0x03;
      m[1] = 0xFF;
      std::memcpy(m + 2, d + 3, count);
      return count + 2;
    }
    default:
      return 0;
  }
}

uint32_t BuildFilterCommand(const uint8_t* request, TMessageRecord& record, TFilterFamily& family) {
  const uint8_t protocol = request[1] & 0x0F;
  const uint8_t* entry = request + 2;
  switch (protocol) {
    case 1:
    case 4: {
      family = TFilterFamily::ffCan;
      const uint8_t ch = protocol == 1 ? 1 : 2;
      switch (request[0] & 0x0F) {
        case 1:
          SetCommand(record, mtCanFilter, ch | 0x08);
          return rcSuccess;
        case 2:
          SetCommand(record, mtCanFilter, ch | 0x0C);
          return rcSuccess;
        case 3:
          SetEntryCommand(record, mtCanFilter, ch | ((request[1] & 0x80) ? 0 : 0x10),
                          ReadU32(entry), ReadU32(entry + 4));
          return rcSuccess;
        case 4:
          SetEntryCommand(record, mtCanFilter, (ch + 4) | ((request[0] & 0x80) ? 0 : 0x10),
                          ReadU32(entry), ReadU32(entry + 4));
          return rcSuccess;
        default:
          return rcFilterBadArgs;
      }
    }
    case 2:
    case 5: {
      family = TFilterFamily::ffJ1939;
      const uint8_t ch = protocol == 2 ? 1 : 2;
      uint32_t mask, value;
      switch (request[0]) {
        case 1:
          SetCommand(record, mtJ1939Filter, ch | 0x08);
          return rcSuccess;
        case 2:
          SetCommand(record, mtJ1939Filter, ch | 0x0C);
          return rcSuccess;
        case 3:
          J1939MaskValue(entry, mask, value);
          SetEntryCommand(record, mtJ1939Filter, ch, mask, value);
          return rcSuccess;
        case 4:
          J1939MaskValue(entry, mask, value);
          SetEntryCommand(record, mtJ1939Filter, ch + 4, mask, value);
          return rcSuccess;
        default:
          return rcFilterBadArgs;
      }
    }
    case 3:
      family = TFilterFamily::ffJ1708;
      switch (request[0]) {
        case 1:
          SetCommand(record, mtJ1708Filter, 2);
          return rcSuccess;
        case 2:
          SetCommand(record, mtJ1708Filter, 3);
          return rcSuccess;
        case 3:
        case 4:
          SetCommand(record, mtJ1708Filter, request[0] == 3 ? 0 : 1);
          record.Data[1] = entry[0];
          record.Length = 2;
          return rcSuccess;
        default:
          return rcFilterBadArgs;
      }
    default:
      return rcFilterBadArgs;
  }
}

}  // namespace tola
