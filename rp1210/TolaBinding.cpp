/*
 * Binds the client library's exports by name into an object implementing TolaBinding, each virtual
 * method forwarding to one bound function pointer. LoadTolaLibrary loads the library, moves it
 * into a new LoadedTola and calls Bind; the object is returned only when all eleven required
 * exports were found. Four further exports are optional, and their methods either fall back to
 * TOLA_PutMessage or return TOLA_BAD_HANDLE when the export is absent. The DynamicLibrary member
 * is held by the binding for as long as the shared pointer lives.
 */
#include "rp1210/TolaBinding.h"

#include <optional>

#include "platform/DebugOutput.h"
#include "platform/DynamicLibrary.h"

namespace tola {
namespace {

// Owns the loaded library; each function pointer stays null until Bind fills it.
class LoadedTola final : public TolaBinding {
 public:
  explicit LoadedTola(DynamicLibrary library) : library_(std::move(library)) {}

  // Tries every required name even after a failure, so the debug output lists each missing export;
  // returns false if any of the eleven is missing.
  bool Bind() {
    bool all = true;
    // The lookup type is the member's own declared type with the reference removed, so each
    // pointer gets its export's exact signature without naming it twice.
    auto bind = [&](auto& function, const char* name) {
      function = library_.Function<std::remove_reference_t<decltype(function)>>(name);
      if (function == nullptr) DebugOutput(std::string("TOLA.dll lacks ") + name);
      // Once an export is missing, all stays false for the rest of the calls.
      all = all && function != nullptr;
    };
    bind(connect_, "TOLA_Connect");
    bind(disconnect_, "TOLA_Disconnect");
    bind(configFilter_, "TOLA_ConfigFilter");
    bind(getMessage_, "TOLA_GetMessage");
    bind(putMessage_, "TOLA_PutMessage");
    bind(claimAddress_, "TOLA_ClaimAddress");
    bind(releaseAddress_, "TOLA_ReleaseAddress");
    bind(getStatus_, "TOLA_GetStatus");
    bind(getAdapterVersion_, "TOLA_GetAdapterVersion");
    bind(getAdapterStatus_, "TOLA_GetAdapterStatus");
    bind(regAddressLostCallback_, "TOLA_RegAddressLostCallback");
    // Optional: without it the receive thread polls.
    setMessageNotify_ =
        library_.Function<decltype(&TOLA_SetMessageNotify)>("TOLA_SetMessageNotify");
    // Optional: without it a transfer waiting for its node holds the transmit thread 25 ms a try.
    putMessageInOrder_ =
        library_.Function<decltype(&TOLA_PutMessageInOrder)>("TOLA_PutMessageInOrder");
    // Optional: the public lost-address callback carries no context, so without this entry a
    // client is not told that its protected address was lost.
    setAddressLostNotify_ =
        library_.Function<decltype(&TOLA_SetAddressLostNotify)>("TOLA_SetAddressLostNotify");
    // Optional: without it a disconnect does not wait for the connection's transfers.
    getSendProgress_ = library_.Function<decltype(&TOLA_GetSendProgress)>("TOLA_GetSendProgress");
    // Only the required exports decide the result; a missing optional export just leaves its
    // pointer null.
    return all;
  }

  // These forwarders call the required pointers without a null check, so they rely on Bind having
  // returned true.
  TOLA_HANDLE Connect() override { return connect_(); }
  uint32_t Disconnect(TOLA_HANDLE handle) override { return disconnect_(handle); }
  uint32_t ConfigFilter(TOLA_HANDLE handle, const TFilterRequest* request) override {
    return configFilter_(handle, request);
  }
  uint32_t GetMessage(TOLA_HANDLE handle, uint8_t* buffer, uint16_t size) override {
    return getMessage_(handle, buffer, size);
  }
  uint32_t PutMessage(TOLA_HANDLE handle, const uint8_t* message, int16_t length) override {
    return putMessage_(handle, message, length);
  }
  uint32_t PutMessageInOrder(TOLA_HANDLE handle, const uint8_t* message, int16_t length) override {
    // Falls back to the waiting put, so a send still goes out from a library that lacks the
    // in-order entry.
    if (putMessageInOrder_ == nullptr) return putMessage_(handle, message, length);
    return putMessageInOrder_(handle, message, length);
  }
  uint32_t ClaimAddress(TOLA_HANDLE handle, uint8_t kind, uint8_t address,
                        const uint8_t* name) override {
    return claimAddress_(handle, kind, address, name);
  }
  uint32_t ReleaseAddress(TOLA_HANDLE handle, uint8_t kind) override {
    return releaseAddress_(handle, kind);
  }
  uint32_t GetStatus(TOLA_HANDLE handle) override { return getStatus_(handle); }
  uint32_t GetAdapterVersion(TOLA_HANDLE handle, uint8_t* buffer) override {
    return getAdapterVersion_(handle, buffer);
  }
  uint32_t GetAdapterStatus(TOLA_HANDLE handle, uint8_t* buffer) override {
    return getAdapterStatus_(handle, buffer);
  }
  uint32_t RegAddressLostCallback(TOLA_HANDLE handle, TAddressLostCallback callback) override {
    return regAddressLostCallback_(handle, callback);
  }
  uint32_t SetMessageNotify(TOLA_HANDLE handle, TOLA_MessageNotify notify, void* context) override {
    if (setMessageNotify_ == nullptr) return TOLA_BAD_HANDLE;
    return setMessageNotify_(handle, notify, context);
  }
  uint32_t SetAddressLostNotify(TOLA_HANDLE handle, TOLA_AddressLostNotify notify,
                                void* context) override {
    if (setAddressLostNotify_ == nullptr) return TOLA_BAD_HANDLE;
    return setAddressLostNotify_(handle, notify, context);
  }
  uint32_t GetSendProgress(TOLA_HANDLE handle, TOLA_SendProgress* progress) override {
    if (getSendProgress_ == nullptr) return TOLA_BAD_HANDLE;
    return getSendProgress_(handle, progress);
  }

 private:
  // Holds the loaded library that every function pointer below was looked up in.
  DynamicLibrary library_;
  decltype(&TOLA_Connect) connect_ = nullptr;
  decltype(&TOLA_Disconnect) disconnect_ = nullptr;
  decltype(&TOLA_ConfigFilter) configFilter_ = nullptr;
  decltype(&TOLA_GetMessage) getMessage_ = nullptr;
  decltype(&TOLA_PutMessage) putMessage_ = nullptr;
  decltype(&TOLA_ClaimAddress) claimAddress_ = nullptr;
  decltype(&TOLA_ReleaseAddress) releaseAddress_ = nullptr;
  decltype(&TOLA_GetStatus) getStatus_ = nullptr;
  decltype(&TOLA_GetAdapterVersion) getAdapterVersion_ = nullptr;
  decltype(&TOLA_GetAdapterStatus) getAdapterStatus_ = nullptr;
  decltype(&TOLA_RegAddressLostCallback) regAddressLostCallback_ = nullptr;
  // The four optional entries; each may still be null after a successful Bind.
  decltype(&TOLA_SetMessageNotify) setMessageNotify_ = nullptr;
  decltype(&TOLA_PutMessageInOrder) putMessageInOrder_ = nullptr;
  decltype(&TOLA_SetAddressLostNotify) setAddressLostNotify_ = nullptr;
  decltype(&TOLA_GetSendProgress) getSendProgress_ = nullptr;
};

}  // namespace

// Every call loads and binds anew; Rp1210Library keeps one such binding per client plus one as
// keep-alive.
std::shared_ptr<TolaBinding> LoadTolaLibrary() {
  std::optional<DynamicLibrary> library = DynamicLibrary::Load("TOLA.dll");
  if (!library) return nullptr;
  auto binding = std::make_shared<LoadedTola>(std::move(*library));
  // On a failed Bind, the only reference is dropped here, destroying the binding together with its
  // DynamicLibrary.
  if (!binding->Bind()) return nullptr;
  return binding;
}

}  // namespace tola
