/**
 * @brief libTOLA.so loaded with dlopen and its eleven exports bound by name, as an application
 * binds them. Header-only, so benchmarks use it too.
 */
#pragma once

#include <dlfcn.h>

#include <string>

#include "client/TOLA.h"
#include "tests/helpers/ExportBinder.h"

namespace tola::test {

struct TolaLibrary {
  void* library = nullptr;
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
    ExportBinder bind(library, folder + "/libTOLA.so");
    bind(Connect, "TOLA_Connect");
    bind(Disconnect, "TOLA_Disconnect");
    bind(ConfigFilter, "TOLA_ConfigFilter");
    bind(GetMessage, "TOLA_GetMessage");
    bind(PutMessage, "TOLA_PutMessage");
    bind(ClaimAddress, "TOLA_ClaimAddress");
    bind(ReleaseAddress, "TOLA_ReleaseAddress");
    bind(GetStatus, "TOLA_GetStatus");
    bind(GetAdapterVersion, "TOLA_GetAdapterVersion");
    bind(GetAdapterStatus, "TOLA_GetAdapterStatus");
    bind(RegAddressLostCallback, "TOLA_RegAddressLostCallback");
    return bind.All();
  }
  void Unload() {
    if (library != nullptr) dlclose(library);
    library = nullptr;
  }
};

}  // namespace tola::test
