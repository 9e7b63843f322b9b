/**
 * @brief libTOLA.so loaded with dlopen and its eleven exports bound by name, as an application
 * binds them. Header-only, so benchmarks use it too.
 */
#pragma once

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
};

}  // namespace tola::test
