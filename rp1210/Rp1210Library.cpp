/*
 * Implements the RP1210A entry points on top of a table of client contexts. ClientConnect resolves
 * the protocol string, binds the client library afresh, reads the vendor file and hands the
 * resulting options to a new ClientContext; the context is then entered in the table, and its slot
 * index becomes the client id. The later calls look the id up in the table and forward to that
 * context, or return the invalid-client error when it is absent. A separate keep-alive binding,
 * guarded by keepAliveLock_ together with loadFailed_, is made in the constructor and can be
 * dropped and recreated through two SendCommand codes. Destruction empties the table and closes
 * all clients in parallel before releasing the keep-alive.
 */
#include "rp1210/Rp1210Library.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/Thread.h"
#include "rp1210/ErrorTexts.h"
#include "rp1210/VendorIni.h"

namespace tola {
namespace {

// Pause, in milliseconds, between starting a connected J1708 client's disconnect and closing it.
constexpr uint32_t kJ1708DisconnectDelayMs = 700;
// Command codes that SendCommand handles itself when the client id does not name a connected
// client.
constexpr int16_t kReleaseKeepAlive = 300;
constexpr int16_t kCreateKeepAlive = 301;

// One accepted protocol string, with the protocol kind and channel it selects.
struct ProtocolName {
  std::string_view name;
  ProtocolKind kind;
  int channel;
};

// A bare name selects channel 1, so "J1939" and "J1939:Channel=1" give the same result; no other
// strings are accepted.
constexpr ProtocolName kProtocols[] = {
    {"J1708", ProtocolKind::pkJ1708, 1},       {"J1939", ProtocolKind::pkJ1939, 1},
    {"CAN", ProtocolKind::pkCan, 1},           {"J1939:Channel=1", ProtocolKind::pkJ1939, 1},
    {"CAN:Channel=1", ProtocolKind::pkCan, 1}, {"J1939:Channel=2", ProtocolKind::pkJ1939, 2},
    {"CAN:Channel=2", ProtocolKind::pkCan, 2},
};

// Returns the entry whose name equals protocol when only ASCII letter case is ignored, e.g.
// "can:channel=2" gives CAN on channel 2. Returns null for a null pointer, an unknown name, or a
// name with extra characters such as a trailing space.
const ProtocolName* FindProtocol(const char* protocol) {
  if (protocol == nullptr) return nullptr;
  const std::string_view given(protocol);
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (const ProtocolName& entry : kProtocols) {
    // The size check comes first because std::equal with three iterators reads as many characters
    // of entry.name as given has.
    if (given.size() == entry.name.size() &&
        std::equal(given.begin(), given.end(), entry.name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

// A failed load is only logged and remembered; the object stays usable, so command 301 can retry
// the load later.
Rp1210Library::Rp1210Library(TolaLoader loader, Pacer& pacer, std::string iniName)
    : loader_(std::move(loader)), pacer_(pacer), iniName_(std::move(iniName)) {
  keepAlive_ = loader_();
  loadFailed_ = keepAlive_ == nullptr;
  if (loadFailed_) DebugOutput("TL121032: the client library TOLA.dll could not be bound");
}

Rp1210Library::~Rp1210Library() {
  // Every client hands over and closes at once, so their waits overlap instead of adding up.
  const auto contexts = table_.TakeAll();
  // BeginDisconnect runs on all contexts before any closer starts, so every client stops accepting
  // work before the first one blocks in Disconnect.
  for (const auto& context : contexts) context->BeginDisconnect();
  std::vector<std::unique_ptr<Thread>> closers;
  for (const auto& context : contexts) {
    auto closer =
        std::make_unique<Thread>("tola-rp-close", [context](Thread&) { context->Disconnect(); });
    try {
      closer->Start();
      closers.push_back(std::move(closer));
    } catch (const std::exception&) {
      context->Disconnect();  // no thread to spare: this one closes here
    }
  }
  // The keep-alive is dropped only after every closer thread has been waited for.
  for (const auto& closer : closers) closer->WaitFor();
  std::lock_guard lock(keepAliveLock_);
  keepAlive_.reset();
}

// deviceId is ignored; any exception thrown while connecting is reported as the library not being
// initialized rather than escaping through the C interface.
int16_t Rp1210Library::ClientConnect(RP1210_HWND window, int16_t /*deviceId*/, const char* protocol,
                                     int32_t txBufferSize, int32_t rxBufferSize,
                                     int16_t appPacketizes) {
  try {
    return Connect(window, protocol, txBufferSize, rxBufferSize, appPacketizes);
  } catch (const std::exception&) {
    return errDllNotInitialized;
  }
}

int16_t Rp1210Library::Connect(RP1210_HWND window, const char* protocol, int32_t txBufferSize,
                               int32_t rxBufferSize, int16_t appPacketizes) {
  // The protocol is checked before the load state, so a bad protocol string reports
  // errInvalidProtocol even when the keep-alive never loaded.
  const ProtocolName* name = FindProtocol(protocol);
  if (name == nullptr) return errInvalidProtocol;
  {
    std::lock_guard lock(keepAliveLock_);
    if (loadFailed_) return errDllNotInitialized;
  }
  // Each client gets its own binding, independent of the keep-alive, so releasing the keep-alive
  // does not take it away.
  std::shared_ptr<TolaBinding> binding = loader_();
  if (!binding) return errDllNotInitialized;

  // The vendor file is read again on every connect, so an edited file applies to the next client.
  const VendorSettings settings = ReadVendorSettings(iniName_);
  ClientOptions options;
  options.window = window;
  options.kind = name->kind;
  options.channel = name->channel;
  options.txBufferSize = txBufferSize;
  options.rxBufferSize = rxBufferSize;
  // Registering a name seen before returns the same number; an empty name gives 0.
  options.message = registry_.Register(settings.messageString);
  options.errorMessage = registry_.Register(settings.errorString);
  options.canBitRate = settings.canBitRate;

  auto context = std::make_shared<ClientContext>(std::move(binding), pacer_, poster_);
  // A context whose connect failed is still disconnected before the error is returned.
  if (const int16_t error = context->Connect(options)) {
    context->Disconnect();
    return error;
  }
  // A negative id means the table has no free slot; the id is visible to other calls from here on,
  // before the link wait.
  const int id = table_.Insert(context);
  if (id < 0) {
    context->Disconnect();
    return errClientAreaFull;
  }
  // The link wait comes first, then the CAN bit rate or the J1939 transport mode; J1708 needs
  // neither. Only appPacketizes equal to 1 selects application packetizing.
  int16_t error = context->WaitForLink() ? 0 : errHardwareNotResponding;
  if (error == 0 && name->kind == ProtocolKind::pkCan) error = context->SetCanBitRate();
  if (error == 0 && name->kind == ProtocolKind::pkJ1939) {
    error = context->SetTransportMode(appPacketizes == 1);
  }
  if (error != 0) {
    // A failed setup frees the id again, naming this context as well as the id.
    table_.Remove(id, context.get());
    context->Disconnect();
    return error;
  }
  return static_cast<int16_t>(id);
}

int16_t Rp1210Library::ClientDisconnect(int16_t clientId) {
  const auto context = table_.ContextOf(clientId);
  if (!context) return errInvalidClientId;
  // Read before BeginDisconnect, because only a J1708 client that was still connected gets the
  // drain delay.
  const bool j1708 = context->Kind() == ProtocolKind::pkJ1708 && context->Connected();
  // The id stays taken until the connection has closed: sends meanwhile answer that the hardware
  // is not responding, as they do for a client that is no longer connected.
  context->BeginDisconnect();
  // Gives the last J1708 messages time to leave.
  if (j1708) pacer_.Sleep(kJ1708DisconnectDelayMs);
  context->Disconnect();
  // The result depends on Remove still finding this same context under the id.
  return table_.Remove(clientId, context.get()) ? 0 : errInvalidClientId;
}

int16_t Rp1210Library::SendMessage(int16_t clientId, const uint8_t* message, int16_t length) {
  const auto context = table_.ContextOf(clientId);
  return context ? context->Send(message, length) : errInvalidClientId;
}

int16_t Rp1210Library::ReadMessage(int16_t clientId, uint8_t* buffer, int16_t size,
                                   int16_t blocking) {
  const auto context = table_.ContextOf(clientId);
  // ReadMessage reports errors negated, so an unknown id gives -errInvalidClientId; blocking
  // counts only when it equals 1.
  if (!context) return -errInvalidClientId;
  return static_cast<int16_t>(context->Read(buffer, size, blocking == 1));
}

int16_t Rp1210Library::SendCommand(int16_t command, int16_t clientId, const uint8_t* data,
                                   int16_t length) {
  const auto context = table_.ContextOf(clientId);
  // A connected client receives every command, including 300 and 301; the keep-alive commands act
  // only when the id names no connected client.
  if (context && context->Connected()) return context->Command(command, data, length);
  if (command == kReleaseKeepAlive) {
    std::lock_guard lock(keepAliveLock_);
    // Releasing does not set loadFailed_, so later connects still bind their own library.
    keepAlive_.reset();
    return 0;
  }
  if (command == kCreateKeepAlive) {
    std::lock_guard lock(keepAliveLock_);
    // An existing keep-alive is kept as it is. A successful fresh load clears loadFailed_, which
    // reopens connects after a failed constructor load.
    if (!keepAlive_) keepAlive_ = loader_();
    if (!keepAlive_) return -1;
    loadFailed_ = false;
    return 0;
  }
  return errInvalidClientId;
}

int16_t Rp1210Library::GetHardwareStatus(int16_t clientId, uint8_t* buffer, int16_t length) {
  const auto context = table_.ContextOf(clientId);
  return context ? context->HardwareStatus(buffer, length) : errInvalidClientId;
}

void Rp1210Library::SetMessageSink(TL121032_MessageSink sink, void* context) {
  poster_.SetSink(sink, context);
}

void Rp1210Library::ReadVersion(char* dllMajor, char* dllMinor, char* apiMajor, char* apiMinor) {
  // Each non-null target receives one character, in argument order: '1', '0', '2', '0'.
  const char version[] = {'1', '0', '2', '0'};
  char* const targets[] = {dllMajor, dllMinor, apiMajor, apiMinor};
  for (int i = 0; i < 4; ++i) {
    if (targets[i] != nullptr) *targets[i] = version[i];
  }
}

int16_t Rp1210Library::GetErrorMsg(int16_t code, char* buffer) {
  if (buffer == nullptr) return errInvalidCommand;
  const char* text = ErrorText(code);
  if (text == nullptr) return errCodeNotFound;
  // The buffer is zeroed and at most kErrorTextSize - 1 characters are copied, so a longer text is
  // cut and the result is always terminated; the buffer must hold kErrorTextSize bytes.
  std::memset(buffer, 0, kErrorTextSize);
  std::memcpy(buffer, text, std::min<size_t>(std::strlen(text), kErrorTextSize - 1));
  return 0;
}

}  // namespace tola
