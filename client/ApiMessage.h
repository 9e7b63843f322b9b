/**
 * @brief Conversion between the application's messages (TApiMessage, see TOLA.h) and the request
 * and reply records of the shared-memory rings, and the filter commands of TOLA_ConfigFilter.
 *
 * Requests (message -> record data):
 *   CAN    01 F1 FE 00 18 AA        -> 0x20: 11 F1 FE 00 18 AA       (channel 1 | 0x10 29-bit)
 *          84 23 01 00 00           -> 0x20: 02 23 01 00 00          (channel 2, 11-bit)
 *   J1939  02 F1 FE 00 06 80 FF 11  -> 0x30: 01 80 F1 FE 18 11       (PS from [1] when PF >= 240)
 *          05 00 EA 00 03 80 21 AA  -> 0x30: 02 80 21 EA 0C AA       (destination from [6])
 *   J1708  03 08 80 55              -> 0x40: 00 08 02 80 55          (count = MID and data bytes)
 *   raw    20 0A 01 02              -> 0x0A: 01 02
 * Replies (record -> message) are the inverse, with [1] = 0 for PF < 240 and [6] = 255 for
 * PF >= 240 in J1939 messages, and the server's 0x01 and 0x09 records as raw messages
 * {0x20, type, data...}.
 */
#pragma once

#include <cstdint>

#include "client/ClientTypes.h"
#include "wire/Zelipc.h"

namespace tola {

/// Where TOLA_PutMessage sends a message once its length is in range.
enum class TPutRoute : uint8_t { prCan, prJ1939, prJ1939Transport, prJ1708, prRaw };

/**
 * Checks a message's kind and length.
 * @param[out] route the builder to use
 * @returns rcSuccess; rcSendFailed for an unknown kind; rcBadLength for a length outside the
 * kind's range (CAN 5..13, J1939 7..1792, J1708 4..507, raw 2..2050; negative lengths included)
 * and for a CAN identifier beyond its length (0x7FF for kinds 0x81 and 0x84, 0x1FFFFFFF for 1 and
 * 4); raw frame requests get the same checks as their typed kinds:
 *   20 20 11 F1 FE 00 18 d0..d7       raw CAN, 8 data bytes: rcSuccess; 9 or more: rcBadLength
 *   20 30 01 80 FF FE 18 d0..d8       raw J1939, 9 data bytes: rcBadLength
 *   20 40 00 08 01 80                 raw J1708, a MID and no data: rcBadLength
 */
uint32_t ClassifyPutMessage(const uint8_t* message, int length, TPutRoute& route);

/// Request records of messages already classified (lengths in range, J1939 at most 15 bytes).
void BuildCanRecord(const uint8_t* message, int length, TMessageRecord& record);
void BuildJ1939Record(const uint8_t* message, int length, TMessageRecord& record);
void BuildJ1708Record(const uint8_t* message, int length, TMessageRecord& record);
void BuildRawRecord(const uint8_t* message, int length, TMessageRecord& record);

/**
 * The application message of a reply record.
 * @param[out] message at least kMaxApiMessage bytes
 * @returns its length; 0 when the record is no message for the application (another type, or
 * shorter than its type needs, or a J1708 count beyond the record).
 */
int ReplyToApiMessage(const TMessageRecord& record, uint8_t* message);

/// The J1939 message of frame data (0x30 or 0x35 layout); `length` >= 5. Returns length + 2.
int J1939FrameToApiMessage(const uint8_t* data, int length, uint8_t* message);

/// The protocol family a filter command belongs to (which pass-nothing command Close sends).
enum class TFilterFamily : uint8_t { ffCan, ffJ1939, ffJ1708 };

/**
 * The command record of a TFilterRequest (layout in TOLA.h).
 *   J1939 op 3, flags 01, PGN 00FEF1        -> 0x34: 01, mask 0x01FFFF00, value 0x00FEF100
 *   J1939 op 3, flags 09, PGN 00EA00, to 21 -> 0x34: 01, mask 0x81FFFF00, value 0x00EA2100
 *   CAN 2 op 1                              -> 0x24: 0A
 *   J1708 op 3, MID 80                      -> 0x44: 00 80
 * @param[out] family the protocol family
 * @returns rcSuccess, or rcFilterBadArgs for a protocol or operation outside the table.
 */
uint32_t BuildFilterCommand(const uint8_t* request, TMessageRecord& record, TFilterFamily& family);

}  // namespace tola
