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
// Calls that may be using the state: the unload frees it once none is left.
constinit std::atomic<uint32_t> callsInside{0};

// One export's use of the state, from its start to its return. The call counts itself before it
// looks whether the library is loaded, and the unload marks it unloaded before it looks at the
// count: so either the call finds it unloaded, or the unload waits for the call.
class TCall {
 public:
  TCall() {
    callsInside.fetch_add(1);
    if (loaded.load() && CurrentProcessId() == loadingProcess.load()) state_ = &*holder.Get();
  }
  ~TCall() {
    if (callsInside.fetch_sub(1) == 1 && !loaded.load()) callsInside.notify_all();
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  /// The state, or null in a forked child and once unloading has begun.
  TLibraryState* State() const { return state_; }

 private:
  TLibraryState* state_ = nullptr;
};

// A call on a connection: the connection, or null when the handle is not live.
class TConnectionCall {
 public:
  explicit TConnectionCall(TOLA_HANDLE handle) {
    if (call_.State() != nullptr && handle != nullptr) {
      client_ = call_.State()->Find(reinterpret_cast<uintptr_t>(handle));
    }
  }
  explicit operator bool() const { return client_ != nullptr; }
  TTolaClient* operator->() const { return client_.get(); }

 private:
  TCall call_;  // first, so it ends after the connection is let go
  std::shared_ptr<TTolaClient> client_;
};

TConnectionCall Lookup(TOLA_HANDLE handle) {
  return TConnectionCall(handle);
}

__attribute__((constructor)) void LibraryLoad() {
  loadingProcess.store(CurrentProcessId());
  holder.Get().emplace(SystemServerStartHooks(reinterpret_cast<const void*>(&LibraryLoad)));
  holder.Get()->Load();
  loaded.store(true);
}

__attribute__((destructor)) void LibraryUnload() {
  if (CurrentProcessId() != loadingProcess.load() || !loaded.exchange(false)) return;
  // Calls under way on other threads (a Disconnect that waits for the server, a callback's) end
  // with the state they found.
  for (uint32_t inside = callsInside.load(); inside != 0; inside = callsInside.load()) {
    callsInside.wait(inside);
  }
  holder.Get().reset();
}

}  // namespace
}  // namespace tola

using tola::Lookup;

TOLA_EXPORT TOLA_HANDLE TOLA_Connect(void) {
  const tola::TCall call;
  if (call.State() == nullptr) return nullptr;
  return reinterpret_cast<TOLA_HANDLE>(call.State()->Connect());
}

TOLA_EXPORT uint32_t TOLA_Disconnect(TOLA_HANDLE handle) {
  const tola::TCall call;
  if (call.State() == nullptr || handle == nullptr) return tola::rcBadHandle;
  return call.State()->Disconnect(reinterpret_cast<uintptr_t>(handle));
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
