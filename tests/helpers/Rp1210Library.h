/**
 * @brief libTL121032.so loaded with dlopen and its exports bound by name, as an RP1210A
 * application binds them. Header-only.
 */
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rp1210/RP1210.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/ExportBinder.h"
#include "tests/helpers/WaitUntil.h"

namespace tola::test {

struct Rp1210Library {
  using Bytes = std::vector<uint8_t>;

  void* library = nullptr;
// clang-format off
#define RP1210_EXPORTS(X) \
  X(ClientConnect) X(ClientDisconnect) X(SendMessage) X(ReadMessage) \
  X(SendCommand) X(ReadVersion) X(GetErrorMsg) X(GetHardwareStatus)
// clang-format on
#define RP1210_FUNCTION(name) decltype(&RP1210_##name) name = nullptr;
  RP1210_EXPORTS(RP1210_FUNCTION)
#undef RP1210_FUNCTION
  decltype(&TL121032_SetMessageSink) SetMessageSink = nullptr;

  /// Loads the build's libTL121032.so (which loads libTOLA.so); false when it or an export is
  /// missing.
  bool Load() {
    ExportBinder bind(library, BinDirectory() + "/libTL121032.so");
#define RP1210_BIND(name) bind(name, "RP1210_" #name);
    RP1210_EXPORTS(RP1210_BIND)
#undef RP1210_BIND
    bind(SetMessageSink, "TL121032_SetMessageSink");
    return bind.All();
  }
#undef RP1210_EXPORTS
  void Unload() {
    if (library != nullptr) dlclose(library);
    library = nullptr;
  }

  int16_t Connect(const char* protocol, RP1210_HWND window = nullptr) {
    return ClientConnect(window, 1, protocol, 0, 0, 0);
  }
  int16_t Send(int16_t id, const Bytes& message) {
    return SendMessage(id, reinterpret_cast<const char*>(message.data()),
                       static_cast<int16_t>(message.size()), 0, 0);
  }
  int16_t Command(int16_t command, int16_t id, const Bytes& data) {
    return SendCommand(command, id, reinterpret_cast<const char*>(data.data()),
                       static_cast<int16_t>(data.size()));
  }
  /// Records until `count` have arrived or `limit` has passed.
  std::vector<Bytes> Read(int16_t id, size_t count, std::chrono::milliseconds limit) {
    std::vector<Bytes> records;
    char buffer[4096];
    WaitUntil(
        [&] {
          int16_t n;
          while ((n = ReadMessage(id, buffer, sizeof buffer, 0)) > 0) {
            records.emplace_back(buffer, buffer + n);
          }
          return records.size() >= count;
        },
        limit);
    return records;
  }
  Bytes HardwareStatus(int16_t id) {
    char info[16] = {};
    if (GetHardwareStatus(id, info, 16, 0) != 0) return {};
    return Bytes(info, info + 16);
  }
};

}  // namespace tola::test
