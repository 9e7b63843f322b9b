/**
 * @brief libTOLA.so loaded with dlopen and its eleven exports bound by name, as an application
 * binds them. Header-only, so benchmarks use it too.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/TOLA.h"
#include "tests/helpers/BoundLibrary.h"

namespace tola::test {

struct TolaLibrary : BoundLibrary {
#define TOLA_FUNCTION(name) decltype(&TOLA_##name) name = nullptr
  TOLA_FUNCTION(Connect);
  TOLA_FUNCTION(Disconnect);
  TOLA_FUNCTION(ConfigFilter);
  TOLA_FUNCTION(GetMessage);
  TOLA_FUNCTION(PutMessage);
  TOLA_FUNCTION(ClaimAddress);
  TOLA_FUNCTION(ReleaseAddress);
  TOLA_FUNCTION(GetStatus);
  TOLA_FUNCTION(GetAdapterVersion);
  TOLA_FUNCTION(GetAdapterStatus);
  TOLA_FUNCTION(RegAddressLostCallback);
#undef TOLA_FUNCTION

  /// Loads `<folder>/libTOLA.so` (which starts a server when none runs); false when it or any
  /// export is missing.
  bool Load(const std::string& folder) {
    if (!Open(folder + "/libTOLA.so")) return false;
    bool all = true;
    all &= Bind(Connect, "TOLA_Connect");
    all &= Bind(Disconnect, "TOLA_Disconnect");
    all &= Bind(ConfigFilter, "TOLA_ConfigFilter");
    all &= Bind(GetMessage, "TOLA_GetMessage");
    all &= Bind(PutMessage, "TOLA_PutMessage");
    all &= Bind(ClaimAddress, "TOLA_ClaimAddress");
    all &= Bind(ReleaseAddress, "TOLA_ReleaseAddress");
    all &= Bind(GetStatus, "TOLA_GetStatus");
    all &= Bind(GetAdapterVersion, "TOLA_GetAdapterVersion");
    all &= Bind(GetAdapterStatus, "TOLA_GetAdapterStatus");
    all &= Bind(RegAddressLostCallback, "TOLA_RegAddressLostCallback");
    return all;
  }

  /// Puts J1939 frame `number` (PGN 0xFEF1 on channel 1 from `source` to all, data `marker` and
  /// the number, least significant byte first); false when the put was refused.
  bool SendNumbered(TOLA_HANDLE handle, uint8_t marker, uint16_t number, uint8_t source = 0x80) {
    const uint8_t message[] = {
        2, 0xF1, 0xFE, 0, 6, source, 0xFF, marker, uint8_t(number), uint8_t(number >> 8)};
    return PutMessage(handle, message, sizeof message) == TOLA_SUCCESS;
  }
  /// The number of a received message that is a frame SendNumbered put with `marker`; nullopt for
  /// any other message.
  static std::optional<uint16_t> Numbered(const uint8_t* message, uint32_t length, uint8_t marker) {
    if (length != 10 || message[0] != 2 || message[7] != marker) return std::nullopt;
    return static_cast<uint16_t>(message[8] | message[9] << 8);
  }
};

}  // namespace tola::test
