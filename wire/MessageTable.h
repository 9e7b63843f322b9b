/**
 * @brief The adapter message types: the type byte that starts every adapter message, in frames on
 * the wire and in TMessageRecord records in memory. Directions: host to adapter (H->A), adapter to
 * host (A->H). Multi-byte fields inside data are little-endian.
 */
#pragma once

#include <cstdint>

namespace tola {

enum TMessageType : uint8_t {
  mtReset = 0x00,          ///< H->A, data as supplied by the application
  mtAck = 0x01,            ///< A->H, [0] acknowledged type, [1] status (0 = refused or failed)
  mtChannelEnable = 0x02,  ///< H->A, [0] channel (1 CAN1, 2 CAN2, 3 J1708), [1] 0 off, 1 on
  mtSetBaudRate = 0x03,    ///< H->A, [0] baud index 0..4, answered by mtAck {0x03, 1}
  mtGetVersion = 0x04,     ///< H->A, no data, answered by mtVersion
  mtVersion = 0x05,        ///< A->H, boot major/minor, application major/minor, two more bytes
  mtGetStatus = 0x06,      ///< H->A, no data (the keep-alive), answered by mtStatus
  mtStatus = 0x07,         ///< A->H, 17 bytes: mode, counters, channel status bytes
  mtQuery08 = 0x08,        ///< H->A, relayed for clients, answered by mtReply09
  mtReply09 = 0x09,        ///< A->H, relayed to the clients that sent 0x08
  mtCommand0A = 0x0A,      ///< H->A, relayed for clients, answered by mtAck {0x0A, status}
  mtEraseSectors = 0x0B,   ///< H->A, ascending sector numbers 0..10, then 0xFF
  mtSetCanBitRate = 0x0C,  ///< H->A, [0] 0x01, [1] 0 = 250, 1 = 500, 2 = 1000 kbit/s
  mtSetMode = 0x10,        ///< H->A, [0] 0 normal, 1 reprogram, 2 test
  mtProgramRecord = 0x11,  ///< H->A, [0] n, [1..n] one firmware record
  mtDeviceBlock = 0x13,    ///< A->H, eight bytes, not interpreted
  mtCan = 0x20,            ///< both, [0] flags (channel bits 0-1, 0x10 29-bit), [1..4] id, data
  mtCanFilter = 0x24,      ///< H->A, as mtJ1939Filter
  mtJ1939 = 0x30,         ///< both, [0] channel bits, [1..4] identifier (SA, PS, PF, prio/DP), data
  mtJ1939Filter = 0x34,   ///< H->A, [0] channel | sub-command << 2, then mask and value
  mtJ1939Network = 0x35,  ///< A->H, as mtJ1939: network-management and transport frames
  mtTransportMode = 0x36,  ///< client request only: the server's transport mode flag
  mtJ1708 = 0x40,          ///< both, [0] count bit 8 in bit 7, [1] priority, [2] count, MID, bytes
  mtJ1708Filter = 0x44,    ///< H->A, [0] 0 pass MID, 1 block MID, 2 pass all, 3 pass none; [1] MID
  mtJ1708Mode = 0x45,      ///< client request only: the server's J1708 mode flag
};

/// The largest CAN identifier of each length in an mtCan frame; a frame beyond its length is no
/// frame any bus carries.
inline constexpr uint32_t kMaxCan11BitId = 0x7FF;
inline constexpr uint32_t kMaxCan29BitId = 0x1FFFFFFF;

/// Client requests whose frames the server passes to the adapter; the others (filter and mode
/// commands) the server serves itself.
inline bool GoesToAdapter(uint8_t type) {
  switch (type) {
    case mtReset:
    case mtChannelEnable:
    case mtSetCanBitRate:
    case mtQuery08:
    case mtCommand0A:
    case mtEraseSectors:
    case mtCan:
    case mtJ1939:
    case mtJ1939Network:
    case mtJ1708:
      return true;
    default:
      return false;
  }
}

/// Status byte bits of the CAN channels in mtStatus.
inline constexpr uint8_t kChannelAvailable = 0x01;
inline constexpr uint8_t kChannelBusy = 0x08;

/// The adapter's flash as mtEraseSectors names it: sectors 0..10 of 64 KiB each, sector j holding
/// the addresses j * 0x10000 up to the next sector.
inline constexpr int kFlashSectorCount = 11;
inline constexpr uint32_t kFlashSectorSize = 0x10000;

/// Data length of an mtStatus message and of an mtVersion message.
inline constexpr int kStatusDataLength = 17;
inline constexpr int kVersionDataLength = 6;

}  // namespace tola
