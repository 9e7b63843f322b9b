#include "rp1210/ClientContext.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/Processor.h"
#include "rp1210/ErrorTexts.h"

namespace tola {
namespace {

constexpr uint32_t kLinkConnected = 0x0102;  // TOLA_GetStatus, low 16 bits
constexpr uint32_t kLinkWaitMs = 5000;
constexpr uint32_t kLinkPollMs = 100;
constexpr uint32_t kModePollMs = 150;
constexpr uint32_t kModeWaitMs = 5000;
constexpr uint8_t kRawRequest = 0x20;
constexpr uint8_t kSetCanBitRate = 0x0C;
constexpr uint8_t kTransportMode = 0x36;
constexpr uint8_t kJ1708ModeRequest = 0x45;
constexpr uint8_t kChannelBusy = 0x08;
constexpr uint8_t kServerModeBit = 0x80;

// Status bytes of TOLA_GetAdapterStatus.
constexpr int kConnections = 1;
constexpr int kCan1Status = 2;
constexpr int kCan2Status = 3;
constexpr int kJ1708Status = 4;

constexpr int32_t kDefaultRing = 8192;
constexpr int32_t kMinRing = 1024;
constexpr int32_t kMaxRing = 32768;
// A ring holds a message of up to its size - 3 bytes (length prefix, and never completely full).
constexpr uint32_t kRecordRing = kMaxRecord + 3;

}  // namespace

ClientContext::ClientContext(std::shared_ptr<TolaBinding> tola, Pacer& pacer, MessagePoster& poster)
    : tola_(std::move(tola)), pacer_(pacer), poster_(poster) {}

ClientContext::~ClientContext() {
  Disconnect();
}

uint32_t ClientContext::RingSize(int32_t requested) {
  const int32_t size = requested == 0 ? kDefaultRing : std::clamp(requested, kMinRing, kMaxRing);
  return std::max(static_cast<uint32_t>(size), kRecordRing);
}

int16_t ClientContext::Connect(const ClientOptions& options) {
  std::lock_guard lock(commandLock_);
  options_ = options;
  try {
    receiveRing_ = std::make_unique<ByteRing>(RingSize(options.rxBufferSize));
    transmitRing_ = std::make_unique<ByteRing>(RingSize(options.txBufferSize));
  } catch (const std::exception&) {
    return errNotEnoughMemory;
  }
  TOLA_HANDLE handle = tola_->Connect();
  if (handle == nullptr) return errClientAreaFull;
  handle_.store(handle);
  notified_ = tola_->SetMessageNotify(handle, OnArrival, this) == TOLA_SUCCESS;
  // Removed by the connection's close, which ends every call of it.
  tola_->SetAddressLostNotify(handle, OnAddressLost, this);
  try {
    receiver_ = std::make_unique<Thread>("tola-rp-rx", [this](Thread& self) { ReceiveLoop(self); });
    transmitter_ =
        std::make_unique<Thread>("tola-rp-tx", [this](Thread& self) { TransmitLoop(self); });
    receiver_->Start();
    transmitter_->Start();
  } catch (const std::exception&) {
    DisconnectLocked(false);
    return errNotEnoughMemory;
  }

  uint8_t status[6];
  sendsBitRate_ =
      options.kind == ProtocolKind::pkCan && ReadAdapterStatus(status) && status[kConnections] < 2;
  if (options.kind == ProtocolKind::pkJ1708 && ReadAdapterStatus(status) &&
      (status[kJ1708Status] & kServerModeBit)) {
    DisconnectLocked(false);
    return errConnectNotAllowed;
  }
  connected_.store(true);
  return 0;
}

bool ClientContext::WaitForLink() {
  const uint32_t start = pacer_.Now();
  while (!LinkConnected()) {
    if (TicksBetween(start, pacer_.Now()) >= kLinkWaitMs) return false;
    pacer_.Sleep(kLinkPollMs);
  }
  return true;
}

int16_t ClientContext::SetCanBitRate() {
  std::lock_guard lock(commandLock_);
  if (!sendsBitRate_) return 0;
  const uint8_t rate = options_.canBitRate == 1000 ? 2 : options_.canBitRate == 500 ? 1 : 0;
  const uint8_t request[] = {kRawRequest, kSetCanBitRate, 0x01, rate};
  const uint32_t result = tola_->PutMessage(handle_.load(), request, sizeof request);
  return result == TOLA_SUCCESS ? 0 : errHardwareNotResponding;
}

bool ClientContext::AwaitStatus(uint32_t periodMs, bool (*confirmed)(const uint8_t*, bool),
                                bool on) {
  const uint32_t start = pacer_.Now();
  for (;;) {
    uint8_t status[6];
    if (ReadAdapterStatus(status) && confirmed(status, on)) return true;
    if (TicksBetween(start, pacer_.Now()) >= kModeWaitMs) return false;
    pacer_.Sleep(periodMs);
  }
}

int16_t ClientContext::SetTransportMode(bool on) {
  std::lock_guard lock(commandLock_);
  uint8_t status[6];
  if (!ReadAdapterStatus(status)) return errHardwareNotResponding;
  auto modeIs = [](const uint8_t* s, bool wanted) {
    return ((s[kCan1Status] & kServerModeBit) != 0) == wanted;
  };
  if (modeIs(status, on)) return 0;
  if (status[kConnections] > 1) return errConnectNotAllowed;
  transportModeSet_ = on;
  SendRaw({kRawRequest, kTransportMode, static_cast<uint8_t>(on ? 1 : 0)});
  return AwaitStatus(kModePollMs, modeIs, on) ? 0 : errHardwareNotResponding;
}

void ClientContext::BeginDisconnect() {
  connected_.store(false);
  closing_.store(true);
  if (transmitRing_) transmitRing_->Wake();
}

void ClientContext::Disconnect() {
  std::lock_guard lock(commandLock_);
  DisconnectLocked(true);
}

void ClientContext::DisconnectLocked(bool handOver) {
  const TOLA_HANDLE handle = handle_.load();
  // What RP1210_SendMessage accepted was reported sent: the transmit thread hands it to the client
  // library, and lets the transfers it started end, before the connection closes (whose close in
  // turn waits for the server to read the rest).
  if (!handOver) stop_.store(true);
  BeginDisconnect();
  if (transmitter_) {
    if (!handOver) transmitter_->Terminate();
    transmitter_->WaitFor();
    transmitter_.reset();
  }
  // A mode this client switched on ends with it, whoever else is connected: straight to the
  // server, not through the mode commands, which refuse while others are connected. The request
  // goes after the client's own messages, which were queued for that mode, and before the
  // connection's close, which waits for the server to read it.
  if (handle != nullptr && j1708ModeSet_) SendRaw({kRawRequest, kJ1708ModeRequest, 0});
  if (handle != nullptr && transportModeSet_) SendRaw({kRawRequest, kTransportMode, 0});
  j1708ModeSet_ = transportModeSet_ = false;
  stop_.store(true);
  WakeReceiver();
  if (receiveRing_) receiveRing_->Wake();
  if (receiver_) {
    receiver_->Terminate();
    receiver_->WaitFor();
    receiver_.reset();
  }
  if (handle == nullptr) return;
  if (notified_) tola_->SetMessageNotify(handle, nullptr, nullptr);  // waits for a call in flight
  notified_ = false;
  if (claimed_.exchange(false)) {
    tola_->ReleaseAddress(handle, KindByte(ProtocolKind::pkJ1939, options_.channel));
  }
  tola_->Disconnect(handle);
  handle_.store(nullptr);
  if (const uint64_t lost = receiveLost_.exchange(0)) {
    DebugOutput("TL121032: " + std::to_string(lost) + " records lost to a full receive queue");
  }
  if (receiveRing_) receiveRing_->Clear();
  if (transmitRing_) transmitRing_->Clear();
}

bool ClientContext::ReadAdapterStatus(uint8_t status[6]) {
  return tola_->GetAdapterStatus(handle_.load(), status) == TOLA_SUCCESS;
}

bool ClientContext::LinkConnected() {
  const TOLA_HANDLE handle = handle_.load();
  return handle != nullptr && (tola_->GetStatus(handle) & 0xFFFF) == kLinkConnected;
}

void ClientContext::SendRaw(std::initializer_list<uint8_t> request) {
  // Not acknowledged: the caller confirms by the adapter status where it matters.
  tola_->PutMessage(handle_.load(), request.begin(), static_cast<int16_t>(request.size()));
}

int16_t ClientContext::Send(const uint8_t* message, int32_t length) {
  if (message == nullptr) return errInvalidClientId;
  if (closing_.load() || !LinkConnected()) return errHardwareNotResponding;
  // Another node took the protected address: nothing goes out until an address is protected
  // again.
  if (addressLost_.load()) return errAddressLost;
  uint8_t api[kMaxSendApiMessage];
  int apiLength = 0;
  if (const int16_t error =
          ToApiMessage(options_.kind, options_.channel, message, length, api, apiLength)) {
    return error;
  }
  // Nor anything from the lost address until that one is: the transmit thread would drop it.
  if (FromLostAddress(api, apiLength)) return errAddressLost;
  // More than 8 data bytes to one node travel by a directed transfer, which needs our own address.
  constexpr int kLongJ1939 = 15;
  if (options_.kind == ProtocolKind::pkJ1939 && length >= kLongJ1939 && message[5] != 255 &&
      !(message[3] & 0x80) && !claimed_.load()) {
    return errAddressNeverClaimed;
  }
  if (transmitRing_->Push(api, apiLength) == 0) return errTxQueueFull;
  return 0;
}

int32_t ClientContext::Read(uint8_t* buffer, int32_t size, bool blocking) {
  if (buffer == nullptr) return -errInvalidClientId;
  if (stop_.load()) return -errClientDisconnected;
  int n = receiveRing_->Pop(buffer, size);
  // Nothing queued: a read waits only while the link is up. No event wakes a blocked read when the
  // server goes (killed, or ended), so it looks at the link again now and then, and ends as a read
  // started at that moment would.
  while (n == 0 && !stop_.load()) {
    if (!LinkConnected()) return stop_.load() ? -errClientDisconnected : -errHardwareNotResponding;
    if (!blocking) {
      // An application that polls keeps its processor busy; the threads that bring its messages
      // (this library's receive thread, the client library's, the server's) go first.
      LetWaitingThreadsRun();
      return 0;
    }
    n = receiveRing_->PopWait(buffer, size, stop_, kBlockedLinkCheckMs);
  }
  if (stop_.load()) return -errClientDisconnected;
  return n < 0 ? -errMessageTooLong : n;
}

void ClientContext::Deliver(const uint8_t* record, int length, intptr_t postLength) {
  if (receiveRing_->Push(record, length) == 0) ++receiveLost_;  // a full ring loses the record
  if (options_.window != nullptr && options_.message != 0) {
    poster_.Post(options_.window, options_.message, 0, postLength);
  }
}

void ClientContext::OnArrival(void* context) {
  auto* self = static_cast<ClientContext*>(context);
  // Only the first message since the receive thread last looked needs to wake it.
  if (self->arrived_.exchange(true)) return;
  { std::lock_guard lock(self->arrivalLock_); }  // orders the flag before the thread's test
  self->arrival_.notify_one();
}

void ClientContext::WakeReceiver() {
  { std::lock_guard lock(arrivalLock_); }
  arrival_.notify_all();
}

void ClientContext::AwaitArrival() {
  std::unique_lock lock(arrivalLock_);
  const auto arrivedOrStopped = [this] { return arrived_.load() || stop_.load(); };
  if (notified_) {
    arrival_.wait(lock, arrivedOrStopped);
  } else {
    // A client library without the notification: look every millisecond.
    arrival_.wait_for(lock, std::chrono::milliseconds(kFallbackPollMs), arrivedOrStopped);
  }
}

void ClientContext::ReceiveLoop(Thread& self) {
  std::vector<uint8_t> message(kMaxApiMessage), record(kMaxRecord);
  while (!stop_.load() && !self.Terminated()) {
    const uint32_t n = tola_->GetMessage(handle_.load(), message.data(), kMaxApiMessage);
    // Below 3 bytes, above the buffer, or an error code: nothing to take now. A message that came
    // since the last look leaves the flag set: look again; else sleep until one comes.
    if (n < 3 || n > static_cast<uint32_t>(kMaxApiMessage)) {
      if (!arrived_.exchange(false)) AwaitArrival();
      continue;
    }
    if (!receiveEnabled_.load()) continue;
    const int length =
        ToReceiveRecord(options_.kind, options_.channel, message.data(), static_cast<int>(n),
                        pacer_.Now(), echo_.load(), record.data());
    if (length > 0) Deliver(record.data(), length, static_cast<intptr_t>(n) + kStampBytes);
  }
}

bool ClientContext::WaitWhileBusy(Thread& self, uint8_t kindByte) {
  ProtocolKind kind;
  int channel;
  if (!KindOf(kindByte, kind, channel) || kind == ProtocolKind::pkJ1708) return true;
  const int statusByte = channel == 2 ? kCan2Status : kCan1Status;
  uint8_t status[6];
  while (ReadAdapterStatus(status) && (status[statusByte] & kChannelBusy)) {
    if (!self.SleepFor(kBusyPollMs) || !Transmitting(self)) return false;
  }
  return true;
}

bool ClientContext::Transmitting(Thread& self) {
  if (stop_.load() || self.Terminated()) return false;
  if (!closing_.load()) return true;
  // Nothing is carried while the link is down or no server runs: the hand-over ends at once.
  return LinkConnected() && HandOverMoving();
}

// The client library takes a message as soon as its own queue has room, which it has once the
// server reads, and a transfer the client started moves as the server reads its frames: both show
// in the connection's read position. A message held aside waits behind a transfer to its node, the
// client's own or another connection's of the process, which moves as the server reads that
// connection: it counts while messages wait aside. Taking a message is no progress by itself: a
// refused one leaves no trace on the line, and a transfer started against a server that reads
// nothing only times out. So the hand-over lasts as long as the line's sharing makes it, and ends
// once nothing has moved for the stall limit (a server that reads nothing, a channel that stays
// busy).
bool ClientContext::HandOverMoving() {
  TOLA_SendProgress progress{};
  tola_->GetSendProgress(handle_.load(), &progress);
  if (progress.TransfersRead != transfersRead_) {
    transfersRead_ = progress.TransfersRead;
    if (held_ != nullptr && !held_->Empty()) ++movedAhead_;
  }
  const uint64_t position = uint64_t{movedAhead_} << 32 | progress.ReadPosition;
  if (!handOverWatch_) handOverWatch_.emplace(position, GetTickCount());
  return handOverWatch_->Moving(position, GetTickCount());
}

bool ClientContext::TransfersRunning() {
  TOLA_SendProgress progress{};
  return tola_->GetSendProgress(handle_.load(), &progress) == TOLA_SUCCESS &&
         progress.Transfers > 0;
}

void ClientContext::TransmitLoop(Thread& self) {
  HeldMessages held(transmitRing_->Size());
  held_ = &held;
  Transmit(self, held);
  held_ = nullptr;
  if (closing_.load() && !stop_.load() && (!held.Empty() || !transmitRing_->Empty())) {
    DebugOutput("TL121032: messages left unsent at disconnect (link down, or nothing moved)");
  }
}

void ClientContext::Transmit(Thread& self, HeldMessages& held) {
  std::vector<uint8_t> message(kMaxApiMessage);
  // The thread's own pace runs on the system's clock, as its sleeps do.
  uint32_t lastRetry = GetTickCount();
  while (Transmitting(self)) {
    if (!held.Empty() && TicksSince(lastRetry) >= kSendRetryMs) {
      lastRetry = GetTickCount();
      if (!RetryHeld(self, held)) return;
    }
    // With messages held aside, look again at their retry time even when nothing else comes. At
    // disconnect nothing more comes: the thread ends once the ring and the messages aside are
    // handed over.
    const bool queued = held.Empty() ? transmitRing_->WaitForMessage(closing_)
                                     : transmitRing_->WaitForMessage(closing_, kSendRetryMs);
    if (!queued) {
      if (!closing_.load()) continue;
      // Everything is handed over once the transfers it started have ended as well.
      if (held.Empty() && !TransfersRunning()) return;
      self.SleepFor(kSendRetryMs);
      continue;
    }
    uint32_t position = 0;
    const int n = transmitRing_->Peek(message.data(), kMaxApiMessage, position);
    if (n <= 0) continue;  // emptied meanwhile
    // A message to a node whose earlier message waits aside goes behind it, keeping their order.
    const int destination = HeldMessages::Destination(message.data(), n);
    if (held.Holds(destination)) {
      if (!held.Add(destination, message.data(), n)) {
        self.SleepFor(kSendRetryMs);  // aside is full: the ring waits until a message leaves
        continue;
      }
      transmitRing_->Drop(position);
      continue;
    }
    if (!WaitWhileBusy(self, message[0])) return;
    if (FromLostAddress(message.data(), n)) {
      Refused(TOLA_NOT_CLAIMED, message.data(), n);
      transmitRing_->Drop(position);
      continue;
    }
    const uint32_t result =
        tola_->PutMessageInOrder(handle_.load(), message.data(), static_cast<int16_t>(n));
    if (result == TOLA_TRANSPORT_BUSY && destination >= 0 &&
        held.Add(destination, message.data(), n)) {
      // A transfer to that node still runs: this one waits aside, the client's others go on.
      transmitRing_->Drop(position);
      continue;
    }
    if (result == TOLA_SEND_FAILED || result == TOLA_TRANSPORT_BUSY) {
      // Full for now: the message stays first in line.
      self.SleepFor(kSendRetryMs);
      continue;
    }
    if (result != TOLA_SUCCESS) Refused(result, message.data(), n);
    Sent(result, message.data(), n);
    transmitRing_->Drop(position);
  }
}

bool ClientContext::RetryHeld(Thread& self, HeldMessages& held) {
  std::vector<int> stillBusy;
  for (size_t i = 0; i < held.Count();) {
    const HeldMessages::Held& waiting = held.At(i);
    if (std::find(stillBusy.begin(), stillBusy.end(), waiting.destination) != stillBusy.end()) {
      ++i;  // behind an earlier one to the same node
      continue;
    }
    const int length = static_cast<int>(waiting.message.size());
    if (!WaitWhileBusy(self, waiting.message[0])) return false;
    if (FromLostAddress(waiting.message.data(), length)) {
      Refused(TOLA_NOT_CLAIMED, waiting.message.data(), length);
      held.Remove(i);
      continue;
    }
    const uint32_t result = tola_->PutMessageInOrder(handle_.load(), waiting.message.data(),
                                                     static_cast<int16_t>(length));
    if (result == TOLA_SEND_FAILED) break;  // the library is full for now: all wait
    if (result == TOLA_TRANSPORT_BUSY) {
      stillBusy.push_back(waiting.destination);
      ++i;
      continue;
    }
    if (result != TOLA_SUCCESS) Refused(result, waiting.message.data(), length);
    Sent(result, waiting.message.data(), length);
    held.Remove(i);
  }
  return true;
}

void ClientContext::Sent(uint32_t result, const uint8_t* message, int length) {
  if (result != TOLA_SUCCESS || !echo_.load()) return;
  uint8_t record[kMaxRecord];
  const int n = ToEchoRecord(message, length, pacer_.Now(), record);
  if (n > 0) Deliver(record, n, n);
}

void ClientContext::Refused(uint32_t result, const uint8_t* message, int length) {
  // A transfer refused for want of a claim that this client protected: the client library has
  // lost it, perhaps a moment before it tells us. One from an address lost before tells nothing of
  // the address protected since (AddressLost compares).
  if (result == TOLA_NOT_CLAIMED && length > 5) AddressLost(message[5]);
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(result));
  DebugOutput(std::string("TL121032: a message the client library refused (") + code + ") is " +
              (addressLost_.load() ? "dropped: the protected address was lost, sends answer 153"
                                   : "dropped"));
}

void ClientContext::AddressLost(uint8_t address) {
  std::lock_guard lock(lossLock_);
  if (address != protectedAddress_) return;
  if (claimWatched_) {
    lostWhileWatched_ = true;
    return;
  }
  if (!claimed_.exchange(false)) return;
  lostAddress_.store(address);
  addressLost_.store(true);
}

void ClientContext::OnAddressLost(void* context, uint32_t address) {
  static_cast<ClientContext*>(context)->AddressLost(static_cast<uint8_t>(address));
}

bool ClientContext::FromLostAddress(const uint8_t* message, int length) const {
  // {kind, PGN (3), priority, source, ...}
  ProtocolKind kind;
  int channel;
  return length > 5 && KindOf(message[0], kind, channel) && kind == ProtocolKind::pkJ1939 &&
         message[5] == lostAddress_.load();
}

int HeldMessages::Destination(const uint8_t* message, int length) {
  // {kind, PGN (3), priority, source, destination, data}: more than 8 data bytes is a transfer.
  constexpr int kHeader = 7;
  constexpr int kFrameData = 8;
  constexpr uint8_t kGlobal = 0xFF;
  ProtocolKind kind;
  int channel;
  if (length < kHeader || !KindOf(message[0], kind, channel) || kind != ProtocolKind::pkJ1939) {
    return -1;
  }
  if (length > kHeader + kFrameData) {
    // Priority bit 7 sends a broadcast transfer whatever the destination.
    return channel << 8 | ((message[4] & 0x80) ? kGlobal : message[6]);
  }
  // A single frame to all (PF >= 240 always is) keeps no order with the transfers.
  const uint8_t node = message[2] < 240 ? message[6] : kGlobal;
  return node == kGlobal ? -1 : channel << 8 | node;
}

bool HeldMessages::Holds(int destination) const {
  return destination >= 0 && std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
           return h.destination == destination;
         });
}

bool HeldMessages::Add(int destination, const uint8_t* message, int length) {
  if (bytes_ + static_cast<size_t>(length) > capacity_) return false;
  held_.push_back({destination, std::vector<uint8_t>(message, message + length)});
  bytes_ += static_cast<size_t>(length);
  return true;
}

void HeldMessages::Remove(size_t i) {
  bytes_ -= held_[i].message.size();
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace tola
