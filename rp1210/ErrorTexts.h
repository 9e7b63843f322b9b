/**
 * @brief The RP1210A error numbers this library returns, and the texts of all of 128..162.
 */
#pragma once

#include <cstdint>

namespace tola {

// The RP1210A error numbers this library returns.
inline constexpr int16_t errDllNotInitialized = 128;
inline constexpr int16_t errInvalidClientId = 129;
inline constexpr int16_t errClientAreaFull = 131;
inline constexpr int16_t errNotEnoughMemory = 133;
inline constexpr int16_t errInvalidProtocol = 136;
inline constexpr int16_t errTxQueueFull = 137;
inline constexpr int16_t errMessageTooLong = 141;
inline constexpr int16_t errHardwareNotResponding = 142;
inline constexpr int16_t errCommandNotSupported = 143;
inline constexpr int16_t errInvalidCommand = 144;
inline constexpr int16_t errAddressClaimFailed = 146;
inline constexpr int16_t errClientDisconnected = 148;
inline constexpr int16_t errConnectNotAllowed = 149;
inline constexpr int16_t errChangeModeFailed = 150;
inline constexpr int16_t errAddressLost = 153;
inline constexpr int16_t errCodeNotFound = 154;
inline constexpr int16_t errMultipleClientsConnected = 156;
inline constexpr int16_t errAddressNeverClaimed = 157;
inline constexpr int16_t errMaxFiltersExceeded = 161;

/// Size of the caller's buffer for an error text (the text and its zero bytes).
inline constexpr int kErrorTextSize = 80;

/// The text of an error number 128..162, or null for any other number.
const char* ErrorText(int code);

}  // namespace tola
