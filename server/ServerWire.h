/**
 * @brief Field layouts of the frames the request server reads, shared by its source files.
 *
 * J1939 (and CAN) frame data: [0] channel bits (CAN: 0x10 = 29-bit identifier), [1..4] identifier
 * least significant byte first, so for J1939 [1] source address, [2] PDU specific, [3] PDU format,
 * [4] priority (bits 2-4) and data page (bit 0); [5..12] payload.
 *   30: 01 80 FF EA 18 00 EE 00  -> channel 1, from 0x80, Request (EA) to all for PGN 0xEE00
 * J1708 frame data: [0] bit 7 = bit 8 of the byte count N, [1] priority, [2] N's low byte,
 * [3] MID, then the message bytes (and the checksum where present).
 *   40: 00 08 02 80 55          -> N = 2: MID 0x80 and one byte, no checksum yet
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "wire/Zelipc.h"

namespace tola {

/// Channel bits and the four identifier bytes.
inline constexpr int kIdFrameHeader = 5;
/// A J1939 frame with its 8 payload bytes.
inline constexpr int kJ1939FullFrame = kIdFrameHeader + 8;
inline constexpr int kJ1708Header = 3;
/// CAN identifier bit 31: set for a 29-bit identifier. J1939 filter mask bit 31: PDU1 only.
inline constexpr uint32_t kBit31 = 0x80000000u;
inline constexpr uint8_t kCan29Bit = 0x10;

inline constexpr uint8_t kGlobalAddress = 0xFF;
inline constexpr uint8_t kNoAddress = 0xFE;
/// PDU formats of the network-management and transport frames.
inline constexpr uint8_t kPfAcknowledgement = 0xE8;
inline constexpr uint8_t kPfRequest = 0xEA;
inline constexpr uint8_t kPfTransportData = 0xEB;
inline constexpr uint8_t kPfTransportControl = 0xEC;
inline constexpr uint8_t kPfAddressClaimed = 0xEE;
/// PDU formats from here on are PDU2 (broadcast, group extension in the PDU specific byte).
inline constexpr uint8_t kFirstPdu2Format = 0xF0;

inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void WriteU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

/// The PDU format of a J1939 identifier.
inline uint8_t PduFormat(uint32_t id) {
  return static_cast<uint8_t>(id >> 16);
}

/// Copies the record's header and its Length data bytes, nothing beyond.
inline void CopyRecord(TMessageRecord& to, const TMessageRecord& from) {
  to.Length = from.Length;
  to.Type = from.Type;
  std::memcpy(to.Data, from.Data, from.Length);
}

/// N one up: 0x0FF becomes 0x100 (count byte 0, bit 7 of data[0] set).
inline void StepJ1708CountUp(TMessageRecord& record) {
  if (record.Data[2] == 0xFF) {
    record.Data[2] = 0;
    record.Data[0] |= 0x80;
  } else {
    ++record.Data[2];
  }
}

/// N one down: 0x100 becomes 0x0FF.
inline void StepJ1708CountDown(TMessageRecord& record) {
  if (record.Data[2] == 0 && (record.Data[0] & 0x80)) {
    record.Data[2] = 0xFF;
    record.Data[0] &= 0x7F;
  } else {
    --record.Data[2];
  }
}

}  // namespace tola
