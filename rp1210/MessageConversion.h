/**
 * @brief Conversions between RP1210A messages and records and the client library's messages
 * (TApiMessage: kind byte, then little-endian fields; see client/TOLA.h).
 *
 * Sending (application message -> TApiMessage), ch = the client's channel:
 *   J1708  08 80 11                    -> 03 08 80 11                     (kind 3)
 *   J1939  F1 FE 00 06 80 FF d..       -> 02 F1 FE 00 06 80 FF d..        (kind 2, or 5 on ch 2)
 *   CAN    00 07 E8 d..   (11-bit)     -> 81 E8 07 00 00 d..              (0x81, or 0x84 on ch 2)
 *   CAN    01 18 FE F1 00 d.. (29-bit) -> 01 00 F1 FE 18 d..              (kind 1, or 4 on ch 2)
 * Receiving (TApiMessage -> record), with the 4-byte stamp first and, while echo is on, an echo
 * byte 0 after it:
 *   03 FF 80 11                        -> stamp 80 11
 *   02 F1 FE 00 06 00 FF d..           -> stamp F1 FE 00 06 00 FF d..
 *   81 E8 07 00 00 d..                 -> stamp 00 07 E8 d..
 *   01 00 F1 FE 18 d..                 -> stamp 01 18 FE F1 00 d..
 * Echo of a sent TApiMessage: stamp, 1, then the record body as above, J1708 without its priority.
 */
#pragma once

#include <cstdint>

namespace tola {

enum class ProtocolKind : uint8_t {
  pkJ1708 = 0,
  pkJ1939 = 1,
  pkCan = 2,
};

/// Largest TApiMessage the receive thread takes from the client library.
inline constexpr int kMaxApiMessage = 2048;
/// Largest TApiMessage a send produces: a J1939 message with 1785 data bytes.
inline constexpr int kMaxSendApiMessage = 1792;
inline constexpr int kStampBytes = 4;
/// Largest record: stamp, echo byte and the body of the largest TApiMessage.
inline constexpr int kMaxRecord = kStampBytes + 1 + kMaxApiMessage - 1;

/// RP1210A error numbers the conversions give.
inline constexpr int16_t kErrMessageTooLong = 141;
inline constexpr int16_t kErrInvalidParameters = 144;

/// The TApiMessage kind byte (also the filter protocol byte) of a protocol on a channel (1, 2).
uint8_t KindByte(ProtocolKind kind, int channel);

/// The protocol and channel of a received TApiMessage kind byte; false for other kinds.
bool KindOf(uint8_t kindByte, ProtocolKind& kind, int& channel);

/**
 * Converts an application message into the TApiMessage queued for it.
 * @param[out] out       at least kMaxSendApiMessage bytes
 * @param[out] outLength the TApiMessage's length
 * @returns 0; kErrMessageTooLong above the protocol's limit; kErrInvalidParameters for a null
 * message, a length below the protocol's minimum (negative included; J1708 needs a data byte), a
 * CAN type byte other than 0 and 1, or a CAN identifier beyond its length.
 */
int16_t ToApiMessage(ProtocolKind kind, int channel, const uint8_t* message, int32_t length,
                     uint8_t* out, int& outLength);

/**
 * The record for a received TApiMessage.
 * @param[out] out at least kMaxRecord bytes
 * @returns the record's length; 0 when the message is not for this client (another protocol or
 * channel) or is shorter than its protocol's minimum or longer than kMaxApiMessage.
 */
int ToReceiveRecord(ProtocolKind kind, int channel, const uint8_t* message, int length,
                    uint32_t stamp, bool echoOn, uint8_t* out);

/**
 * The echo record of a TApiMessage this client sent (echo byte 1).
 * @param[out] out at least kMaxRecord bytes
 * @returns the record's length; 0 for a message too short for its kind.
 */
int ToEchoRecord(const uint8_t* message, int length, uint32_t stamp, uint8_t* out);

}  // namespace tola
