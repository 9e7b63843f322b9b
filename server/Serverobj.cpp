#include "server/Serverobj.h"

#include <algorithm>

#include "platform/HopTrace.h"
#include "server/ServerWire.h"
#include "server/Zeltxthread.h"
#include "wire/EncodeFrame.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

// The longest frame the transmit path can ever take: the manager's encode buffer and the
// transmit ring, which keeps one byte free.
constexpr int kMaxFrameBytes = std::min(TZelMgr::kSendBufferSize, TZelTxThread::kRingSize - 1);

// Bytes the record takes as a frame on the wire: start, payload with each 7E doubled, checksum
// (doubled when 7E), end.
int EncodedSize(const TMessageRecord& record) {
  constexpr uint8_t kMark = 0x7E;
  unsigned sum = record.Type;
  int marks = record.Type == kMark ? 1 : 0;
  for (int i = 0; i < record.Length; ++i) {
    sum += record.Data[i];
    marks += record.Data[i] == kMark ? 1 : 0;
  }
  const auto checksum = static_cast<uint8_t>(-sum);
  return record.Length + 1 + 5 + marks + (checksum == kMark ? 1 : 0);
}

// A request that could never be queued would stay at the head of its ring for ever.
bool FitsTransmitPath(const TMessageRecord& record) {
  if (MaxEncodedSize(record.Length + 1) <= kMaxFrameBytes) return true;
  return EncodedSize(record) <= kMaxFrameBytes;
}

// A CAN or J1939 frame request: the channel and identifier, then at most the 8 data bytes a bus
// frame carries.
bool FrameFits(const TMessageRecord& request) {
  return request.Length >= kIdFrameHeader && request.Length <= kJ1939FullFrame;
}

// A J1939 request on the Request PGN to the global address asking for Address Claimed (60928).
bool IsGlobalAddressClaimRequest(const TMessageRecord& request) {
  return request.Length >= 8 && request.Data[2] == kGlobalAddress &&
         request.Data[3] == kPfRequest && request.Data[5] == 0x00 &&
         request.Data[6] == kPfAddressClaimed && request.Data[7] == 0x00;
}

}  // namespace

TTolaServer::TTolaServer(TLinkTable links, uint32_t serverWindow, const TTickSource& ticks)
    : ticks_(ticks), request_{} {
  queue_ = std::make_unique<TZelQueue>(TZelQueue::sdServer, serverWindow);
  manager_ = std::make_unique<TZelMgr>(std::move(links), ticks);
  manager_->OnAdapterMessage = [this](const TMessageRecord* record) { OnAdapterMessage(record); };
  manager_->OnAdapterBatch = [this] { PulseAdapterDeliveries(); };
  manager_->OnLinkState = [this](bool up) { OnLinkState(up); };
  manager_->OnTransmitRoom = [this] { queue_->SignalServer(); };
  waitThread_ = std::make_unique<TWaitThread>(
      queue_->ServerEvent(), [this] { Pump(); }, [this] { return NextTurnWithin(); });
  manager_->Start();
  waitThread_->Start();
}

TTolaServer::~TTolaServer() {
  // The id goes first, so a process that loads the library while this server stops starts the
  // next one instead of counting on this one.
  queue_->Publish(false, kExitMutexWaitMs);
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.notify_all();
  waitThread_->Stop();  // no pump turn runs after this
  waitThread_.reset();
  // Closes the link and the transmit thread; no callback runs after this, and every run it
  // handed on has been pulsed.
  manager_->Stop();
  manager_.reset();
  StoreShared(queue_->Header().LinkState, static_cast<int16_t>(lsNoServer));
  queue_.reset();  // clears ServerWindow, closes the mutex, the events and the area
}

void TTolaServer::Pump() {
  std::lock_guard pumpLock(pumpMutex_);
  pumpTurns_.fetch_add(1);
  TSharedHeader& header = queue_->Header();
  PublishLinkState();

  // What waits aside for clients whose rings were full moves in as far as their drains left room.
  FlushBacklogs();

  const uint16_t slotMask = LoadShared(header.SlotMask);
  const uint32_t slotsFreed = LoadShared(queue_->Owners().SlotsFreed);
  if (slotMask != lastSlotMask_ || slotsFreed != lastSlotsFreed_) {
    // The first connection after none switches the CAN channels on again (the status timer
    // switched them off meanwhile), so a sender that sets no filter is carried as well. A freed
    // slot's tables pass nothing, whatever its last holder could still send: the adapter is told,
    // every kind, so it forwards nothing more for that holder.
    const bool every = lastSlotMask_ == 0 || slotsFreed != lastSlotsFreed_;
    filtersDue_.fetch_or(every ? kAllPushKinds : PushBit(pkJ1708));
    ForgetStoredClaims(static_cast<uint16_t>(lastSlotMask_ & ~slotMask));
    lastSlotMask_ = slotMask;
    lastSlotsFreed_ = slotsFreed;
  }
  if (filtersDue_.load() != 0) PushDueFilters();
  ReleaseModesOfGoneOwners();

  // The slots take turns one request at a time, so every connection's frames (a transfer's packets
  // among them) get their share of the line whoever else keeps it full. The slot that finds the
  // line full is served first in the next turn, when the transmit thread has made room.
  bool blocked = false;
  bool lockMissed = false;
  blockedWithinMs_.store(TWaitThread::kNoDeadline);
  uint32_t waiting = (1u << kSlotCount) - 1;  // slots that may still have a request to serve
  bool noticeAsked = false;
  bool lineFull = false;
  const int first = firstSlot_;
  // The pause is looked at before every request, so one set during this turn holds at once.
  while (waiting != 0 && !paused_.load()) {
    for (int i = 0; i < kSlotCount && !paused_.load(); ++i) {
      const int n = (first + i) % kSlotCount;
      if (!(waiting & (1u << n))) continue;
      TMessageRing* ring = &Slot(n).RequestRing;
      // An empty ring is passed by without the mutex, so a turn never waits on a mutex that some
      // other process holds for nothing; a request put meanwhile comes with a pulse.
      // A slot given up by its holder is not served: what it left unread is dropped with it.
      if (!TZelQueue::LooksNonEmpty(*ring) || queue_->GivenUp(n) ||
          !queue_->Peek(ring, &request_)) {
        // A ring that still holds requests after a failed look was locked out (another process
        // held the mutex past the wait), not empty: it is looked at again soon, not at the next
        // request someone happens to put.
        if (TZelQueue::LooksNonEmpty(*ring) && !queue_->GivenUp(n)) lockMissed = true;
        waiting &= ~(1u << n);
        continue;
      }
      // The transmit thread is asked to pulse the pump when it next makes room, and the line is
      // looked at once more after asking, so room made in between is seen by the one or the other.
      // Once full, the line takes nothing more this turn: room made meanwhile is the next turn's,
      // which the slot that found it full begins, or a slot checked later would take it all.
      if (GoesToAdapter(request_.Type) && (lineFull || !LineHasRoom())) {
        if (!noticeAsked) manager_->NoticeTransmitRoom();
        noticeAsked = true;
        if (lineFull || !LineHasRoom()) {
          // Requests that need no line (filter and mode commands) of the other slots go on.
          if (!lineFull) firstSlot_ = n;
          blocked = lineFull = true;
          waiting &= ~(1u << n);
          continue;
        }
      }
      if (Serve(n, request_)) {
        queue_->Remove(ring);
        continue;
      }
      // Stays at the head; this slot's later requests wait behind it. Asked for room as above;
      // a request refused before the asking is tried once more in the next round (read afresh: a
      // refused serve may have changed the copy).
      if (noticeAsked) {
        blocked = true;
        waiting &= ~(1u << n);
        continue;
      }
      manager_->NoticeTransmitRoom();
      noticeAsked = true;
    }
  }
  requestBlocked_.store(blocked);
  lockMissed_.store(lockMissed);

  if (paused_.load() && TicksBetween(pauseTick_.load(), ticks_.Now()) > kPauseMs) {
    paused_.store(false);
  }
}

// Without a link the frames go to the queue as ever: the next link-up empties it, so nothing
// accepted while no link was up reaches the new one. Due filter pushes go first, and a frame waits
// while one cannot: a filter change answered before the frame was offered (a channel switched on,
// a pass entry for the bus's copy of it) reaches the adapter before the frame does.
bool TTolaServer::LineHasRoom() {
  if (manager_->State() != lsConnected) return true;
  if (filtersDue_.load() != 0 && !PushDueFilters(false)) return false;
  return manager_->TransmitPending() < kLineAheadBytes;
}

uint32_t TTolaServer::NextTurnWithin() const {
  uint32_t within = TWaitThread::kNoDeadline;
  if (requestBlocked_.load()) {
    within = blockedWithinMs_.load();
    // Room that never comes: the ring was empty, so the refusal was not for room (a transmit
    // thread stopping). Looked at again after a pause rather than never.
    if (manager_->TransmitPending() == 0) within = std::min(within, kPauseMs);
  }
  // A client drains its ring without telling anyone (a small batch, or a reader that stopped
  // there): what waits aside for it moves in at the next turn, with or without new traffic.
  if (heldSlots_.load() != 0) within = std::min(within, backlogRetryMs_.load());
  // Each look waits for the mutex itself, so looking again after a pause never spins.
  if (lockMissed_.load()) within = std::min(within, kPauseMs);
  if (paused_.load()) {
    const uint32_t elapsed = TicksBetween(pauseTick_.load(), ticks_.Now());
    within = std::min(within, elapsed > kPauseMs ? 1 : kPauseMs + 1 - elapsed);
  }
  return within;
}

// Returns whether the request is finished (it then leaves the ring).
bool TTolaServer::Serve(int n, TMessageRecord& request) {
  switch (request.Type) {
    case mtReset:
    case mtChannelEnable:
      return PassChannelRequest(request);
    case mtSetCanBitRate:
      return !FitsTransmitPath(request) || manager_->SendMessage(&request);
    case mtQuery08:
    case mtCommand0A:
    case mtEraseSectors:
      if (!FitsTransmitPath(request)) return true;
      pendingKind_[n].store(request.Type);  // before the send: the answer may come at once
      return manager_->SendMessage(&request);
    case mtCan:
    case mtJ1939:
      return ServeFrame(n, request);
    case mtCanFilter:
      CanFilterCommand(n, request);
      return true;
    case mtJ1939Filter:
      J1939FilterCommand(n, request);
      return true;
    case mtJ1939Network:
      if (!FrameFits(request) || !FitsTransmitPath(request)) return true;
      return NetworkRequest(n, request);
    case mtTransportMode:
      if (request.Length >= 1)
        SetMode(transportMode_, transportModeOwner_, n, request.Data[0] == 1);
      return true;
    case mtJ1708:
      return ServeJ1708(n, request);
    case mtJ1708Filter:
      J1708FilterCommand(n, request);
      return true;
    case mtJ1708Mode:
      if (request.Length >= 1) SetMode(j1708Mode_, j1708ModeOwner_, n, request.Data[0] == 1);
      return true;
    default:
      return true;  // unknown: removed without effect
  }
}

void TTolaServer::SetMode(std::atomic<bool>& mode, TModeOwner& owner, int n, bool on) {
  owner.Slot = on ? n : -1;
  // Either record of the slot names its holder; one a stray write cleared is healed later.
  const uint32_t recorded = LoadShared(queue_->Owners().SlotOwner[n]);
  owner.Pid = on ? (recorded != 0 ? recorded : SlotHolder(Slot(n))) : 0;
  std::lock_guard lock(statusMutex_);
  mode.store(on);
  PublishModesLocked();
}

void TTolaServer::SetJ1708Mode(bool on) {
  std::lock_guard lock(statusMutex_);
  j1708Mode_.store(on);
  PublishModesLocked();
}

// Clients confirm a mode change by these bits: they show it at once, not at the adapter's next
// status.
void TTolaServer::PublishModesLocked() {
  TSharedHeader& header = queue_->Header();
  const auto publish = [](uint8_t& status, bool on) {
    std::atomic_ref<uint8_t> byte(status);
    if (on) {
      byte.fetch_or(kServerModeBit);
    } else {
      byte.fetch_and(static_cast<uint8_t>(~kServerModeBit));
    }
  };
  publish(header.StatusBytes[0], transportMode_.load());
  publish(header.StatusBytes[2], j1708Mode_.load());
}

// A mode switched on by a connection that has gone (closed, or its process died and the slot was
// reclaimed, or another process has the slot now) is switched off: no one else can be told to.
void TTolaServer::ReleaseModesOfGoneOwners() {
  for (auto [mode, owner] : {std::pair{&j1708Mode_, &j1708ModeOwner_},
                             std::pair{&transportMode_, &transportModeOwner_}}) {
    if (owner->Slot < 0) continue;
    if (InUse(owner->Slot) && owner->Pid != 0 && queue_->HeldBy(owner->Slot, owner->Pid)) continue;
    *owner = TModeOwner{};
    std::lock_guard lock(statusMutex_);
    mode->store(false);
    PublishModesLocked();
  }
}

bool TTolaServer::ServeFrame(int n, TMessageRecord& request) {
  // The copy to other clients needs the channel and the identifier; no bus carries more than 8
  // data bytes in a frame.
  if (!FrameFits(request) || !FitsTransmitPath(request)) return true;
  // The copies to the other clients go first; the transmit thread is woken after them.
  if (!manager_->SendMessage(&request, std::nullopt, TZelTxThread::TWake::twLater)) return false;
  const bool channelUp = ChannelUp(request.Data[0]);
  if (channelUp) {
    canJ1939TxCount_.fetch_add(1);
    if (request.Type == mtCan) {
      DeliverCan(request, n);
    } else {
      DeliverJ1939(request, n);
    }
  }
  manager_->WakeTransmit();
  if (channelUp && request.Type == mtJ1939 && IsGlobalAddressClaimRequest(request)) {
    SleepUnlessStopping(kReannounceDelayMs);
    ReannounceClaims(request.Data[0] & 3);
  }
  return true;
}

bool TTolaServer::ServeJ1708(int n, TMessageRecord& request) {
  // Header, MID and a data byte at least: a MID alone reaches no receiver.
  if (request.Length < kJ1708Header + 2) return true;
  const bool j1708Mode = j1708Mode_.load();
  if (!j1708Mode) {
    if (request.Length >= kMaxRecordData) return true;  // no room for the checksum
    AppendJ1708Checksum(request);
  }
  if (!FitsTransmitPath(request)) return true;
  if (!manager_->SendMessage(&request, std::nullopt, TZelTxThread::TWake::twLater)) return false;
  j1708TxCount_.fetch_add(1);
  if (LinkState() == lsConnected) DeliverJ1708(request, n, j1708Mode);  // as ChannelUp says why
  manager_->WakeTransmit();
  return true;
}

// Under the filter lock, so a push's channel message and this one reach the adapter in the order
// their notes are made.
bool TTolaServer::PassChannelRequest(const TMessageRecord& request) {
  if (!FitsTransmitPath(request)) return true;
  std::lock_guard lock(filterMutex_);
  if (!manager_->SendMessage(&request)) return false;
  if (request.Type == mtReset) {
    ForgetChannelCommands();  // what the adapter keeps after a reset only its status can tell
  } else if (request.Length >= 2 && (request.Data[0] == 1 || request.Data[0] == 2)) {
    NoteChannelCommand(request.Data[0], request.Data[1] != 0);
  }
  return true;
}

void TTolaServer::SleepUnlessStopping(uint32_t ms) {
  std::unique_lock lock(stopMutex_);
  stopWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool TTolaServer::SendToAdapter(uint8_t type, std::initializer_list<uint8_t> data) {
  uint8_t payload[16];
  payload[0] = type;
  std::copy(data.begin(), data.end(), payload + 1);
  return manager_->Send(payload, static_cast<int>(data.size()) + 1);
}

// One hold of the shared mutex puts the record into every receiving ring. A reader drains its ring
// to empty after every wake-up, so only a record that lands in an empty ring needs a pulse; one
// behind unread records is found by the drain an earlier pulse started. The adapter's traffic is
// pulsed once the manager has handed on the run of messages it woke for (the messages of one read
// of the link, mostly), so a burst of frames costs each reader one wake-up and the manager one
// pulse; requests' copies and answers are pulsed at once, for the lowest latency between clients.
// A client whose ring is full gets the record in its backlog, and everything after it too until
// the backlog has moved into the ring, so its records stay in order; a full backlog (or a failed
// mutex wait) loses the copy for that client only.
void TTolaServer::PutToSlots(const TMessageRecord& record, uint16_t slots, int sender) {
  std::lock_guard lock(replyMutex_);
  TMessageRing* rings[kSlotCount];
  int owners[kSlotCount];
  int count = 0;
  for (int n = 0; n < kSlotCount; ++n) {
    if (!(slots & (1u << n))) continue;
    if (!backlogs_[n].Empty() && !FlushBacklogLocked(n, sender)) {
      backlogs_[n].Push(record);
      NoteHeldLocked(n);
      continue;
    }
    rings[count] = &Slot(n).ReplyRing;
    owners[count++] = n;
  }
  if (count == 0) return;
  bool landedInEmpty[kSlotCount];
  bool accepted[kSlotCount];
  // A failed mutex wait drops the copy for everyone: nothing is queued that order must follow.
  if (queue_->PutEach(rings, count, record, landedInEmpty, accepted) < 0) return;
  MarkHop(sender == kNoSender ? THop::hpAdapterCopied : THop::hpCopied);
  for (int i = 0; i < count; ++i) {
    const int n = owners[i];
    if (!accepted[i]) {
      backlogs_[n].Push(record);  // the ring is full
      NoteHeldLocked(n);
      continue;
    }
    lastWrite_[n] = LoadShared(Slot(n).ReplyRing.WriteIndex);
    if (landedInEmpty[i]) Signal(n, sender);
  }
}

void TTolaServer::Signal(int n, int sender) {
  if (sender == kNoSender) {
    adapterPulses_.fetch_or(static_cast<uint16_t>(1u << n), std::memory_order_relaxed);
  } else {
    SignalClient(n);
  }
}

void TTolaServer::PulseAdapterDeliveries() {
  const uint16_t slots = adapterPulses_.exchange(0, std::memory_order_relaxed);
  for (int n = 0; slots >> n != 0; ++n) {
    if (slots & (1u << n)) SignalClient(n);
  }
}

bool TTolaServer::FlushBacklogLocked(int n, int sender) {
  TReplyBacklog& backlog = backlogs_[n];
  TMessageRing* ring = &Slot(n).ReplyRing;
  // Only this server writes the ring: a write position it did not leave there means the slot was
  // given back (and the ring cleared) since, so the backlog belongs to a client that is gone.
  if (!InUse(n) || LoadShared(ring->WriteIndex) != lastWrite_[n]) {
    backlog.Clear();
    NoteHeldLocked(n);
    return true;
  }
  bool signal = false;
  while (backlog.Peek(flushRecord_)) {
    bool landedInEmpty = false, accepted = false;
    if (queue_->PutEach(&ring, 1, flushRecord_, &landedInEmpty, &accepted) <= 0) break;
    signal = signal || landedInEmpty;
    lastWrite_[n] = LoadShared(ring->WriteIndex);
    backlog.Pop();
    backlogMoved_ = true;
  }
  if (signal) Signal(n, sender);
  NoteHeldLocked(n);
  return backlog.Empty();
}

void TTolaServer::NoteHeldLocked(int n) {
  const auto bit = static_cast<uint16_t>(1u << n);
  if (backlogs_[n].Empty()) {
    heldSlots_.fetch_and(static_cast<uint16_t>(~bit));
  } else if (!(heldSlots_.fetch_or(bit) & bit)) {
    // The pump's turns come back for it from now on; a pump asleep without a deadline learns so.
    queue_->SignalServer();
  }
}

void TTolaServer::FlushBacklogs() {
  std::lock_guard lock(replyMutex_);
  for (int n = 0; n < kSlotCount; ++n) {
    if (!backlogs_[n].Empty()) FlushBacklogLocked(n, n);
  }
  // A client that reads nothing keeps its backlog: the pump comes back less and less often for
  // it, and at once at its pace again when it reads.
  const uint32_t retry = backlogRetryMs_.load();
  backlogRetryMs_.store(heldSlots_.load() == 0 || backlogMoved_
                            ? kBacklogRetryMs
                            : std::min(retry * 2, kBacklogRetryLimitMs));
  backlogMoved_ = false;
}

void TTolaServer::PublishLinkState() {
  std::lock_guard lock(linkStateMutex_);
  StoreShared(queue_->Header().LinkState, LinkState());
}

bool TTolaServer::InUse(int n) const {
  return LoadShared(Slot(n).SlotNumber) != -1;
}

void TTolaServer::SignalClient(int n) {
  queue_->SignalClient(n);
}

void TTolaServer::OnLinkState(bool up) {
  {
    std::lock_guard lock(filterMutex_);
    ForgetChannelCommands();
    // The link-up status request is the first the new link answers; the old link's never are.
    if (up) statusAnswered_.store(manager_->StatusRequests() - 1, std::memory_order_release);
  }
  if (!up) {
    // The next link is reported connected only once its own status has come.
    statusKnown_.store(false, std::memory_order_release);
    // What the adapter said of its channels held for its link only: without a link no channel is
    // available. The server's own mode bits stay.
    std::lock_guard lock(statusMutex_);
    for (uint8_t& status : queue_->Header().StatusBytes) StoreShared(status, uint8_t{0});
    PublishModesLocked();
  }
  // The pump publishes the new state in the header.
  queue_->SignalServer();
  if (!up) return;
  // The adapter keeps no filters across links: rebuild them all from the slots.
  RebuildAdapterFilters();
}

void TTolaServer::ReclaimDeadClients(TReclaimState& state) {
  // Between pump turns, so no request a dead client left behind is half served when its slot goes.
  std::lock_guard pumpLock(pumpMutex_);
  if (ReclaimDeadProcesses(*queue_, state).Slots > 0) RebuildAdapterFilters();
}

uint16_t TTolaServer::GetQueueCount(int n, bool reply) {
  if (n < 0 || n >= kSlotCount) return 0;
  return queue_->Count(reply ? &Slot(n).ReplyRing : &Slot(n).RequestRing);
}

bool TTolaServer::IsSlotUsed(int n) const {
  return n >= 0 && n < kSlotCount && InUse(n);
}

uint16_t TTolaServer::GetProcessCount() const {
  return LoadShared(queue_->Header().ProcessCount);
}

void TTolaServer::SetLogging(bool on) {
  if (logEnabled_.exchange(on) != on) manager_->SetLogging(on);
}

uint16_t TTolaServer::GetAdapterVersion() const {
  TSharedHeader& header = queue_->Header();
  return static_cast<uint16_t>(LoadShared(header.AdapterInfo[2]) << 8 |
                               LoadShared(header.AdapterInfo[3]));
}

}  // namespace tola
