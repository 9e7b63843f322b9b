/**
 * @brief The state of libTL121032.so, one object per process: the client table, the keep-alive
 * binding of the client library, the registered window messages and the message poster, and the
 * eight RP1210A functions that work on them.
 *
 * The keep-alive binding holds libTOLA.so (and so the server) loaded while this library is; each
 * client binds the library again for itself. Destroying the object disconnects every client.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rp1210/ClientTable.h"
#include "rp1210/Pacer.h"
#include "rp1210/RP1210.h"
#include "rp1210/TolaBinding.h"
#include "rp1210/WindowMessages.h"

namespace tola {

class Rp1210Library {
 public:
  /**
   * Binds the keep-alive; a failure is remembered and makes every connect fail with 128.
   * @param[in] loader  makes a binding of the client library (each connect calls it again)
   * @param[in] pacer   clock and sleep of the bounded waits
   * @param[in] iniName the vendor file
   */
  Rp1210Library(TolaLoader loader, Pacer& pacer, std::string iniName);
  ~Rp1210Library();
  Rp1210Library(const Rp1210Library&) = delete;
  Rp1210Library& operator=(const Rp1210Library&) = delete;

  int16_t ClientConnect(RP1210_HWND window, int16_t deviceId, const char* protocol,
                        int32_t txBufferSize, int32_t rxBufferSize, int16_t appPacketizes);
  int16_t ClientDisconnect(int16_t clientId);
  int16_t SendMessage(int16_t clientId, const uint8_t* message, int16_t length);
  int16_t ReadMessage(int16_t clientId, uint8_t* buffer, int16_t size, int16_t blocking);
  int16_t SendCommand(int16_t command, int16_t clientId, const uint8_t* data, int16_t length);
  int16_t GetHardwareStatus(int16_t clientId, uint8_t* buffer, int16_t length);
  void SetMessageSink(TL121032_MessageSink sink, void* context);

  static void ReadVersion(char* dllMajor, char* dllMinor, char* apiMajor, char* apiMinor);
  static int16_t GetErrorMsg(int16_t code, char* buffer);

  /// Waits until every window message posted so far has reached the sink.
  void FlushPosts() { poster_.Flush(); }

 private:
  int16_t Connect(RP1210_HWND window, const char* protocol, int32_t txBufferSize,
                  int32_t rxBufferSize, int16_t appPacketizes);

  const TolaLoader loader_;
  Pacer& pacer_;
  const std::string iniName_;

  std::mutex keepAliveLock_;
  std::shared_ptr<TolaBinding> keepAlive_;
  bool loadFailed_ = false;

  WindowMessageRegistry registry_;
  MessagePoster poster_;  // before the table: client threads post until they are stopped
  ClientTable table_;
};

}  // namespace tola
