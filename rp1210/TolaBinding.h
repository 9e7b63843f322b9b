/**
 * @brief The eleven functions of the client library libTOLA.so, and its private entries (message
 * notification, put without waiting, lost-address notification, send progress): the only way
 * this library reaches the server and the adapter.
 *
 * The real binding loads the library by its Windows name "TOLA.dll" and binds each function by
 * name, and the private entries when the library has them; tests put a fake in its place. Each
 * binding object holds the library loaded for its life.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "client/TOLA.h"
#include "client/TolaNotify.h"

namespace tola {

class TolaBinding {
 public:
  virtual ~TolaBinding() = default;
  virtual TOLA_HANDLE Connect() = 0;
  virtual uint32_t Disconnect(TOLA_HANDLE handle) = 0;
  virtual uint32_t ConfigFilter(TOLA_HANDLE handle, const TFilterRequest* request) = 0;
  virtual uint32_t GetMessage(TOLA_HANDLE handle, uint8_t* buffer, uint16_t size) = 0;
  virtual uint32_t PutMessage(TOLA_HANDLE handle, const uint8_t* message, int16_t length) = 0;
  virtual uint32_t ClaimAddress(TOLA_HANDLE handle, uint8_t kind, uint8_t address,
                                const uint8_t* name) = 0;
  virtual uint32_t ReleaseAddress(TOLA_HANDLE handle, uint8_t kind) = 0;
  virtual uint32_t GetStatus(TOLA_HANDLE handle) = 0;
  virtual uint32_t GetAdapterVersion(TOLA_HANDLE handle, uint8_t* buffer) = 0;
  virtual uint32_t GetAdapterStatus(TOLA_HANDLE handle, uint8_t* buffer) = 0;
  virtual uint32_t RegAddressLostCallback(TOLA_HANDLE handle, TAddressLostCallback callback) = 0;
  /// The library's put without waiting, which also keeps single frames behind the connection's
  /// transfer to their node; TOLA_PutMessage when the library lacks it.
  virtual uint32_t PutMessageInOrder(TOLA_HANDLE handle, const uint8_t* message,
                                     int16_t length) = 0;
  /// The library's private wait entry; TOLA_BAD_HANDLE also when the library lacks it.
  virtual uint32_t SetMessageNotify(TOLA_HANDLE handle, TOLA_MessageNotify notify,
                                    void* context) = 0;
  /// The library's lost-address notification with a context; TOLA_BAD_HANDLE also when the
  /// library lacks it (a lost address then goes unnoticed here).
  virtual uint32_t SetAddressLostNotify(TOLA_HANDLE handle, TOLA_AddressLostNotify notify,
                                        void* context) = 0;
  /// How far the connection's sending has come; TOLA_BAD_HANDLE also when the library lacks it.
  virtual uint32_t GetSendProgress(TOLA_HANDLE handle, TOLA_SendProgress* progress) = 0;
};

/// Makes a binding; returns null when the library or one of its functions cannot be bound.
using TolaLoader = std::function<std::shared_ptr<TolaBinding>()>;

/// Loads "TOLA.dll" (libTOLA.so) and binds all eleven functions; null when any is missing.
std::shared_ptr<TolaBinding> LoadTolaLibrary();

}  // namespace tola
