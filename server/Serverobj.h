/**
 * @brief The request server: serves the sixteen client request rings of the shared area, passes
 * frames and commands to the adapter, copies each sent frame to the other clients whose filters
 * pass it, keeps the clients' receive filters and J1939 address claims, and delivers the adapter's
 * traffic to the clients by their filters.
 *
 * Threads: the wake thread runs every pump turn (all request handling); the adapter manager's
 * thread runs OnAdapterMessage and OnLinkState, and pulses the clients for the adapter's traffic
 * once per run of messages it hands on; the main thread constructs, destroys and calls the
 * accessors. Everything read from the shared area is untrusted: any local process may write it.
 *
 * Locks, always taken in this order: the pump's turn lock, the filter lock (filter commands,
 * pushes, resets of free slots, and the filter reads of deliveries), the reply lock (appends to
 * reply rings), then the shared mutex inside TZelQueue.
 */
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Process.h"
#include "platform/Thread.h"
#include "platform/Tick.h"
#include "server/Reclaim.h"
#include "server/ReplyBacklog.h"
#include "server/Waitthread.h"
#include "server/Zelmgr.h"
#include "wire/Zelipc.h"

namespace tola {

/// Reads or writes one field of the shared area whole: other threads and processes use it
/// without a lock.
template <typename T>
T LoadShared(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void StoreShared(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

class TTolaServer {
 public:
  /// How long every client waits after the adapter refused a frame.
  static constexpr uint32_t kPauseMs = 50;
  /// The delay between a global request for Address Claimed and the server's answers.
  static constexpr uint32_t kReannounceDelayMs = 20;
  /// The most filter entries pushed to the adapter per channel and kind; more means "pass all".
  static constexpr int kMaxPushedEntries = 15;
  /// The sender of a delivery that came from the adapter.
  static constexpr int kNoSender = -1;
  /// Clients' frames join the transmit queue only while it holds less than this: about 28 ms of a
  /// 115200 bit/s line, enough to keep the line busy between pump turns. The rest wait in their
  /// own request rings, where the slots take turns, so a frame queued now (a broadcast packet
  /// whose gap has just passed) reaches the line within that time whatever the others send, and a
  /// full line shows as full request rings: the client's put answers busy.
  static constexpr int kLineAheadBytes = 320;
  /// While frames wait aside for a client whose reply ring was full, the pump comes back this
  /// often to move them in, whether or not anyone pulses it.
  static constexpr uint32_t kBacklogRetryMs = 5;
  /// A client that stopped reading keeps its backlog as long as it likes: each turn that moves
  /// nothing doubles the wait up to this (the status period), and one that moves some returns it
  /// to kBacklogRetryMs.
  static constexpr uint32_t kBacklogRetryLimitMs = 1000;

  /**
   * Opens the shared area (publishing `serverWindow`), creates the adapter manager and the wake
   * thread and starts them.
   * @param[in] links        the adapter manager's link table
   * @param[in] serverWindow the id published in the header; the server's process id
   * @param[in] ticks        where the pause after a refused frame and the manager's time-outs read
   *                         the time; must outlive the server
   * Throws (EIPCMem, SystemError) when the shared area, its mutex or an event cannot be opened.
   */
  explicit TTolaServer(TLinkTable links, uint32_t serverWindow = CurrentProcessId(),
                       const TTickSource& ticks = SystemTicks());
  /// Stops the wake thread, then the manager; publishes lsNoServer; closes the channel with the
  /// client events.
  ~TTolaServer();
  TTolaServer(const TTolaServer&) = delete;
  TTolaServer& operator=(const TTolaServer&) = delete;

  /// One turn of the request pump. The wake thread calls it; tests may too (turns never overlap).
  void Pump();
  /// How many pump turns have run so far, whoever ran them.
  uint64_t PumpTurns() const { return pumpTurns_.load(); }
  /// The adapter manager's callbacks; they run on its thread.
  void OnAdapterMessage(const TMessageRecord* record);
  void OnLinkState(bool up);
  /// Marks every filter kind and channel as due for the adapter and pushes what the transmit path
  /// takes now; the rest follows as the link takes bytes. The adapter is rebuilt from the slots'
  /// filters: a new link, a reclaimed slot.
  void RebuildAdapterFilters();
  /// Gives back what dead client processes held (ReclaimDeadProcesses), between pump turns, and
  /// rebuilds the adapter's filters when a slot was freed, as the process's own disconnect would.
  void ReclaimDeadClients(TReclaimState& state);
  /// True while a filter change waits to be pushed to the adapter.
  bool FiltersDue() const { return filtersDue_.load() != 0; }
  /// Pulses client event n (0..15).
  void SignalClient(int n);

  /// True when an entry of slot n's J1939 (CAN) table of channel index 0 or 1 matches `id`.
  /// Reads the table unlocked; the server itself calls these under its filter lock.
  bool MatchJ1939(int slot, int channel, uint32_t id) const;
  bool MatchCan(int slot, int channel, uint32_t id) const;

  /// Appends the J1708 checksum (MID and message bytes plus checksum sum to 0) and counts it in
  /// the record's byte count. The record must have room for one more byte.
  static void AppendJ1708Checksum(TMessageRecord& record);

  // --- For the main window ---

  /// MessageCount of slot n's reply (or request) ring; 0 for n outside 0..15.
  uint16_t GetQueueCount(int n, bool reply);
  bool IsSlotUsed(int n) const;
  uint16_t GetProcessCount() const;
  void SetLogging(bool on);
  std::string GetPortName() { return manager_->GetPortName(); }
  std::string GetPortInfo() { return manager_->GetPortInfo(); }
  /// Application version of the adapter: major * 256 + minor.
  uint16_t GetAdapterVersion() const;
  /// Turns CAN 1, CAN 2 and J1708 off at the adapter.
  void ChannelsOff();
  void SetJ1708Mode(bool on);

  bool J1708Mode() const { return j1708Mode_.load(); }
  bool TransportMode() const { return transportMode_.load(); }
  /// True while requests wait out the pause after a refused frame.
  bool Paused() const { return paused_.load(); }
  /// The link state clients see: connected only once the new link's first status has told the
  /// channels' state, so a frame sent after that is copied to the others whenever its channel is
  /// up; searching until then.
  int16_t LinkState() const {
    const int16_t state = manager_->State();
    return state == lsConnected && !statusKnown_.load(std::memory_order_acquire)
               ? static_cast<int16_t>(lsSearching)
               : state;
  }
  /// Writes LinkState into the shared header, whatever a client wrote there: every pump turn and
  /// every status tick does.
  void PublishLinkState();
  /// The server's side of the shared area (status bytes, owner table) for the main window.
  TZelQueue& Queue() const { return *queue_; }

  uint32_t CanJ1939TxCount() const { return canJ1939TxCount_.load(); }
  uint32_t CanJ1939RxCount() const { return canJ1939RxCount_.load(); }
  uint32_t J1708TxCount() const { return j1708TxCount_.load(); }
  uint32_t J1708RxCount() const { return j1708RxCount_.load(); }
  uint32_t AdapterPacketsReceived() const { return adapterPacketsReceived_.load(); }
  uint32_t AdapterPacketsSent() const { return adapterPacketsSent_.load(); }
  uint16_t AdapterChecksumErrors() const { return adapterChecksumErrors_.load(); }
  uint16_t AdapterPacketErrors() const { return adapterPacketErrors_.load(); }
  /// The manager's own counters ("Tola Server Packets ...").
  uint32_t ServerPacketsReceived() const { return manager_->FramesReceived(); }
  /// Bytes in the transmit queue the link has not taken yet.
  int TransmitPending() const { return manager_->TransmitPending(); }
  uint32_t ServerPacketsSent() const { return manager_->FramesSent(); }
  uint32_t ServerPacketErrors() const { return manager_->Errors(); }

 private:
  // Request protocol (Serverobj.cpp).
  bool Serve(int n, TMessageRecord& request);
  bool ServeFrame(int n, TMessageRecord& request);
  bool ServeJ1708(int n, TMessageRecord& request);
  /// Passes a client's channel switch or reset on; the copies then go by what it set.
  bool PassChannelRequest(const TMessageRecord& request);
  // Channel state for the copies (ServerChannels.cpp).
  bool ChannelUp(uint8_t channelBits) const;
  // What the server last told the adapter about CAN channel 1 or 2 counts until the adapter has
  // answered a status request queued after it; its status tells from then on. Under filterMutex_.
  void NoteChannelCommand(int channel, bool on);
  void ForgetChannelCommands();
  /// The "on" bit of CAN channel index 0 or 1 as the copies go by it.
  bool ChannelOn(int index) const;
  /// True when the last command the server sent for CAN channel index 0 or 1 switched it on.
  bool ChannelSwitchedOn(int index) const;
  // Server modes, the line's pace and the adapter's own requests (Serverobj.cpp).
  /// Bit 7 of the CAN 1 and J1708 status bytes: the server's transport and J1708 modes.
  static constexpr uint8_t kServerModeBit = 0x80;
  /// The connection that switched a server mode on, so the mode ends when it does.
  struct TModeOwner {
    int Slot = -1;
    uint32_t Pid = 0;  ///< the slot's owning process then; another one there means a new owner
  };
  void SetMode(std::atomic<bool>& mode, TModeOwner& owner, int n, bool on);
  void PublishModesLocked();
  void ReleaseModesOfGoneOwners();
  uint32_t NextTurnWithin() const;
  /// True when the transmit queue takes another client frame now (kLineAheadBytes).
  bool LineHasRoom();
  void SleepUnlessStopping(uint32_t ms);
  bool SendToAdapter(uint8_t type, std::initializer_list<uint8_t> data);
  // The adapter's traffic (sender kNoSender) is signalled at the end of the manager's run.
  void PutToSlots(const TMessageRecord& record, uint16_t slots, int sender);
  /// Pulses the clients that the adapter's traffic of the manager's last run reached in an empty
  /// ring; on the manager's thread.
  void PulseAdapterDeliveries();
  /// An answer to slot n's own request, pulsed at once.
  void PutToSlot(int n, const TMessageRecord& record) {
    PutToSlots(record, static_cast<uint16_t>(1u << n), n);
  }
  // Backlogs (Serverobj.cpp), under the reply lock.
  void Signal(int n, int sender);
  bool FlushBacklogLocked(int n, int sender);
  /// Keeps heldSlots_ in step with slot n's backlog.
  void NoteHeldLocked(int n);
  void FlushBacklogs();
  bool InUse(int n) const;
  TClientSlot& Slot(int n) const { return *queue_->GetSlot(n); }

  // Filters (ServerFilters.cpp).
  void IdFilterCommand(int n, const TMessageRecord& request, uint8_t type);
  void J1939FilterCommand(int n, const TMessageRecord& request);
  void CanFilterCommand(int n, const TMessageRecord& request);
  void J1708FilterCommand(int n, const TMessageRecord& request);
  void PutFilterReply(int n, uint8_t type, bool ok, uint8_t error);
  // The adapter's filters are state: a change marks its kind and channel as due, and a due kind
  // is pushed whole once the transmit path takes it (PushDueFiltersLocked). Bits of filtersDue_,
  // in the order a rebuild pushes them.
  enum TPushKind : uint8_t {
    pkJ1939First,
    pkJ1939Second,
    pkCanFirst,
    pkCanSecond,
    pkJ1708,
    pkCount
  };
  static constexpr uint8_t kAllPushKinds = (1u << pkCount) - 1;
  static constexpr uint8_t PushBit(int kind) { return static_cast<uint8_t>(1u << kind); }
  /// Pushes what is due and may go now; true when nothing is left due.
  bool PushDueFilters(bool gather = true);
  bool PushDueFiltersLocked(bool gather = true);
  /// Sends one summary whole, queued under `key`; true when it was queued.
  bool PushFilterLocked(int kind, uint32_t key);
  bool PushIdFilterLocked(uint8_t type, int channel, uint32_t key);
  bool PushJ1708FilterLocked(uint32_t key);

  // Delivery (ServerDelivery.cpp).
  void DeliverCan(const TMessageRecord& record, int sender);
  void DeliverJ1939(const TMessageRecord& record, int sender);
  void DeliverById(const TMessageRecord& record, int sender, bool can);
  void DeliverJ1708(const TMessageRecord& record, int sender, bool j1708Mode);
  void RelayReply(const TMessageRecord& record, int sender);
  void UpdateStatus(const TMessageRecord& record);

  // Claims and network management (ServerClaims.cpp).
  bool NetworkRequest(int n, TMessageRecord& request);
  /// True when the broadcast transfer frames of `key` may go on: the link took the last one long
  /// enough ago.
  bool BroadcastGapPassed(uint32_t key);
  bool ClaimAddress(int n, const TMessageRecord& request);
  /// True for a transport frame of slot n whose source is an address the slot claimed and holds
  /// no longer (lost or released): it is dropped as it is read.
  bool FromAddressGivenUp(int n, const TMessageRecord& request) const;
  /// Forgets the claims stored for the slots of `freed`: their next holders start clean.
  void ForgetStoredClaims(uint16_t freed);
  void ReannounceClaims(uint8_t channelBits);
  void DeliverNetwork(const TMessageRecord& record, int sender);
  void ReleaseClaimsOfFreeSlotsLocked();

  const TTickSource& ticks_;
  std::unique_ptr<TZelQueue> queue_;
  std::unique_ptr<TZelMgr> manager_;
  std::unique_ptr<TWaitThread> waitThread_;

  std::atomic<bool> logEnabled_{false};
  std::atomic<bool> j1708Mode_{false};
  std::atomic<bool> transportMode_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> statusKnown_{false};  // the current link has sent its status
  // Status requests of the current link the adapter has answered (TZelMgr::StatusRequests).
  std::atomic<uint32_t> statusAnswered_{0};
  // Per CAN channel: bit 0 set by a command, bit 1 on, bits 32-63 the status requests queued
  // before it.
  std::array<std::atomic<uint64_t>, 2> channelCommand_{};
  std::atomic<uint32_t> pauseTick_{0};
  std::array<std::atomic<uint8_t>, kSlotCount> pendingKind_{};

  std::atomic<uint32_t> canJ1939TxCount_{0};
  std::atomic<uint32_t> canJ1939RxCount_{0};
  std::atomic<uint32_t> j1708TxCount_{0};
  std::atomic<uint32_t> j1708RxCount_{0};
  std::atomic<uint32_t> adapterPacketsReceived_{0};
  std::atomic<uint32_t> adapterPacketsSent_{0};
  std::atomic<uint16_t> adapterChecksumErrors_{0};
  std::atomic<uint16_t> adapterPacketErrors_{0};

  // Pump turns never overlap, whoever runs them; guards everything below up to filterMutex_.
  std::mutex pumpMutex_;
  TMessageRecord request_;
  uint16_t lastSlotMask_ = 0;
  uint32_t lastSlotsFreed_ = 0;  // TOwnerTable::SlotsFreed as the pump saw it last
  int firstSlot_ = 0;  // served first in the next turn: the one that last found the line full
  // Per slot and channel: the address this server last stored as the slot's claim, and the
  // process that held the slot then (0: none stored).
  struct TStoredClaim {
    uint8_t Address = 0;
    uint32_t Pid = 0;
  };
  std::array<std::array<TStoredClaim, 2>, kSlotCount> storedClaims_{};
  // A request waits for room in the transmit ring (the transmit thread pulses the pump when it
  // makes some) or, a broadcast packet, for its gap to pass: the pump's deadline for the rest.
  std::atomic<bool> requestBlocked_{false};
  std::atomic<uint32_t> blockedWithinMs_{UINT32_MAX};
  std::atomic<bool> lockMissed_{false};  // the last turn could not look at a ring for the mutex
  TModeOwner j1708ModeOwner_;
  TModeOwner transportModeOwner_;
  // Orders the mode flags' changes with the status bytes' stores that show them.
  std::mutex statusMutex_;
  // Orders the stores of the header's link state from the pump and the status timer: the last
  // one written holds the state read last.
  std::mutex linkStateMutex_;

  // Orders filter commands, filter pushes and the resets of free slots across the pump and the
  // manager's threads, so a push never sends a table half changed and a delivery never reads one;
  // and the channel commands with the notes the copies go by. Taken before the shared mutex.
  mutable std::mutex filterMutex_;
  std::atomic<uint8_t> filtersDue_{0};  // TPushKind bits

  // Serialises this server's appends to the reply rings (pump and manager's threads) and guards
  // the backlogs and the write positions below.
  std::mutex replyMutex_;
  std::array<TReplyBacklog, kSlotCount> backlogs_;
  // Slots whose backlog holds records; read by the wait thread.
  std::atomic<uint16_t> heldSlots_{0};
  // Slots owed a pulse for the adapter's traffic of the manager's run under way.
  std::atomic<uint16_t> adapterPulses_{0};
  // Something moved from a backlog into its ring since the pump's last flush.
  bool backlogMoved_ = false;
  // The pump's period while backlogs are held (kBacklogRetryMs .. kBacklogRetryLimitMs).
  std::atomic<uint32_t> backlogRetryMs_{kBacklogRetryMs};
  std::atomic<uint64_t> pumpTurns_{0};
  std::array<uint16_t, kSlotCount> lastWrite_{};  // where this server left each reply ring
  TMessageRecord flushRecord_{};

  // Ends the pump's sleep before re-announcing claims when the server stops.
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;
};

}  // namespace tola
