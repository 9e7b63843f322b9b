/**
 * @brief The shared-memory channel between the server and the processes that load the client
 * library: one named area (a header and sixteen client slots, each with a request ring and a reply
 * ring, receive filters and J1939 address claims), one named mutex and seventeen named events.
 *
 * The layout is the wire format between processes: little-endian, fixed offsets, checked below.
 * The objects are the user's own (SharedMemory), yet everything read from the area is untrusted,
 * since any process of the user may write it: ring positions are masked to the ring and a record
 * that cannot be right resynchronises the ring.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

namespace tola {

inline constexpr int kSlotCount = 16;
inline constexpr int kRingSize = 8192;
/// Largest data length of a record; a reader's buffer holds this plus the three header bytes.
inline constexpr int kMaxRecordData = 2048;
inline constexpr int kRecordHeaderSize = 3;
inline constexpr int kIdFilterEntries = 64;
inline constexpr int kMidFilterEntries = 256;
/// Every wait for the shared mutex is bounded by this.
inline constexpr uint32_t kMutexWaitMs = 1000;
/// An ending server waits no longer than this to clear its id: a stop request is answered at
/// once even while another process holds the mutex, and a stale id names a process that is gone.
inline constexpr uint32_t kExitMutexWaitMs = 100;

/// Link states as published in the header.
enum TLinkState : int16_t {
  lsStopped = 256,
  lsSearching = 257,
  lsConnected = 258,
  lsNoServer = 259,
};

/// The unit of every ring and of every message inside the server: Length data bytes follow Type.
struct TMessageRecord {
  uint16_t Length;
  uint8_t Type;
  uint8_t Data[kMaxRecordData];
};

struct TMessageRing {
  uint16_t ReadIndex;   ///< next byte to read, 0..8191
  uint16_t WriteIndex;  ///< next byte to write, 0..8191
  uint8_t Data[kRingSize];
  uint16_t MessageCount;  ///< messages written minus messages removed (display only)
};

struct TFilterEntry {
  uint32_t Mask;
  uint32_t Value;  ///< an identifier matches when identifier AND Mask equals Value
};

struct TIdFilter {
  uint8_t Mode;  ///< 0 pass only matching identifiers, 1 pass all but matching identifiers
  uint8_t Reserved;
  uint16_t Count;  ///< entries in use, 0..64
  TFilterEntry Entries[kIdFilterEntries];
};

struct TMidFilter {
  uint8_t Mode;
  uint8_t Reserved;
  uint16_t Count;  ///< 0..256
  uint8_t Mids[kMidFilterEntries];
};

struct TAddressClaim {
  uint8_t Address;  ///< 0xFE = no claim
  uint8_t Name[8];  ///< the J1939 NAME in the byte order of the claim message
};

struct TClientSlot {
  int16_t SlotNumber;  ///< n while a connection holds slot n, -1 free
  TMessageRing RequestRing;
  TMessageRing ReplyRing;
  /// The low half of the holder's process id: the slot's own record of who holds it (SlotHolder),
  /// beside the owner table's, in two spare words so the layout keeps its size.
  uint16_t HolderLow;
  TIdFilter J1939Filter[2];
  TMidFilter J1708Filter;
  TIdFilter CanFilter[2];
  TAddressClaim Claim[2];
  uint16_t HolderHigh;  ///< the high half of the holder's process id
};

struct TSharedHeader {
  uint32_t ServerWindow;  ///< the running server's process id; 0 = no server
  uint16_t ProcessCount;  ///< processes that have the client library loaded
  uint16_t SlotMask;      ///< bit n set = slot n is taken
  int16_t LinkState;      ///< TLinkState
  uint8_t AdapterInfo[6];
  uint8_t StatusBytes[4];  ///< CAN1, CAN2, J1708, other; bit 7 of CAN1 and J1708 are server modes
  /// The id of the last server that ended on purpose (a stop signal, the user's answer), written
  /// just before it cleared ServerWindow; 0 = none. A server clears it when it publishes itself, so
  /// one that crashed or was killed never leaves it.
  uint32_t StoppedServer;
  uint8_t Reserved[4];
};

struct TSharedArea {
  TSharedHeader Header;
  TClientSlot Slots[kSlotCount];
};

// The layout is shared with other processes byte for byte.
static_assert(sizeof(TMessageRing) == 8198);
static_assert(offsetof(TMessageRing, MessageCount) == 8196);
static_assert(sizeof(TIdFilter) == 516 && sizeof(TMidFilter) == 260 && sizeof(TAddressClaim) == 9);
static_assert(offsetof(TClientSlot, RequestRing) == 2);
static_assert(offsetof(TClientSlot, ReplyRing) == 8200);
static_assert(offsetof(TClientSlot, HolderLow) == 16398 &&
              offsetof(TClientSlot, HolderHigh) == 18742);
static_assert(offsetof(TClientSlot, J1939Filter) == 16400);
static_assert(offsetof(TClientSlot, J1708Filter) == 17432);
static_assert(offsetof(TClientSlot, CanFilter) == 17692);
static_assert(offsetof(TClientSlot, Claim) == 18724);
static_assert(sizeof(TClientSlot) == 18744);
static_assert(offsetof(TSharedHeader, LinkState) == 8 &&
              offsetof(TSharedHeader, AdapterInfo) == 10);
static_assert(offsetof(TSharedHeader, StatusBytes) == 16 &&
              offsetof(TSharedHeader, StoppedServer) == 20 && sizeof(TSharedHeader) == 28);
static_assert(offsetof(TSharedArea, Slots) == 28 && sizeof(TSharedArea) == 299932);

/**
 * Who holds what, so the server can give back the slots and process counts of processes that died
 * without disconnecting. A separate object: the area's layout stays as it is.
 */
struct TOwnerTable {
  static constexpr int kProcessEntries = 256;
  /// A process is counted once per load of the client library; no process holds more loads than
  /// this at once, so a larger Count was not written by a client and is cut to it.
  static constexpr uint32_t kMaxCountsPerProcess = 16;
  struct TProcessEntry {
    uint32_t Pid;    ///< 0 = free entry
    uint32_t Count;  ///< how often this process is counted in ProcessCount
  };
  uint32_t SlotOwner[kSlotCount];  ///< pid holding slot n, 0 = none
  TProcessEntry Processes[kProcessEntries];
  /// Counts ever made in this area: a client process that came and went between two looks of
  /// the server still shows here, so the server's auto-exit is armed by it.
  uint32_t CountsMade;
  /// Slots freed in this area: a slot freed and taken again between two looks of the server
  /// still shows here, so the adapter is told what the freed slot's reset tables pass.
  uint32_t SlotsFreed;
};

/**
 * The holder of a slot as the slot itself records it (0 = none). A slot's holder is written in
 * two places, the owner table and the slot, each by the holder under the mutex: one stray write
 * into either leaves the other, so the reclaim frees a slot only when both say its holder is gone.
 */
uint32_t SlotHolder(const TClientSlot& slot);
void SetSlotHolder(TClientSlot& slot, uint32_t pid);

/// Raised when the area cannot be created or mapped: "Error creating shared memory %s (%d)".
class EIPCMem : public std::runtime_error {
 public:
  EIPCMem(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  /// The system's error code of the failure (ENOSPC: no room for the area).
  int Code() const { return code_; }

 private:
  int code_;
};

/// The owner of one named mapping.
class TIPCMem {
 public:
  /**
   * Creates or opens the mapping "Global\<name>", or "Local\<name>" where the global one is denied.
   * @param[in] initialise runs on a fresh mapping before any other process can use it
   * @returns (constructs); raises EIPCMem on failure.
   */
  TIPCMem(const std::string& name, size_t size, const SharedMemory::Initialiser& initialise = {});

  const std::string& Name() const { return name_; }
  size_t Size() const { return mapping_->Size(); }
  bool CreatedNew() const { return mapping_->CreatedNew(); }
  void* View() const { return mapping_->Data(); }
  /// True once the object was truncated under this mapping (SharedMemory::Lost).
  bool Lost() const { return mapping_->Lost(); }
  bool Truncated() const { return mapping_->Truncated(); }
  /// SharedMemory::MappedBy.
  bool MappedBy(uint32_t pid) const { return mapping_->MappedBy(pid); }
  /// SharedMemory::MapsOf.
  SharedMemory::TMapsView MapsOf(uint32_t pid) const { return mapping_->MapsOf(pid); }

 private:
  std::string name_;
  std::optional<SharedMemory> mapping_;
};

/// One side's view of the channel: the area, the mutex, the events and (client side) a slot.
class TZelQueue {
 public:
  enum TSide : uint8_t { sdServer = 0, sdClient = 1 };

  /// Runs with the mutex held once a client side has found slot n free, before it takes it.
  using TSlotTaking = std::function<void(int n)>;

  /**
   * Opens the channel. The server side publishes `serverWindow` (its process id) in the header; a
   * client side takes the lowest free slot (its SlotMask bit and its owner entry both clear), or
   * none (SlotIndex() -1) when all are taken.
   * @param[in] whileTaking a seam for tests that stall a connect at its worst moment; empty in
   *            the product
   * Throws (EIPCMem or SystemError) when the area, the mutex or an event cannot be opened.
   */
  explicit TZelQueue(TSide side, uint32_t serverWindow = 0, const TSlotTaking& whileTaking = {});
  /// Gives back the slot or the published server id.
  ~TZelQueue();
  TZelQueue(const TZelQueue&) = delete;
  TZelQueue& operator=(const TZelQueue&) = delete;

  TSide Side() const { return side_; }
  int16_t SlotIndex() const { return slotIndex_; }
  TSharedArea* Area() const { return area_; }
  TSharedHeader& Header() const { return area_->Header; }
  TOwnerTable& Owners() const { return *owners_; }
  /// Whether `pid` names a live process that maps the channel's area: only such a process can
  /// own a slot. An id written into the owner table by mistake (a live stranger's) is no owner.
  bool Participant(uint32_t pid) const { return pid != 0 && mem_.MappedBy(pid); }

  /**
   * False once another process of the user truncated one of the channel's objects under us: the
   * views then hold private zero pages, nothing reaches anyone, and every ring operation fails.
   */
  bool Intact() const;
  /// Intact, and no object shrunk under us without a fault yet: a look at every object's size,
  /// for the server's status timer.
  bool IntactOnCheck() const;

  /// Server side: publishes the server's id in the header (on), clearing the mark of a server
  /// that ended on purpose, or clears the id while it is this server's, under the mutex, waiting
  /// at most `waitMs` for it.
  void Publish(bool on, uint32_t waitMs = kMutexWaitMs);
  /// Server side, while this server is published: marks its end as on purpose (StoppedServer),
  /// so the clients start no other server for it, then clears the id as Publish(false) does.
  void WithdrawOnPurpose(uint32_t waitMs = kExitMutexWaitMs);
  /// Server side: the header shows this server's id.
  bool Published() const;

  /// Slot n for n 0..15, nullptr otherwise. No lock.
  TClientSlot* GetSlot(int n) const;

  /// Appends a record whole or not at all; false when refused, locked out or given null.
  bool Put(TMessageRing* ring, const TMessageRecord* record);
  /**
   * Appends one record to several rings under one hold of the mutex (a delivery to many clients).
   * @param[out] landedInEmpty per ring: the record was appended to an empty ring, so its reader
   * may be asleep; a record behind unread ones is found by the drain an earlier wake started
   * @returns the number of rings that took the record; 0 when the mutex was not obtained.
   */
  int PutMany(TMessageRing* const* rings, int count, const TMessageRecord& record,
              bool* landedInEmpty);
  /**
   * PutMany that also tells which rings took the record.
   * @param[out] accepted per ring: the record was appended
   * @returns the number of rings that took the record; -1 when the mutex was not obtained (every
   * accepted and landedInEmpty false).
   */
  int PutEach(TMessageRing* const* rings, int count, const TMessageRecord& record,
              bool* landedInEmpty, bool* accepted);
  /**
   * Copies the oldest record into `out` without removing it.
   * @returns false when the ring is empty, the mutex was not obtained, or the ring was corrupt (it
   * is then resynchronised to empty).
   */
  bool Peek(TMessageRing* ring, TMessageRecord* out);
  /// Drops the oldest record.
  void Remove(TMessageRing* ring);
  /**
   * Hands every record the ring holds now to `handle`, oldest first, and removes them: Peek and
   * Remove for a whole batch, with the mutex taken twice rather than twice per record.
   * @param[out] scratch the buffer each record is copied into before it is handed on
   * @param[in] takes when given, the drain stops before the first record whose type it refuses,
   *            which stays at the head of the ring
   * @returns the number of records handed on; a corrupt ring is resynchronised as Peek does.
   */
  int Drain(TMessageRing* ring, TMessageRecord& scratch,
            const std::function<void(const TMessageRecord&)>& handle,
            bool (*takes)(uint8_t type) = nullptr);
  /// Whether the ring seems to hold records, read without the mutex: a hint that lets a caller
  /// skip the mutex on an empty ring, never a promise that a drain finds something.
  static bool LooksNonEmpty(TMessageRing& ring);
  /// The ring's MessageCount; 0 when the mutex was not obtained.
  uint16_t Count(TMessageRing* ring);

  /// Waits at most `ms` for the shared mutex; true when this thread now owns it.
  bool Lock(uint32_t ms) { return mutex_.Lock(ms); }
  void Unlock() { mutex_.Unlock(); }

  /**
   * Client side: gives the slot back, as the destructor does. When the mutex cannot be had within
   * `waitMs` (another participant holds it), the slot is given up instead: both records of its
   * holder are cleared without the mutex, the server serves it no more, and its reclaim frees it
   * once the mutex comes free. Either way this side holds no slot afterwards.
   * @returns true when the slot was freed now (or none was held); false when it was given up.
   */
  bool GiveBackSlot(uint32_t waitMs = kMutexWaitMs);

  /// Frees slot n exactly as its holder's disconnect does (rings emptied, every filter table
  /// passing nothing, both records of its holder cleared, SlotsFreed counted). The caller holds
  /// the mutex and has checked the records: a slot is freed only by its holder, or by the reclaim
  /// of a holder that is gone.
  void FreeSlotLocked(int n);
  /// Whether slot n's holder (by either record) is `pid`.
  bool HeldBy(int n, uint32_t pid) const;
  /// Whether no record of slot n names a holder: a slot whose rings still hold records then was
  /// given up by its holder (GiveBackSlot) and waits for the reclaim.
  bool GivenUp(int n) const;

  /// Client side: wakes the server's request pump.
  void SignalServer() { serverEvent_.Pulse(); }
  /// Server side: wakes the receive thread of the client in slot n.
  void SignalClient(int n);
  /// Client side: the ticket to take before scanning the reply ring.
  uint32_t DataTicket() const;
  /// Client side: waits at most `ms` for a pulse since `ticket`; true when pulsed.
  bool WaitForData(uint32_t ticket, uint32_t ms);
  bool WaitForData(uint32_t ms) { return WaitForData(DataTicket(), ms); }
  /// Server side: the event clients pulse after each request.
  NamedEvent& ServerEvent() { return serverEvent_; }

 private:
  void TakeSlot(const TSlotTaking& whileTaking);
  /// Put with the mutex held.
  bool Append(TMessageRing& ring, const TMessageRecord& record, bool* landedInEmpty);
  /// Whether `process` takes part in the channel: this process, or any live process that maps
  /// the area, the server and every client (one still taking its slot, which holds the mutex
  /// before it owns anything, included). A process that does not map the area cannot have taken
  /// the mutex for the channel: it holds it by mistake and may be taken over. One of our user
  /// whose maps are closed to us takes part when the channel knows it (Known).
  bool TakesPart(uint32_t process) const;
  /// `process` is the published server, owns a slot or is counted as having the library loaded.
  bool Known(uint32_t process) const;
  /// True when `broken` holds for none of the channel's objects (area, owner table, mutex, events).
  template <typename Broken>
  bool NoObject(Broken broken) const;

  TSide side_;
  uint32_t serverWindow_;
  int16_t slotIndex_ = -1;
  TIPCMem mem_;
  TIPCMem ownerMem_;
  NamedMutex mutex_;
  NamedEvent serverEvent_;
  std::unique_ptr<NamedEvent> clientEvents_[kSlotCount];  // own event (client), all (server)
  TSharedArea* area_;
  TOwnerTable* owners_;
};

/// Name of client event n: "Global\TOLA_Driver_Event Client<n>".
std::string ClientEventName(int n);

/**
 * Is a server running? Opens an existing area only (a probe never creates one).
 * @param[out] handle the published server process id, 0 when none
 * @returns true when a live server has published itself.
 */
bool ServerRunning(uint32_t& handle);

/**
 * Did the last server end on purpose? Opens an existing area only (a probe never creates one).
 * @returns the id of the server that ended on purpose (StoppedServer); 0 when the last one did not
 * (it crashed, was killed or ended by itself), a server runs since, or there is no area.
 */
uint32_t ServerStoppedOnPurpose();

/**
 * Counts (up) or uncounts this process in ProcessCount, and records it in the owner table so a
 * process that dies uncounted can be given back. An uncount takes back only a count this process
 * made in the area that exists now. Never throws.
 * @returns true when the count changed; false when there is no area or nothing to take back.
 */
bool UpdateProcessCount(bool up);

/**
 * This process's count in ProcessCount, held with the area for as long as the process is counted:
 * while a counted process lives its area is never replaced, so a server that starts later (or
 * again, after one was killed) finds the count. Thread-safe; never throws.
 */
class TProcessCounting {
 public:
  TProcessCounting() = default;
  ~TProcessCounting() { Uncount(); }
  TProcessCounting(const TProcessCounting&) = delete;
  TProcessCounting& operator=(const TProcessCounting&) = delete;

  /// Counts this process once in the area that exists now. @returns false when there is none.
  bool Count();
  /// Takes the count back and lets the area go.
  void Uncount();
  bool Counted();

 private:
  std::mutex mutex_;
  std::optional<SharedMemory> area_;
  std::optional<SharedMemory> owners_;
};

}  // namespace tola
