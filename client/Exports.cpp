// The library's load and unload hooks, its eleven exports and the RP1210A library's private
// entries: thin shells over TLibraryState.

#include <atomic>
#include <memory>
#include <optional>

#include "client/LibraryState.h"
#include "client/ServerStart.h"
#include "client/TOLA.h"
#include "client/TolaNotify.h"
#include "platform/Process.h"
#include "wire/Zelipc.h"

#define TOLA_EXPORT extern "C" __attribute__((visibility("default")))

namespace tola {
namespace {

// The library state is torn down by the unload hook only, never by static destruction: a child
// forked after load runs the static destructors at its exit and must leave its parent's
// connections alone.
class TStateHolder {
 public:
  constexpr TStateHolder() : state_() {}
  ~TStateHolder() {}
  std::optional<TLibraryState>& Get() { return state_; }

 private:
  union {
    std::optional<TLibraryState> state_;
  };
};

constinit TStateHolder holder;
constinit std::atomic<uint32_t> loadingProcess{0};
constinit std::atomic<bool> loaded{false};

// The state, or null in a forked child and once unloading has begun.
TLibraryState* State() {
  if (!loaded.load() || CurrentProcessId() != loadingProcess.load()) return nullptr;
  return &*holder.Get();
}

std::shared_ptr<TTolaClient> Lookup(TOLA_HANDLE handle) {
  TLibraryState* state = State();
  if (state == nullptr || handle == nullptr) return nullptr;
  return state->Find(reinterpret_cast<uintptr_t>(handle));
}

__attribute__((constructor)) void LibraryLoad() {
  loadingProcess.store(CurrentProcessId());
  holder.Get().emplace(SystemServerStartHooks(reinterpret_cast<const void*>(&LibraryLoad)));
  holder.Get()->Load();
  loaded.store(true);
}

__attribute__((destructor)) void LibraryUnload() {
  if (CurrentProcessId() != loadingProcess.load() || !loaded.exchange(false)) return;
  holder.Get().reset();
}

}  // namespace
}  // namespace tola

using tola::Lookup;

TOLA_EXPORT TOLA_HANDLE TOLA_Connect(void) {
  tola::TLibraryState* state = tola::State();
  if (state == nullptr) return nullptr;
  return reinterpret_cast<TOLA_HANDLE>(state->Connect());
}

TOLA_EXPORT uint32_t TOLA_Disconnect(TOLA_HANDLE handle) {
  tola::TLibraryState* state = tola::State();
  if (state == nullptr || handle == nullptr) return tola::rcBadHandle;
  return state->Disconnect(reinterpret_cast<uintptr_t>(handle));
}

TOLA_EXPORT uint32_t TOLA_ConfigFilter(TOLA_HANDLE handle, const TFilterRequest* request) {
  auto client = Lookup(handle);
  if (!client || request == nullptr) return tola::rcBadHandle;
  return client->ConfigFilter(reinterpret_cast<const uint8_t*>(request));
}

TOLA_EXPORT uint32_t TOLA_GetMessage(TOLA_HANDLE handle, uint8_t* buffer, uint16_t size) {
  auto client = Lookup(handle);
  if (!client || buffer == nullptr) return tola::rcBadHandle;
  return client->GetMessage(buffer, size);
}

TOLA_EXPORT uint32_t TOLA_PutMessage(TOLA_HANDLE handle, const uint8_t* message, int16_t length) {
  auto client = Lookup(handle);
  if (!client || message == nullptr) return tola::rcBadHandle;
  return client->PutMessage(message, length);
}

TOLA_EXPORT uint32_t TOLA_ClaimAddress(TOLA_HANDLE handle, uint8_t kind, uint8_t address,
                                       const uint8_t* name) {
  auto client = Lookup(handle);
  if (!client || name == nullptr) return tola::rcBadHandle;
  return client->ClaimAddress(kind, address, name);
}

TOLA_EXPORT uint32_t TOLA_ReleaseAddress(TOLA_HANDLE handle, uint8_t kind) {
  auto client = Lookup(handle);
  if (!client) return tola::rcBadHandle;
  return client->ReleaseAddress(kind);
}

TOLA_EXPORT uint32_t TOLA_GetStatus(TOLA_HANDLE handle) {
  auto client = Lookup(handle);
  if (!client) return tola::rcBadHandle;
  return client->GetStatus();
}

TOLA_EXPORT uint32_t TOLA_GetAdapterVersion(TOLA_HANDLE handle, uint8_t* buffer) {
  auto client = Lookup(handle);
  if (!client || buffer == nullptr) return tola::rcBadHandle;
  return client->GetAdapterVersion(buffer);
}

TOLA_EXPORT uint32_t TOLA_GetAdapterStatus(TOLA_HANDLE handle, uint8_t* buffer) {
  auto client = Lookup(handle);
  if (!client || buffer == nullptr) return tola::rcBadHandle;
  return client->GetAdapterStatus(buffer);
}

TOLA_EXPORT uint32_t TOLA_RegAddressLostCallback(TOLA_HANDLE handle,
                                                 TAddressLostCallback callback) {
  auto client = Lookup(handle);
  if (!client) return tola::rcBadHandle;
  return client->SetAddressLostCallback(callback);
}

TOLA_EXPORT uint32_t TOLA_SetMessageNotify(TOLA_HANDLE handle, TOLA_MessageNotify notify,
                                           void* context) {
  auto client = Lookup(handle);
  if (!client) return tola::rcBadHandle;
  return client->SetMessageNotify(notify, context);
}

TOLA_EXPORT uint32_t TOLA_PutMessageInOrder(TOLA_HANDLE handle, const uint8_t* message,
                                            int16_t length) {
  auto client = Lookup(handle);
  if (!client || message == nullptr) return tola::rcBadHandle;
  return client->PutMessage(message, length, tola::TPutMode::pmInOrder);
}

TOLA_EXPORT uint32_t TOLA_SetAddressLostNotify(TOLA_HANDLE handle, TOLA_AddressLostNotify notify,
                                               void* context) {
  auto client = Lookup(handle);
  if (!client) return tola::rcBadHandle;
  return client->SetAddressLostNotify(notify, context);
}

TOLA_EXPORT uint32_t TOLA_GetSendProgress(TOLA_HANDLE handle, TOLA_SendProgress* progress) {
  auto client = Lookup(handle);
  if (!client || progress == nullptr) return tola::rcBadHandle;
  return client->GetSendProgress(*progress);
}
