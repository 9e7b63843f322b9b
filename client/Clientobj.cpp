#include "client/Clientobj.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/HopTrace.h"
#include "platform/Process.h"
#include "platform/Processor.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

TMessageRecord Command(uint8_t type, uint8_t data) {
  TMessageRecord record;
  record.Type = type;
  record.Length = 1;
  record.Data[0] = data;
  return record;
}

// A ring position as the other side stored it, masked to the ring.
uint32_t RingIndex(uint16_t& field) {
  return static_cast<uint32_t>(std::atomic_ref<uint16_t>(field).load() & (kRingSize - 1));
}

// Whether the reader of `ring` has read up to `mark`: no more waits than was written after it.
bool ReadUpTo(TMessageRing& ring, uint32_t mark) {
  const uint32_t write = RingIndex(ring.WriteIndex);
  const uint32_t waiting = (write - RingIndex(ring.ReadIndex)) & (kRingSize - 1);
  return waiting <= ((write - mark) & (kRingSize - 1));
}

}  // namespace

TTolaClient::TTolaClient(TTransportList& transports, const TTickSource& ticks)
    : transports_(transports), ticks_(ticks) {}

TTolaClient::~TTolaClient() {
  Close();
}

bool TTolaClient::Open() {
  std::unique_lock lock(life_);
  if (connectionOpen_) return true;
  if (closing_.load()) return false;  // its handle is gone for good
  auto channel = std::make_unique<TZelQueue>(TZelQueue::sdClient);
  if (channel->SlotIndex() < 0) return false;
  slot_ = channel->GetSlot(channel->SlotIndex());
  thread_ = std::make_unique<TClientThread>(*channel, ticks_);
  thread_->SetOnAddressLost(
      [&transports = transports_, owner = thread_.get()](int ch, uint8_t address) {
        transports.EndFrom(owner, ch, address);
      });
  channel_ = std::move(channel);
  readsSeen_ = {RequestReadPosition(), false, GetTickCount()};
  thread_->Start();
  connectionOpen_ = true;
  return true;
}

bool TTolaClient::Close() {
  TTolaClient* self = this;
  return CloseAll({&self, 1});
}

bool TTolaClient::CloseAll(std::span<TTolaClient* const> clients) {
  // Taken in one order by every caller, so two closes of overlapping sets never wait for each
  // other.
  std::vector<TTolaClient*> ordered(clients.begin(), clients.end());
  std::sort(ordered.begin(), ordered.end(), std::less<>());
  std::vector<std::unique_lock<std::shared_mutex>> held;
  std::vector<TTolaClient*> open;
  for (TTolaClient* client : ordered) {
    client->closing_.store(true);
    held.emplace_back(client->life_);
    if (!client->connectionOpen_) continue;
    client->StopTraffic();
    open.push_back(client);
  }
  AwaitServerReads(open);
  bool finished = true;
  // One wait for the mutex serves them all: a mutex held past it has the rest given up at once.
  const uint32_t releasing = GetTickCount();
  for (TTolaClient* client : open) {
    // A channel truncated under us shows empty rings: nothing of it reached the server since.
    const bool allRead = client->channel_->Intact() && !client->AcceptedUnread();
    const uint32_t spent = GetTickCount() - releasing;
    const bool freed = client->Release(spent < kMutexWaitMs ? kMutexWaitMs - spent : 0);
    finished = freed && allRead && finished;
  }
  return finished;
}

std::shared_lock<std::shared_mutex> TTolaClient::Share() {
  // Close waits for the receive thread, whose lost-address callback may call any operation: so
  // an operation never waits for a Close under way, it finds the connection closed instead.
  // Once a close has begun, the connection is gone for every caller, whether or not Close holds it
  // yet: only an operation that was under way by then is waited for.
  std::shared_lock lock(life_, std::defer_lock);
  while (!closing_.load() && !lock.try_lock()) std::this_thread::yield();
  if (lock && closing_.load()) lock.unlock();
  return lock;
}

void TTolaClient::StopTraffic() {
  // The transfers send through the receive thread's handshakes: they go first.
  transports_.StopOwnedBy(thread_.get());
  // What follows is the library's own: pass-nothing commands that the slot's release makes
  // anyway, and the receive thread's last answers.
  acceptedEnd_ = static_cast<uint16_t>(RingIndex(slot_->RequestRing.WriteIndex));
  if (j1939FilterSet_) Send(Command(mtJ1939Filter, 0x0F));
  if (canFilterSet_) Send(Command(mtCanFilter, 0x0F));
  if (j1708FilterSet_) Send(Command(mtJ1708Filter, 0x03));
  thread_->Stop();
  // Their senders need not wait for a time-out: transfers to us end with an Abort.
  thread_->Receiver().AbortAll();
  thread_.reset();
}

bool TTolaClient::Release(uint32_t waitMs) {
  const bool freed = channel_->GiveBackSlot(waitMs);
  channel_.reset();
  slot_ = nullptr;
  connectionOpen_ = false;
  return freed;
}

// Releasing a slot clears its rings: what the connections accepted is read by the server first.
// Its reading of one connection slows down as more connections share the line, and speeds up as
// they leave, so the wait is not set in advance: it lasts while the server keeps reading. The
// server's clock is the real one, whatever clock the connection's transfers were given.
void TTolaClient::AwaitServerReads(const std::vector<TTolaClient*>& clients) {
  struct TWaiting {
    TTolaClient* client;
    TProgressWatch watch;
  };
  std::vector<TWaiting> waiting;
  for (TTolaClient* client : clients) waiting.push_back({client, client->ServerReadWatch()});
  for (;;) {
    const uint32_t now = GetTickCount();
    std::erase_if(waiting,
                  [now](TWaiting& w) { return !w.client->ServerStillReading(w.watch, now); });
    if (waiting.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
  }
}

// A server whose link is down takes requests only into a transmit queue that the next link-up
// empties: what waits can no longer go, and waiting for it would only delay the disconnect.
bool TTolaClient::ServerStillReading(TProgressWatch& watch, uint32_t now) {
  return RequestBytesPending() > 0 && channel_->Intact() && PublishedServerRuns() &&
         LinkConnected() && watch.Moving(RequestReadPosition(), now);
}

uint16_t TTolaClient::RequestReadPosition() {
  return std::atomic_ref<uint16_t>(slot_->RequestRing.ReadIndex).load();
}

int TTolaClient::RequestBytesPending() {
  TMessageRing& ring = slot_->RequestRing;
  return static_cast<int>((RingIndex(ring.WriteIndex) - RingIndex(ring.ReadIndex)) &
                          (kRingSize - 1));
}

bool TTolaClient::AcceptedUnread() {
  return !ReadUpTo(slot_->RequestRing, acceptedEnd_);
}

void TTolaClient::NoteServerReads() {
  const uint16_t position = RequestReadPosition();
  const bool pending = RequestBytesPending() > 0;
  const uint32_t now = GetTickCount();
  std::lock_guard lock(readsSeenLock_);
  // A server with nothing to read is not stalled: the clock starts when requests wait.
  if (position != readsSeen_.position || !readsSeen_.pending) readsSeen_.movedAt = now;
  readsSeen_.position = position;
  readsSeen_.pending = pending;
}

TProgressWatch TTolaClient::ServerReadWatch() {
  NoteServerReads();
  std::lock_guard lock(readsSeenLock_);
  return TProgressWatch(readsSeen_.position, readsSeen_.movedAt);
}

bool TTolaClient::IsOpen() {
  auto lock = Share();
  return lock && connectionOpen_;
}

bool TTolaClient::InOwnCallback() {
  auto lock = Share();
  return lock && connectionOpen_ && thread_->Claimer().InCallback();
}

void TTolaClient::BeginClose() {
  closing_.store(true);
  if (!thread_) return;
  // The close may wait for a callback that runs: the receive thread goes on meanwhile.
  thread_->Claimer().SetCallback(nullptr);
  thread_->Claimer().SetNotify(nullptr, nullptr);
  thread_->Queue().SetNotify(nullptr, nullptr);
}

bool TTolaClient::CallbackRunning() const {
  // Only Close changes the receive thread, and the caller is the one thread that closes.
  return thread_ && thread_->Claimer().CallbackRunning();
}

int TTolaClient::SlotIndex() {
  auto lock = Share();
  return lock && connectionOpen_ ? channel_->SlotIndex() : -1;
}

bool TTolaClient::Send(const TMessageRecord& record) {
  const bool queued = channel_->Put(&slot_->RequestRing, &record);
  // Every put looks at the server's reading, so a disconnect later counts a stall from where it
  // began, not from the disconnect.
  NoteServerReads();
  if (!queued) return false;  // nothing new for the server: a refused put wakes nobody
  MarkHop(THop::hpRequested);
  channel_->SignalServer();
  return true;
}

uint32_t TTolaClient::PutMessage(const uint8_t* message, int length, TPutMode mode) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  TPutRoute route;
  if (const uint32_t result = ClassifyPutMessage(message, length, route); result != rcSuccess) {
    return result;
  }
  // Nobody reads the ring while no server runs, and a server sends nothing that reached it while
  // no link was up (the next link starts with an empty transmit queue): a frame put then would be
  // reported sent and never go out.
  if (!ServerRunsNow()) return rcSendFailed;
  if (route == TPutRoute::prJ1939Transport) {
    return LinkConnected() ? StartTransport(message, length, mode) : rcSendFailed;
  }
  TMessageRecord record;
  switch (route) {
    case TPutRoute::prCan:
      BuildCanRecord(message, length, record);
      break;
    case TPutRoute::prJ1939:
      BuildJ1939Record(message, length, record);
      break;
    case TPutRoute::prJ1708:
      BuildJ1708Record(message, length, record);
      break;
    default:
      BuildRawRecord(message, length, record);
      break;
  }
  // Filter and mode commands are the server's own business, link or not.
  if (GoesToAdapter(record.Type) && !LinkConnected()) return rcSendFailed;
  // A single frame to a node goes behind this connection's transfer to that node, so the node
  // gets them in the order they were put. Global frames are not held: a broadcast transfer would
  // hold every broadcast of the connection for seconds.
  if (mode == TPutMode::pmInOrder && route == TPutRoute::prJ1939) {
    const uint8_t node = message[2] < 240 ? message[6] : kGlobalAddress;
    if (node != kGlobalAddress && transports_.Busy(node, thread_.get())) return rcTransportBusy;
  }
  if (GoesToAdapter(record.Type) && HeldForTransfer()) return rcSendFailed;
  return Send(record) ? rcSuccess : rcSendFailed;
}

bool TTolaClient::LinkConnected() {
  return std::atomic_ref<int16_t>(channel_->Header().LinkState).load() == lsConnected;
}

// The server reads a connection's requests in order, one a turn: a transfer's frame waits behind
// every frame the connection queued before it. So while one waits, nothing more goes ahead of it
// (it would be refused anyway once the ring is full, and the transfer, accepted, would fail), and
// while a transfer runs at all, only a few frames wait unread, so its next frame is never late.
bool TTolaClient::HeldForTransfer() {
  switch (transports_.HoldOf(thread_.get())) {
    case TTransferHold::thWaiting:
      return true;
    case TTransferHold::thRunning:
      return channel_->Count(&slot_->RequestRing) >= TTransportSender::kMaxAhead;
    default:
      return false;
  }
}

TRequestProgress TTolaClient::RequestProgress() {
  // The transfers end before the channel is released (Close stops them first).
  TMessageRing* ring = &slot_->RequestRing;
  return {
      [this, ring] { return static_cast<int>(channel_->Count(ring)); },
      [ring] { return RingIndex(ring->WriteIndex); },
      [ring](uint32_t mark) { return ReadUpTo(*ring, mark); },
  };
}

uint32_t TTolaClient::StartTransport(const uint8_t* m, int length, TPutMode mode) {
  const bool broadcast = (m[4] & 0x80) != 0 || m[6] == kGlobalAddress;
  // Kind 2 sends on channel 1, kind 5 on channel 2: the claim of that channel must stand.
  const int channel = (m[0] & 2) ? 1 : 2;
  if (!broadcast && !thread_->Claimer().Active(channel)) return rcNotClaimed;
  try {
    auto transport =
        std::make_unique<TTransportThread>(*thread_, m, length, ticks_, RequestProgress());
    if (transports_.StartIfIdle(transport)) return rcSuccess;
    if (mode == TPutMode::pmInOrder) return rcTransportBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
    return transports_.StartIfIdle(transport) ? rcSuccess : rcTransportBusy;
  } catch (const std::exception&) {
    return rcSendFailed;
  }
}

uint32_t TTolaClient::ConfigFilter(const uint8_t* request) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  TMessageRecord record;
  TFilterFamily family;
  if (BuildFilterCommand(request, record, family) != rcSuccess) return rcFilterBadArgs;
  std::unique_lock one(filterLock_, std::defer_lock);
  if (thread_->Claimer().InCallback()) {
    // A command of another thread may wait for its acknowledgement, which comes through this
    // thread, busy in the callback.
    while (!one.try_lock()) thread_->ServeHere(kServeLookMs);
  } else {
    one.lock();
  }
  switch (family) {
    case TFilterFamily::ffCan:
      canFilterSet_ = true;
      break;
    case TFilterFamily::ffJ1939:
      j1939FilterSet_ = true;
      break;
    case TFilterFamily::ffJ1708:
      j1708FilterSet_ = true;
      break;
  }
  // Armed before the command is queued, so the acknowledgement cannot come unseen.
  thread_->ArmAck(record.Type);
  if (!Send(record)) {
    thread_->WaitAck(0);
    return rcFilterNoAck;
  }
  const std::optional<uint8_t> status = thread_->WaitAck(kFilterAckTimeoutMs);
  if (!status) return rcFilterNoAck;
  return *status == 1 ? rcSuccess : rcFilterRefused;
}

uint32_t TTolaClient::GetMessage(uint8_t* buffer, uint16_t size) {
  uint32_t length = 0;
  {
    auto lock = Share();
    if (!(lock && connectionOpen_)) return rcBadHandle;
    if (thread_->Queue().Size() == 0) thread_->DrainFramesHere();
    length = static_cast<uint32_t>(thread_->Queue().Pop(buffer, size));
    // An application that only reads gets a server back too, once its server has gone.
    if (length == 0) ServerAlive();
  }
  // An application that polls keeps its processor busy; this library's receive thread or the
  // server's, woken onto it, go first.
  if (length == 0) LetWaitingThreadsRun();
  return length;
}

uint32_t TTolaClient::ClaimAddress(uint8_t kind, uint8_t address, const uint8_t* name) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  if (address >= kNullAddress) return rcClaimBadAddress;
  // Only J1939 channels hold claims: any other kind would claim nothing and report success.
  if (kind != 2 && kind != 5) return rcClaimFailed;
  // A claim queued while no link is up is emptied out at the next link-up and never reaches the
  // bus: the address would be used without any node having seen it claimed.
  if (!ServerRunsNow() || !LinkConnected()) return rcClaimFailed;
  const int channel = kind == 2 ? 1 : 2;
  TMessageRecord record;
  record.Type = mtJ1939Network;
  record.Length = 13;
  const uint8_t head[5] = {static_cast<uint8_t>(channel), address, kGlobalAddress,
                           kPfAddressClaimed, 0x18};
  std::memcpy(record.Data, head, sizeof head);
  std::memcpy(record.Data + 5, name, 8);
  // Armed before the claim is queued: a conflict the server answers at once must meet a defence.
  TAddressClaimer& claimer = thread_->Claimer();
  const uint32_t claim = claimer.Arm(channel);
  // The watch runs from the claim's queuing, whenever this thread next looks at the clock.
  const uint32_t queued = ticks_.Now();
  if (!Send(record)) {
    claimer.Disarm(channel);
    return rcClaimFailed;
  }
  // From inside the callback, conflicts are judged only if this thread takes them from the ring.
  std::function<void(uint32_t)> serve;
  if (claimer.InCallback()) serve = [this](uint32_t ms) { thread_->ServeHere(ms); };
  return claimer.StandsFor(channel, claim, queued, kClaimWatchMs, ticks_, serve) ? rcSuccess
                                                                                 : rcClaimFailed;
}

uint32_t TTolaClient::ReleaseAddress(uint8_t kind) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  if (kind == 2 || kind == 5) {
    std::atomic_ref<uint8_t>(slot_->Claim[kind == 2 ? 0 : 1].Address).store(kNullAddress);
  }
  return rcSuccess;
}

int16_t TTolaClient::LinkState() {
  if (!ServerAlive()) return lsNoServer;
  const int16_t state = std::atomic_ref<int16_t>(channel_->Header().LinkState).load();
  // No server writes any other value: another process wrote it, and the link is not known to be
  // up until the server writes its state again (at its next status tick).
  return state >= lsStopped && state <= lsNoServer ? state : static_cast<int16_t>(lsSearching);
}

// Finding out costs tens of system calls (each object's size, the area opened by name, the
// server's process looked up), and applications and the RP1210A library read the status with
// every message they send or poll for: the answer is kept for a while, so a server that is killed
// is seen at most that much later.
bool TTolaClient::ServerAlive() {
  const int64_t now = MonotonicNs();
  const int64_t checked = livenessCheckedNs_.load(std::memory_order_acquire);
  if (checked != 0 && now - checked < static_cast<int64_t>(kLivenessCheckMs) * 1'000'000) {
    return serverAlive_.load(std::memory_order_relaxed);
  }
  bool alive = false;
  // A channel truncated under us reaches no server, whichever runs now, and starting one would
  // not help it.
  if (channel_->IntactOnCheck()) {
    uint32_t server = 0;
    // A server that died without clearing its id has left a stale state behind.
    alive = ServerRunning(server);
    if (alive) {
      NoteServer(server);
    } else if (OnNoServer) {
      OnNoServer();
    }
  }
  serverAlive_.store(alive, std::memory_order_relaxed);
  livenessCheckedNs_.store(now, std::memory_order_release);
  return alive;
}

bool TTolaClient::PublishedServerRuns(uint32_t* server) {
  const uint32_t published = std::atomic_ref<uint32_t>(channel_->Header().ServerWindow).load();
  if (server != nullptr) *server = published;
  return published != 0 && serverWatch_.Alive(published);
}

bool TTolaClient::ServerRunsNow() {
  uint32_t server = 0;
  if (PublishedServerRuns(&server)) {
    NoteServer(server);
    return true;
  }
  // A kept answer that a server runs dates from before it ended: look again now. One that none
  // runs stands for its while, so puts while no server runs look (and start one) no more often
  // than status reads do.
  if (serverAlive_.load(std::memory_order_relaxed)) {
    livenessCheckedNs_.store(0, std::memory_order_release);
  }
  return ServerAlive();
}

void TTolaClient::NoteServer(uint32_t server) {
  // Every put comes here: a read, and a write only when the server is a new one.
  if (seenServer_.load(std::memory_order_relaxed) == server) return;
  if (seenServer_.exchange(server, std::memory_order_relaxed) != server && OnServerSeen) {
    OnServerSeen();
  }
}

uint32_t TTolaClient::GetStatus() {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  return rcSuccess | static_cast<uint16_t>(LinkState());
}

uint32_t TTolaClient::GetAdapterVersion(uint8_t* buffer) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  for (int i = 0; i < 6; ++i) {
    buffer[i] = std::atomic_ref<uint8_t>(channel_->Header().AdapterInfo[i]).load();
  }
  return rcSuccess;
}

uint32_t TTolaClient::GetAdapterStatus(uint8_t* buffer) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  TSharedHeader& header = channel_->Header();
  buffer[0] = static_cast<uint8_t>(LinkState() & 0xFF);
  buffer[1] =
      static_cast<uint8_t>(std::popcount(std::atomic_ref<uint16_t>(header.SlotMask).load()));
  for (int i = 0; i < 4; ++i)
    buffer[2 + i] = std::atomic_ref<uint8_t>(header.StatusBytes[i]).load();
  return rcSuccess;
}

uint32_t TTolaClient::SetMessageNotify(TAppQueue::TNotify notify, void* context) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  thread_->Queue().SetNotify(notify, context);
  return rcSuccess;
}

uint32_t TTolaClient::SetAddressLostNotify(TOLA_AddressLostNotify notify, void* context) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  thread_->Claimer().SetNotify(notify, context);
  return rcSuccess;
}

uint32_t TTolaClient::GetSendProgress(TOLA_SendProgress& progress) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  progress.Transfers = static_cast<uint32_t>(transports_.Running(thread_.get()));
  progress.ReadPosition = RequestReadPosition();
  progress.TransfersRead = transports_.ReadProgress();
  // A caller that waits by this before it disconnects (the RP1210A library's hand-over) has seen
  // the server stall: the disconnect counts that stall, it does not start one of its own.
  NoteServerReads();
  return rcSuccess;
}

uint32_t TTolaClient::SetAddressLostCallback(TAddressLostCallback callback) {
  auto lock = Share();
  if (!(lock && connectionOpen_)) return rcBadHandle;
  thread_->Claimer().SetCallback(callback);
  return rcSuccess;
}

}  // namespace tola
