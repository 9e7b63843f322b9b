/**
 * @brief What the units of the client library share: result codes, the J1939 frame that travels as
 * a 0x35 record, and the sinks the protocol classes hand their output to.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "wire/Zelipc.h"

namespace tola {

/// Result codes of the exports (the values of TOLA.h's TOLA_* codes).
enum TResultCode : uint32_t {
  rcSuccess = 0x10000,
  rcBadHandle = 0xFFFF,
  rcClaimBadAddress = 0x1101,
  rcClaimFailed = 0x1102,
  rcFilterBadArgs = 0x1201,
  rcFilterNoAck = 0x1202,
  rcFilterRefused = 0x1203,
  rcSendFailed = 0x2000,
  rcTransportTimeout = 0x2001,  ///< transport outcome only
  rcTransportAborted = 0x2002,  ///< transport outcome only
  rcNotClaimed = 0x2003,
  rcTransportBusy = 0x2004,
  rcBadLength = 0x2005,
};

/// Largest message the library delivers: a raw reply of kMaxRecordData bytes.
inline constexpr int kMaxApiMessage = kMaxRecordData + 2;
/// Largest J1939 transport payload: 255 packets of 7 bytes.
inline constexpr int kMaxTransportSize = 1785;
inline constexpr uint8_t kNullAddress = 0xFE;
inline constexpr uint8_t kGlobalAddress = 0xFF;

/**
 * One J1939 frame as the data of a 0x35 record, in both directions:
 * [0] channel bits (1 channel 1, 2 channel 2), [1] source, [2] PDU specific (destination when
 * PF < 240), [3] PF, [4] priority << 2 | data page, [5..12] the eight payload bytes.
 */
using TNetworkFrame = std::array<uint8_t, 13>;

/// Queues one frame as a 0x35 request and wakes the server; false when the ring refused it.
using TFrameSink = std::function<bool(const TNetworkFrame& frame)>;
/// Hands one reassembled or converted message to the application queue.
using TMessageSink = std::function<void(const uint8_t* message, int length)>;

/// Transport-protocol PDU formats and control bytes.
inline constexpr uint8_t kPfTransportData = 0xEB;
inline constexpr uint8_t kPfTransportControl = 0xEC;
inline constexpr uint8_t kPfAddressClaimed = 0xEE;
inline constexpr uint8_t kTpRts = 16;
inline constexpr uint8_t kTpCts = 17;
inline constexpr uint8_t kTpEndOfMsgAck = 19;
inline constexpr uint8_t kTpBam = 32;
inline constexpr uint8_t kTpAbort = 255;

/// The claim channel (1 or 2) a frame's channel bits name: bit 0 means channel 1, anything else 2.
inline int FrameChannel(uint8_t channelBits) {
  return (channelBits & 1) ? 1 : 2;
}

/**
 * This connection's claim on a channel, as the server stored it in the slot. The server writes the
 * claim from another process, so each field is read whole.
 */
inline uint8_t OwnAddress(TAddressClaim* claims, int channel) {
  return std::atomic_ref<uint8_t>(claims[channel - 1].Address).load(std::memory_order_acquire);
}

}  // namespace tola
