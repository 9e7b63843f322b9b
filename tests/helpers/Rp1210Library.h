/**
 * @brief libTL121032.so loaded with dlopen and its exports bound by name, as an RP1210A
 * application binds them, with the few calls tests make of them. Header-only.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "rp1210/RP1210.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/BoundLibrary.h"
#include "tests/helpers/WaitUntil.h"

namespace tola::test {

// Loads libTL121032.so from the binary folder and binds each export by name into a function
// pointer typed from the header's declaration. Every pointer starts null and the wrappers call
// them without checking, so Load must have returned true first. The wrappers fill in the arguments
// tests never vary and pass byte vectors as the char buffers the API takes. Read polls ReadMessage
// until enough records have arrived or the limit has passed.
struct Rp1210Library : BoundLibrary {
  using Bytes = std::vector<uint8_t>;

// Each member is named after its export without the RP1210_ prefix and typed from its declaration,
// so a signature change in RP1210.h changes the member with it.
#define RP1210_FUNCTION(name) decltype(&RP1210_##name) name = nullptr
  RP1210_FUNCTION(ClientConnect);
  RP1210_FUNCTION(ClientDisconnect);
  RP1210_FUNCTION(SendMessage);
  RP1210_FUNCTION(ReadMessage);
  RP1210_FUNCTION(SendCommand);
  RP1210_FUNCTION(ReadVersion);
  RP1210_FUNCTION(GetErrorMsg);
  RP1210_FUNCTION(GetHardwareStatus);
#undef RP1210_FUNCTION
  decltype(&TL121032_SetMessageSink) SetMessageSink = nullptr;

  bool Load() {
    if (!Open(BinDirectory() + "/libTL121032.so")) return false;
    // Every Bind is still tried after one fails; Load is false if any of them failed.
    bool all = true;
    all &= Bind(ClientConnect, "RP1210_ClientConnect");
    all &= Bind(ClientDisconnect, "RP1210_ClientDisconnect");
    all &= Bind(SendMessage, "RP1210_SendMessage");
    all &= Bind(ReadMessage, "RP1210_ReadMessage");
    all &= Bind(SendCommand, "RP1210_SendCommand");
    all &= Bind(ReadVersion, "RP1210_ReadVersion");
    all &= Bind(GetErrorMsg, "RP1210_GetErrorMsg");
    all &= Bind(GetHardwareStatus, "RP1210_GetHardwareStatus");
    all &= Bind(SetMessageSink, "TL121032_SetMessageSink");
    return all;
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
          // Each check drains everything pending, so more than `count` records can be returned; a
          // result of 0 or below ends the drain.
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
    // A nonzero result yields an empty vector instead of the 16 bytes.
    if (GetHardwareStatus(id, info, 16, 0) != 0) return {};
    return Bytes(info, info + 16);
  }
};

}  // namespace tola::test
