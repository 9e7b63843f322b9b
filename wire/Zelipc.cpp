#include "wire/Zelipc.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/DebugOutput.h"
#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/SystemError.h"

namespace tola {
namespace {

constexpr char kAreaName[] = "TOLA_Driver";
constexpr char kOwnersName[] = "TOLA_Driver_Owners";
constexpr char kMutexName[] = "Global\\TOLA_Driver_Mutex";
constexpr char kEventName[] = "Global\\TOLA_Driver_Event";
constexpr uint16_t kIndexMask = kRingSize - 1;
static_assert((kRingSize & kIndexMask) == 0, "ring positions are masked, so the size is 2^n");

// Positions are stored atomically: a reader may glance at them without the mutex (LooksNonEmpty).
void StoreIndex(uint16_t& index, int value) {
  std::atomic_ref(index).store(static_cast<uint16_t>(value), std::memory_order_release);
}

void ClearRing(TMessageRing& ring) {
  StoreIndex(ring.ReadIndex, 0);
  StoreIndex(ring.WriteIndex, 0);
  ring.MessageCount = 0;
}

void PassNothing(TIdFilter& filter) {
  std::atomic_ref<uint8_t>(filter.Mode).store(0);
  std::atomic_ref<uint16_t>(filter.Count).store(0);
}

// The values a client slot has when nobody holds it. Every filter table passes nothing, the CAN
// ones too, whatever the last holder managed to send before it left: the next connection in the
// slot receives nothing it did not ask for.
void ClearSlotForRelease(TClientSlot& slot) {
  slot.SlotNumber = -1;
  ClearRing(slot.RequestRing);
  ClearRing(slot.ReplyRing);
  for (TIdFilter& filter : slot.J1939Filter) PassNothing(filter);
  for (TIdFilter& filter : slot.CanFilter) PassNothing(filter);
  std::atomic_ref<uint8_t>(slot.J1708Filter.Mode).store(0);
  std::atomic_ref<uint16_t>(slot.J1708Filter.Count).store(0);
  SetSlotHolder(slot, 0);
}

void InitialiseArea(void* view, size_t) {
  auto* area = static_cast<TSharedArea*>(view);
  TSharedHeader& header = area->Header;
  header.ServerWindow = 0;
  header.ProcessCount = 0;
  header.SlotMask = 0;
  header.LinkState = lsNoServer;
  std::fill(std::begin(header.AdapterInfo), std::end(header.AdapterInfo), 0xFF);
  std::fill(std::begin(header.StatusBytes), std::end(header.StatusBytes), 0);
  for (TClientSlot& slot : area->Slots) {
    ClearSlotForRelease(slot);
    for (TAddressClaim& claim : slot.Claim) {
      claim.Address = 0xFE;
      std::fill(std::begin(claim.Name), std::end(claim.Name), 0xFF);
    }
  }
}

// Bytes held between two masked positions.
uint16_t UsedBytes(uint16_t read, uint16_t write) {
  return (write - read) & kIndexMask;
}

void CopyOut(const TMessageRing& ring, uint16_t from, uint8_t* out, int count) {
  const int first = std::min(count, kRingSize - from);
  std::memcpy(out, ring.Data + from, first);
  std::memcpy(out + first, ring.Data, count - first);
}

void CopyIn(TMessageRing& ring, uint16_t to, const uint8_t* in, int count) {
  const int first = std::min(count, kRingSize - to);
  std::memcpy(ring.Data + to, in, first);
  std::memcpy(ring.Data, in + first, count - first);
}

uint16_t RecordLengthAt(const TMessageRing& ring, uint16_t read) {
  return static_cast<uint16_t>(ring.Data[read] | ring.Data[(read + 1) & kIndexMask] << 8);
}

// A length no writer of ours produces, or one that runs past what the ring holds.
bool RecordFits(uint16_t length, uint16_t used) {
  return length <= kMaxRecordData && length + kRecordHeaderSize <= used;
}

// "Global\" and "Local\" name the same object, the user's own: a fallback to the local name when
// the global one is denied would find the same object again.
std::string AreaObjectName(const std::string& name) {
  return PosixObjectName("Global\\" + name);
}

// Counts this process once more or once less in its owner entry.
// @returns false when an uncount finds no count of this process to take back.
bool RecordProcessCount(TOwnerTable& owners, uint32_t pid, bool up) {
  for (auto& entry : owners.Processes) {
    std::atomic_ref<uint32_t> entryPid(entry.Pid);
    if (entryPid.load() != pid) continue;
    std::atomic_ref<uint32_t> count(entry.Count);
    uint32_t old = count.load();
    uint32_t next;
    // A count outside what one process can make was not ours: it is cut before it is changed.
    do {
      const uint32_t held = std::min(old, TOwnerTable::kMaxCountsPerProcess);
      if (!up && held == 0) return false;
      next = up ? std::min(held + 1, TOwnerTable::kMaxCountsPerProcess) : held - 1;
    } while (!count.compare_exchange_weak(old, next));
    if (next == 0) entryPid.store(0);
    return true;
  }
  if (!up) return false;
  for (auto& entry : owners.Processes) {
    uint32_t expected = 0;
    if (std::atomic_ref<uint32_t>(entry.Pid).compare_exchange_strong(expected, pid)) {
      std::atomic_ref<uint32_t>(entry.Count).store(1);
      return true;
    }
  }
  DebugOutput("Owner table full: process " + std::to_string(pid) + " is counted but not tracked.");
  return true;
}

}  // namespace

uint32_t SlotHolder(const TClientSlot& slot) {
  auto& low = const_cast<uint16_t&>(slot.HolderLow);
  auto& high = const_cast<uint16_t&>(slot.HolderHigh);
  return std::atomic_ref<uint16_t>(low).load() | uint32_t{std::atomic_ref<uint16_t>(high).load()}
                                                     << 16;
}

void SetSlotHolder(TClientSlot& slot, uint32_t pid) {
  std::atomic_ref<uint16_t>(slot.HolderLow).store(static_cast<uint16_t>(pid));
  std::atomic_ref<uint16_t>(slot.HolderHigh).store(static_cast<uint16_t>(pid >> 16));
}

TIPCMem::TIPCMem(const std::string& name, size_t size, const SharedMemory::Initialiser& initialise)
    : name_(name) {
  try {
    mapping_.emplace(SharedMemory::OpenOrCreate(AreaObjectName(name), size, initialise));
  } catch (const SystemError& error) {
    throw EIPCMem(
        "Error creating shared memory " + name + " (" + std::to_string(error.Code()) + ")",
        error.Code());
  }
}

std::string ClientEventName(int n) {
  return std::string(kEventName) + " Client" + std::to_string(n);
}

TZelQueue::TZelQueue(TSide side, uint32_t serverWindow, const TSlotTaking& whileTaking)
    : side_(side),
      serverWindow_(side == sdServer ? serverWindow : 0),
      mem_(kAreaName, sizeof(TSharedArea), InitialiseArea),
      ownerMem_(kOwnersName, sizeof(TOwnerTable)),
      mutex_(kMutexName),
      serverEvent_(std::string(kEventName) + " Server"),
      area_(static_cast<TSharedArea*>(mem_.View())),
      owners_(static_cast<TOwnerTable*>(ownerMem_.View())) {
  mutex_.SetOwnerCheck([this](uint32_t process) { return TakesPart(process); });
  if (side_ == sdServer) {
    for (int n = 0; n < kSlotCount; ++n) {
      clientEvents_[n] = std::make_unique<NamedEvent>(ClientEventName(n));
    }
    // A server that died leaves its last link's state and status in the header: no link is up
    // and no channel is up until this server's own link has told it, and no client that sees
    // this server may read otherwise (a client sends frames only while the link reads connected).
    std::atomic_ref<int16_t>(Header().LinkState).store(lsStopped);
    for (uint8_t& status : Header().StatusBytes) std::atomic_ref<uint8_t>(status).store(0);
    Publish(true);
  } else {
    TakeSlot(whileTaking);
  }
}

TZelQueue::~TZelQueue() {
  if (side_ == sdServer) {
    if (Published()) Publish(false, kExitMutexWaitMs);
  } else {
    GiveBackSlot();
  }
}

void TZelQueue::Publish(bool on, uint32_t waitMs) {
  if (side_ != sdServer) return;
  NamedMutexLock lock(mutex_, waitMs);
  if (!lock) return;
  std::atomic_ref<uint32_t> window(Header().ServerWindow);
  if (on) {
    std::atomic_ref<uint32_t>(Header().StoppedServer).store(0);
    window.store(serverWindow_);
  } else if (window.load() == serverWindow_) {
    // Cleared only while it is ours: a server that took over meanwhile stays published.
    window.store(0);
  }
}

void TZelQueue::WithdrawOnPurpose(uint32_t waitMs) {
  if (side_ != sdServer ||
      std::atomic_ref<uint32_t>(Header().ServerWindow).load() != serverWindow_) {
    return;
  }
  // The mark goes first, so a client that finds the id gone finds the mark too; and it goes even
  // when the mutex is held elsewhere, as only the published server writes it: the id left behind
  // then names a process that has ended, which the clients read as no server, and the mark stands.
  std::atomic_ref<uint32_t>(Header().StoppedServer).store(serverWindow_);
  Publish(false, waitMs);
}

bool TZelQueue::Published() const {
  return side_ == sdServer && serverWindow_ != 0 &&
         std::atomic_ref<uint32_t>(Header().ServerWindow).load() == serverWindow_;
}

bool TZelQueue::TakesPart(uint32_t process) const {
  // A connect, a pump turn or a delivery may stall for any time (a loaded machine, a debugger):
  // taking the mutex from a live process of the channel would let two writers into one slot.
  if (process == CurrentProcessId()) return true;
  switch (mem_.MapsOf(process)) {
    case SharedMemory::TMapsView::mvMapped:
      return true;
    case SharedMemory::TMapsView::mvClosed:
      return Known(process);
    case SharedMemory::TMapsView::mvUnmapped:
      break;
  }
  return false;
}

bool TZelQueue::Known(uint32_t process) const {
  const auto is = [process](uint32_t& id) { return std::atomic_ref(id).load() == process; };
  return is(Header().ServerWindow) ||
         std::any_of(std::begin(owners_->SlotOwner), std::end(owners_->SlotOwner), is) ||
         std::any_of(std::begin(owners_->Processes), std::end(owners_->Processes),
                     [&](TOwnerTable::TProcessEntry& entry) { return is(entry.Pid); });
}

void TZelQueue::TakeSlot(const TSlotTaking& whileTaking) {
  const uint32_t pid = CurrentProcessId();
  for (int n = 0; n < kSlotCount && slotIndex_ < 0; ++n) {
    NamedMutexLock lock(mutex_, kMutexWaitMs);
    if (!lock) continue;
    const uint16_t bit = static_cast<uint16_t>(1u << n);
    std::atomic_ref<uint16_t> mask(Header().SlotMask);
    std::atomic_ref<uint32_t> owner(owners_->SlotOwner[n]);
    // A slot is free when its owner entry is free as well: a bit cleared by a stray write leaves
    // its connection's owner behind, and that connection still uses the slot.
    if ((mask.load() & bit) != 0 || owner.load() != 0) continue;
    if (whileTaking) whileTaking(n);
    // Claimed in one step, so a slot has one holder even if the mutex was taken from us
    // meanwhile (a holder that died, as the mutex judged it): its slot is written only by it.
    uint32_t none = 0;
    if (!owner.compare_exchange_strong(none, pid)) continue;
    mask.fetch_or(bit);
    SetSlotHolder(area_->Slots[n], pid);
    area_->Slots[n].SlotNumber = static_cast<int16_t>(n);
    slotIndex_ = static_cast<int16_t>(n);
  }
  if (slotIndex_ < 0) return;
  try {
    clientEvents_[slotIndex_] = std::make_unique<NamedEvent>(ClientEventName(slotIndex_));
  } catch (...) {
    GiveBackSlot();  // a slot whose set-up failed is given back, never leaked
    throw;
  }
  serverEvent_.Pulse();  // a new slot changes the filters the pump pushes
}

bool TZelQueue::GiveBackSlot(uint32_t waitMs) {
  const int n = slotIndex_;
  if (n < 0) return true;
  slotIndex_ = -1;
  const uint32_t pid = CurrentProcessId();
  {
    NamedMutexLock lock(mutex_, waitMs);
    if (lock) {
      // Only while it is still ours: a slot the server reclaimed may hold another connection by
      // now.
      if (HeldBy(n, pid)) FreeSlotLocked(n);
      return true;
    }
  }
  // Another participant holds the mutex past the wait, and may for any time: waiting on would
  // hold the disconnect, and leaving the slot taken would leak it for the life of this process.
  // Clearing both records of its holder (only while they name us) takes nothing from anyone: the
  // slot stays taken, so nobody else can take it, and the server frees it, as it frees the slot
  // of a holder that is gone, once it has the mutex.
  std::atomic_ref<uint32_t> owner(owners_->SlotOwner[n]);
  uint32_t ours = pid;
  owner.compare_exchange_strong(ours, 0);
  if (SlotHolder(area_->Slots[n]) == pid) SetSlotHolder(area_->Slots[n], 0);
  serverEvent_.Pulse();
  return false;
}

bool TZelQueue::HeldBy(int n, uint32_t pid) const {
  return std::atomic_ref<uint32_t>(owners_->SlotOwner[n]).load() == pid ||
         SlotHolder(area_->Slots[n]) == pid;
}

bool TZelQueue::GivenUp(int n) const {
  return std::atomic_ref<uint32_t>(owners_->SlotOwner[n]).load() == 0 &&
         SlotHolder(area_->Slots[n]) == 0;
}

void TZelQueue::FreeSlotLocked(int n) {
  ClearSlotForRelease(area_->Slots[n]);
  std::atomic_ref<uint16_t>(Header().SlotMask).fetch_and(static_cast<uint16_t>(~(1u << n)));
  std::atomic_ref<uint32_t>(owners_->SlotOwner[n]).store(0);
  std::atomic_ref<uint32_t>(owners_->SlotsFreed).fetch_add(1);
  // The pump sleeps until something happens: a freed slot changes the filters it pushes.
  serverEvent_.Pulse();
}

TClientSlot* TZelQueue::GetSlot(int n) const {
  if (n < 0 || n >= kSlotCount) return nullptr;
  return &area_->Slots[n];
}

template <typename Broken>
bool TZelQueue::NoObject(Broken broken) const {
  if (broken(mem_) || broken(ownerMem_) || broken(mutex_) || broken(serverEvent_)) return false;
  return std::none_of(std::begin(clientEvents_), std::end(clientEvents_),
                      [&](const auto& event) { return event && broken(*event); });
}

bool TZelQueue::Intact() const {
  return NoObject([](const auto& object) { return object.Lost(); });
}

bool TZelQueue::IntactOnCheck() const {
  return NoObject([](const auto& object) { return object.Truncated(); });
}

bool TZelQueue::Put(TMessageRing* ring, const TMessageRecord* record) {
  if (ring == nullptr || record == nullptr || record->Length > kMaxRecordData) return false;
  if (!Intact()) return false;
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  return lock && Append(*ring, *record, nullptr);
}

int TZelQueue::PutMany(TMessageRing* const* rings, int count, const TMessageRecord& record,
                       bool* landedInEmpty) {
  // Every result is set whatever happens below: a refused record or a failed wait lands nowhere.
  std::fill(landedInEmpty, landedInEmpty + std::max(count, 0), false);
  if (record.Length > kMaxRecordData || !Intact()) return 0;
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  if (!lock) return 0;
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    if (rings[i] != nullptr && Append(*rings[i], record, &landedInEmpty[i])) ++accepted;
  }
  return accepted;
}

int TZelQueue::PutEach(TMessageRing* const* rings, int count, const TMessageRecord& record,
                       bool* landedInEmpty, bool* accepted) {
  for (int i = 0; i < count; ++i) landedInEmpty[i] = accepted[i] = false;
  if (record.Length > kMaxRecordData) return 0;
  if (!Intact()) return -1;
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  if (!lock) return -1;
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    accepted[i] = rings[i] != nullptr && Append(*rings[i], record, &landedInEmpty[i]);
    if (accepted[i]) ++taken;
  }
  return taken;
}

bool TZelQueue::Append(TMessageRing& ring, const TMessageRecord& record, bool* landedInEmpty) {
  const uint16_t read = ring.ReadIndex & kIndexMask;
  const uint16_t write = ring.WriteIndex & kIndexMask;
  const int free = kRingSize - UsedBytes(read, write);
  const int size = record.Length + kRecordHeaderSize;
  // Strictly less: one byte always stays free, so equal positions only ever mean "empty".
  if (size >= free) return false;
  const uint8_t header[kRecordHeaderSize] = {static_cast<uint8_t>(record.Length & 0xFF),
                                             static_cast<uint8_t>(record.Length >> 8), record.Type};
  CopyIn(ring, write, header, kRecordHeaderSize);
  CopyIn(ring, (write + kRecordHeaderSize) & kIndexMask, record.Data, record.Length);
  StoreIndex(ring.WriteIndex, (write + size) & kIndexMask);
  ring.MessageCount = static_cast<uint16_t>(ring.MessageCount + 1);
  if (landedInEmpty != nullptr) *landedInEmpty = read == write;
  return true;
}

bool TZelQueue::Peek(TMessageRing* ring, TMessageRecord* out) {
  if (ring == nullptr || out == nullptr || !Intact()) return false;
  uint16_t read, write;
  {
    NamedMutexLock lock(mutex_, kMutexWaitMs);
    if (!lock) return false;
    read = ring->ReadIndex & kIndexMask;
    write = ring->WriteIndex & kIndexMask;
  }
  if (read == write) return false;
  // The bytes are read outside the mutex: the writer only fills free space and publishes its
  // position afterwards, and only this reader moves the read position.
  const uint16_t length = RecordLengthAt(*ring, read);
  if (!RecordFits(length, UsedBytes(read, write))) {
    DebugOutput("Max message length exceeded.");
    NamedMutexLock lock(mutex_, kMutexWaitMs);
    if (lock) StoreIndex(ring->ReadIndex, ring->WriteIndex & kIndexMask);
    return false;
  }
  out->Length = length;
  out->Type = ring->Data[(read + 2) & kIndexMask];
  CopyOut(*ring, (read + kRecordHeaderSize) & kIndexMask, out->Data, length);
  return true;
}

void TZelQueue::Remove(TMessageRing* ring) {
  if (ring == nullptr || !Intact()) return;
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  if (!lock) return;
  const uint16_t read = ring->ReadIndex & kIndexMask;
  const uint16_t write = ring->WriteIndex & kIndexMask;
  if (read == write) return;
  const uint16_t length = RecordLengthAt(*ring, read);
  if (!RecordFits(length, UsedBytes(read, write))) {
    StoreIndex(ring->ReadIndex, write);
    return;
  }
  StoreIndex(ring->ReadIndex, (read + length + kRecordHeaderSize) & kIndexMask);
  if (ring->MessageCount > 0) ring->MessageCount = static_cast<uint16_t>(ring->MessageCount - 1);
}

bool TZelQueue::LooksNonEmpty(TMessageRing& ring) {
  const uint16_t read = std::atomic_ref(ring.ReadIndex).load(std::memory_order_relaxed);
  const uint16_t write = std::atomic_ref(ring.WriteIndex).load(std::memory_order_relaxed);
  return ((read ^ write) & kIndexMask) != 0;
}

int TZelQueue::Drain(TMessageRing* ring, TMessageRecord& scratch,
                     const std::function<void(const TMessageRecord&)>& handle,
                     bool (*takes)(uint8_t type)) {
  if (ring == nullptr || !Intact()) return 0;
  uint16_t read, write;
  {
    NamedMutexLock lock(mutex_, kMutexWaitMs);
    if (!lock) return 0;
    read = ring->ReadIndex & kIndexMask;
    write = ring->WriteIndex & kIndexMask;
  }
  // As in Peek, the records up to the write position seen are complete and only this reader
  // moves the read position, so they are read without the mutex.
  int handled = 0;
  bool corrupt = false;
  while (read != write) {
    const uint16_t length = RecordLengthAt(*ring, read);
    if (!RecordFits(length, UsedBytes(read, write))) {
      DebugOutput("Max message length exceeded.");
      corrupt = true;
      break;
    }
    scratch.Length = length;
    scratch.Type = ring->Data[(read + 2) & kIndexMask];
    if (takes != nullptr && !takes(scratch.Type)) break;
    CopyOut(*ring, (read + kRecordHeaderSize) & kIndexMask, scratch.Data, length);
    read = static_cast<uint16_t>((read + length + kRecordHeaderSize) & kIndexMask);
    ++handled;
    handle(scratch);
  }
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  if (lock) {
    StoreIndex(ring->ReadIndex, corrupt ? ring->WriteIndex & kIndexMask : read);
    ring->MessageCount =
        static_cast<uint16_t>(ring->MessageCount > handled ? ring->MessageCount - handled : 0);
  }
  return handled;
}

uint16_t TZelQueue::Count(TMessageRing* ring) {
  if (ring == nullptr || !Intact()) return 0;
  NamedMutexLock lock(mutex_, kMutexWaitMs);
  return lock ? ring->MessageCount : 0;
}

void TZelQueue::SignalClient(int n) {
  if (n >= 0 && n < kSlotCount && clientEvents_[n]) clientEvents_[n]->Pulse();
}

uint32_t TZelQueue::DataTicket() const {
  return slotIndex_ >= 0 ? clientEvents_[slotIndex_]->Ticket() : 0;
}

bool TZelQueue::WaitForData(uint32_t ticket, uint32_t ms) {
  if (slotIndex_ < 0) return false;
  return clientEvents_[slotIndex_]->Wait(ticket, ms);
}

bool ServerRunning(uint32_t& handle) {
  handle = 0;
  auto area = SharedMemory::OpenExisting(AreaObjectName(kAreaName), sizeof(TSharedHeader));
  if (!area) return false;
  const uint32_t window =
      std::atomic_ref<uint32_t>(static_cast<TSharedHeader*>(area->Data())->ServerWindow).load();
  // A server killed outright leaves its id behind.
  if (window == 0 || !ProcessExists(window)) return false;
  handle = window;
  return true;
}

uint32_t ServerStoppedOnPurpose() {
  auto area = SharedMemory::OpenExisting(AreaObjectName(kAreaName), sizeof(TSharedHeader));
  if (!area) return 0;
  auto& header = *static_cast<TSharedHeader*>(area->Data());
  // Read after the id, which the ending server cleared after it wrote the mark.
  const uint32_t window = std::atomic_ref<uint32_t>(header.ServerWindow).load();
  const uint32_t stopped = std::atomic_ref<uint32_t>(header.StoppedServer).load();
  if (window != 0 && ProcessExists(window)) return 0;
  return stopped;
}

namespace {

// Counts (up) or uncounts this process in an area and its owner table that the caller holds.
bool CountIn(SharedMemory& area, std::optional<SharedMemory>& owners, bool up) {
  TOwnerTable* table = owners ? static_cast<TOwnerTable*>(owners->Data()) : nullptr;
  // An uncount takes back only a count this process made in this same area: after the server
  // was replaced, or when the load found no server, another process's count stays as it is.
  if (!up && table != nullptr && !RecordProcessCount(*table, CurrentProcessId(), false)) {
    return false;
  }
  // The server counts clients from the owner table, so the table is ahead of the header both
  // ways: a process is in it before the header counts it, and out of it before the header
  // uncounts it.
  if (up && table != nullptr) {
    RecordProcessCount(*table, CurrentProcessId(), true);
    std::atomic_ref<uint32_t>(table->CountsMade).fetch_add(1);
  }
  std::atomic_ref<uint16_t> count(static_cast<TSharedHeader*>(area.Data())->ProcessCount);
  uint16_t old = count.load();
  uint16_t next;
  do {
    next = static_cast<uint16_t>(up ? old + 1 : old - 1);
    if (next > 65000) next = 0;  // an uncount below zero wraps and reads as none
  } while (!count.compare_exchange_weak(old, next));
  return true;
}

}  // namespace

bool UpdateProcessCount(bool up) {
  try {
    auto area = SharedMemory::OpenExisting(AreaObjectName(kAreaName), sizeof(TSharedHeader));
    if (!area) return false;
    auto owners = SharedMemory::OpenExisting(AreaObjectName(kOwnersName), sizeof(TOwnerTable));
    return CountIn(*area, owners, up);
  } catch (...) {
    // Counting is best effort; a library load or unload must never fail because of it.
    return false;
  }
}

bool TProcessCounting::Count() {
  std::lock_guard lock(mutex_);
  if (area_) return true;
  try {
    auto area = SharedMemory::OpenExisting(AreaObjectName(kAreaName), sizeof(TSharedHeader));
    if (!area) return false;
    auto owners = SharedMemory::OpenExisting(AreaObjectName(kOwnersName), sizeof(TOwnerTable));
    if (!CountIn(*area, owners, true)) return false;
    area_ = std::move(area);
    owners_ = std::move(owners);
    return true;
  } catch (...) {
    return false;
  }
}

void TProcessCounting::Uncount() {
  std::lock_guard lock(mutex_);
  if (!area_) return;
  CountIn(*area_, owners_, false);
  owners_.reset();
  area_.reset();
}

bool TProcessCounting::Counted() {
  std::lock_guard lock(mutex_);
  return area_.has_value();
}

}  // namespace tola
