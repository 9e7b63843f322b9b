// The library's load and unload hooks and its exports: thin shells over Rp1210Library.

#include <atomic>
#include <optional>

#include "platform/Process.h"
#include "rp1210/ErrorTexts.h"
#include "rp1210/RP1210.h"
#include "rp1210/Rp1210Library.h"
#include "rp1210/VendorIni.h"

#define TL121032_EXPORT extern "C" __attribute__((visibility("default")))

namespace tola {
namespace {

// Torn down by the unload hook only, never by static destruction: a child forked after load runs
// the static destructors at its exit and must leave its parent's clients alone.
class LibraryHolder {
 public:
  constexpr LibraryHolder() : library_() {}
  ~LibraryHolder() {}
  std::optional<Rp1210Library>& Get() { return library_; }

 private:
  union {
    std::optional<Rp1210Library> library_;
  };
};

constinit LibraryHolder holder;
constinit std::atomic<uint32_t> loadingProcess{0};
constinit std::atomic<bool> loaded{false};
SystemPacer systemPacer;

// The library state, or null in a forked child and once unloading has begun.
Rp1210Library* Library() {
  if (!loaded.load() || CurrentProcessId() != loadingProcess.load()) return nullptr;
  return &*holder.Get();
}

__attribute__((constructor)) void LibraryLoad() {
  loadingProcess.store(CurrentProcessId());
  // Binding the client library starts the server when none runs, and keeps it up while we are
  // loaded. A failure cannot fail our own load: it is remembered and every connect reports it.
  holder.Get().emplace(LoadTolaLibrary, systemPacer, kVendorIniName);
  loaded.store(true);
}

__attribute__((destructor)) void LibraryUnload() {
  if (CurrentProcessId() != loadingProcess.load() || !loaded.exchange(false)) return;
  holder.Get().reset();
}

const uint8_t* Bytes(const char* data) {
  return reinterpret_cast<const uint8_t*>(data);
}

}  // namespace
}  // namespace tola

using tola::Library;

TL121032_EXPORT int16_t RP1210_ClientConnect(RP1210_HWND window, int16_t deviceId,
                                             const char* protocol, int32_t txBufferSize,
                                             int32_t rxBufferSize, int16_t appPacketizes) {
  tola::Rp1210Library* library = Library();
  if (library == nullptr) return tola::errDllNotInitialized;
  return library->ClientConnect(window, deviceId, protocol, txBufferSize, rxBufferSize,
                                appPacketizes);
}

TL121032_EXPORT int16_t RP1210_ClientDisconnect(int16_t clientId) {
  tola::Rp1210Library* library = Library();
  return library != nullptr ? library->ClientDisconnect(clientId) : tola::errInvalidClientId;
}

TL121032_EXPORT int16_t RP1210_SendMessage(int16_t clientId, const char* message, int16_t length,
                                           int16_t /*notify*/, int16_t /*blocking*/) {
  tola::Rp1210Library* library = Library();
  if (library == nullptr) return tola::errInvalidClientId;
  return library->SendMessage(clientId, tola::Bytes(message), length);
}

TL121032_EXPORT int16_t RP1210_ReadMessage(int16_t clientId, char* buffer, int16_t bufferSize,
                                           int16_t blocking) {
  tola::Rp1210Library* library = Library();
  if (library == nullptr) return -tola::errInvalidClientId;
  return library->ReadMessage(clientId, reinterpret_cast<uint8_t*>(buffer), bufferSize, blocking);
}

TL121032_EXPORT int16_t RP1210_SendCommand(int16_t command, int16_t clientId, const char* data,
                                           int16_t length) {
  tola::Rp1210Library* library = Library();
  if (library == nullptr) return tola::errInvalidClientId;
  return library->SendCommand(command, clientId, tola::Bytes(data), length);
}

TL121032_EXPORT void RP1210_ReadVersion(char* dllMajor, char* dllMinor, char* apiMajor,
                                        char* apiMinor) {
  tola::Rp1210Library::ReadVersion(dllMajor, dllMinor, apiMajor, apiMinor);
}

TL121032_EXPORT int16_t RP1210_GetErrorMsg(int16_t errorCode, char* buffer) {
  return tola::Rp1210Library::GetErrorMsg(errorCode, buffer);
}

TL121032_EXPORT int16_t RP1210_GetHardwareStatus(int16_t clientId, char* buffer, int16_t bufferSize,
                                                 int16_t /*blocking*/) {
  tola::Rp1210Library* library = Library();
  if (library == nullptr) return tola::errInvalidClientId;
  return library->GetHardwareStatus(clientId, reinterpret_cast<uint8_t*>(buffer), bufferSize);
}

TL121032_EXPORT void TL121032_SetMessageSink(TL121032_MessageSink sink, void* context) {
  if (tola::Rp1210Library* library = Library()) library->SetMessageSink(sink, context);
}
