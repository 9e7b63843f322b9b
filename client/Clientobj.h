/**
 * @brief One connection of the client library: its slot in the shared area, its receive thread,
 * and the operations behind the exports.
 *
 * Every operation may run on any application thread, concurrently with the others, and on the
 * connection's receive thread from inside the lost-address callback. Close waits for the operations
 * in progress; once it has begun (or BeginClose was called), every operation answers rcBadHandle.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "client/ApiMessage.h"
#include "client/ClientTypes.h"
#include "client/Clientthread.h"
#include "client/ProgressWatch.h"
#include "client/TOLA.h"
#include "client/TolaNotify.h"
#include "client/Tpthread.h"
#include "platform/Process.h"
#include "platform/Tick.h"
#include "wire/Zelipc.h"

namespace tola {

/// How a put answers while a transfer to the same node still runs.
enum class TPutMode {
  pmWait,     ///< TOLA_PutMessage: a long message waits 25 ms once, then is refused as busy
  pmInOrder,  ///< refused as busy at once, and so is a single frame behind this connection's own
              ///< transfer to its node: the caller holds both back, in order, and retries later
};

class TTolaClient {
 public:
  static constexpr uint32_t kFilterAckTimeoutMs = 1000;
  static constexpr uint32_t kClaimWatchMs = 250;
  static constexpr uint32_t kBusyRetryMs = 25;
  /// How long a status read (or an empty read) trusts the last look at whether the server is alive.
  static constexpr uint32_t kLivenessCheckMs = 50;
  /// How often Close looks at how far the server has read (it signals nothing when it reads).
  static constexpr int kDrainPollMs = 5;
  /// How often an operation called from inside the lost-address callback looks at what it waits
  /// for that no signal announces (a lock another thread frees).
  static constexpr uint32_t kServeLookMs = 5;

  /// @param[in] transports the library's transport list; outlives the connection
  TTolaClient(TTransportList& transports, const TTickSource& ticks);
  /// Closes.
  ~TTolaClient();
  TTolaClient(const TTolaClient&) = delete;
  TTolaClient& operator=(const TTolaClient&) = delete;

  /**
   * Takes a slot and starts the receive thread.
   * @returns false when no slot is free, or once the connection was closed; throws when the shared
   * area cannot be opened.
   */
  bool Open();
  /// Called by a status read, a put or an empty read that finds no server (set before Open; may be
  /// empty).
  std::function<void()> OnNoServer;
  /// Called when a status read, a put or an empty read first finds a server running under another
  /// process id than before (set before Open; may be empty).
  std::function<void()> OnServerSeen;
  /**
   * Stops this connection's transfers, sets the filters it changed to pass nothing, stops the
   * receive thread, waits until the server has read every request the connection queued, and
   * gives the slot back. The wait follows the server: it goes on while the server keeps reading
   * the connection's requests, and ends once it has read nothing of them for kServerStallLimitMs
   * (counted from the last time the connection saw it read, so a stall an earlier wait saw is not
   * waited out twice), or at once when no server runs or its link is not connected (what waits
   * then never goes out). The slot is freed, or given up for the server to free when the shared
   * mutex cannot be had (TZelQueue::GiveBackSlot).
   * @returns true when the server read everything the connection accepted and the slot is free;
   * false when the rest was dropped or the slot was given up. Closed either way.
   */
  bool Close();
  /// Closes several connections as Close does, with one wait for all of them: the longest of
  /// their waits, not the sum. The connections may be open or closed already.
  /// @returns true when every one of them closed as Close returns true.
  static bool CloseAll(std::span<TTolaClient* const> clients);
  /// The close has begun: from now on every operation answers rcBadHandle, and nothing more
  /// reaches the application (its notifications and its callback are removed; one that runs goes
  /// on), though Close may come later. Never undone. For the one thread that closes.
  void BeginClose();
  bool IsOpen();

  // Each operation below answers rcBadHandle on a connection that is closed or closing.

  /**
   * TOLA_PutMessage, and with pmInOrder the RP1210A library's put. A frame (or a transfer, or a
   * raw request for the adapter) is refused with rcSendFailed while no server runs to carry it
   * (that finding starts one, as a status read's does), while the link the server publishes is not
   * connected, and while this connection's transfer waits for its turn (HeldForTransfer).
   * @returns rcSuccess, rcSendFailed, rcNotClaimed, rcTransportBusy, rcBadLength.
   */
  uint32_t PutMessage(const uint8_t* message, int length, TPutMode mode = TPutMode::pmWait);
  /// TOLA_ConfigFilter. @returns rcSuccess, rcFilterBadArgs, rcFilterNoAck, rcFilterRefused.
  uint32_t ConfigFilter(const uint8_t* request);
  /// TOLA_GetMessage. @returns the length, or 0.
  uint32_t GetMessage(uint8_t* buffer, uint16_t size);
  /// TOLA_ClaimAddress. @returns rcSuccess, rcClaimBadAddress, rcClaimFailed (also for a kind other
  /// than 2 or 5, and while the link is not connected: nothing is sent then).
  uint32_t ClaimAddress(uint8_t kind, uint8_t address, const uint8_t* name);
  /// TOLA_ReleaseAddress.
  uint32_t ReleaseAddress(uint8_t kind);
  /// TOLA_GetStatus: rcSuccess | link state (0x103 when no server runs).
  uint32_t GetStatus();
  /// TOLA_GetAdapterVersion.
  uint32_t GetAdapterVersion(uint8_t* buffer);
  /// TOLA_GetAdapterStatus.
  uint32_t GetAdapterStatus(uint8_t* buffer);
  /// TOLA_RegAddressLostCallback.
  uint32_t SetAddressLostCallback(TAddressLostCallback callback);
  /// TOLA_SetAddressLostNotify.
  uint32_t SetAddressLostNotify(TOLA_AddressLostNotify notify, void* context);
  /// TOLA_SetMessageNotify.
  uint32_t SetMessageNotify(TAppQueue::TNotify notify, void* context);
  /// TOLA_GetSendProgress.
  uint32_t GetSendProgress(TOLA_SendProgress& progress);

  /// True on this connection's receive thread while it runs the lost-address callback: closing
  /// the connection there would have the thread wait for itself.
  bool InOwnCallback();
  /// True while the receive thread runs the lost-address callback, asked from any thread: a Close
  /// now would wait for the application's code, which may be waiting for the caller. For the one
  /// thread that closes the connection, after BeginClose and before Close.
  bool CallbackRunning() const;

  /// For tests: the slot taken, -1 when closed.
  int SlotIndex();
  /// For tests: the receive thread, null when closed.
  TClientThread* ReceiveThread() { return thread_.get(); }

 private:
  /// The shared hold of an operation; not held when a Close is under way.
  std::shared_lock<std::shared_mutex> Share();
  bool Send(const TMessageRecord& record);
  uint32_t StartTransport(const uint8_t* message, int length, TPutMode mode);
  /// How far the server has read this connection's requests, for its transfers.
  TRequestProgress RequestProgress();
  /// Close's first step: stops the transfers and the receive thread, after the last filter
  /// commands, and marks where what the connection accepted ends. Nothing but the server writes
  /// or reads the slot afterwards.
  void StopTraffic();
  /// Close's last step: gives the slot back, waiting at most `waitMs` for the mutex.
  /// @returns false when it was given up, not freed.
  bool Release(uint32_t waitMs);
  /// Waits until the server has read every request of `clients`, each by Close's rule.
  static void AwaitServerReads(const std::vector<TTolaClient*>& clients);
  /// The server still reads requests of this connection that it has not read yet: some are left,
  /// the channel is intact, the server runs with its link connected, and `watch` (on the ring's
  /// read position) still sees it moving.
  bool ServerStillReading(TProgressWatch& watch, uint32_t now);
  /// Where the server's reading of the request ring stands.
  uint16_t RequestReadPosition();
  /// Bytes of requests the server has not read yet, read without the mutex (only this connection
  /// moves the write position, only the server the read position): a mutex that another process
  /// holds never makes requests look read.
  int RequestBytesPending();
  /// The server has not yet read everything this connection accepted (up to the mark Close set).
  bool AcceptedUnread();
  /// Notes where the server's reading of the request ring stands, for a later Close's wait: a
  /// position other than the last one noted, or requests waiting where none waited, is progress.
  void NoteServerReads();
  /// A watch of the server's reads that starts where it was last seen to move.
  TProgressWatch ServerReadWatch();
  /// The link state the server publishes is connected.
  bool LinkConnected();
  /// Whether a plain frame must wait for this connection's transfer.
  bool HeldForTransfer();
  /// The header's link state, one of the four a server writes (lsSearching for any other).
  int16_t LinkState();
  /// Whether the channel is intact and its server alive, found out afresh at most every
  /// kLivenessCheckMs; calls OnNoServer when it finds none.
  bool ServerAlive();
  /// Whether the server published in our area runs at this moment, without starting one.
  /// @param[out] server the published id, when given
  bool PublishedServerRuns(uint32_t* server = nullptr);
  /// Whether the server published in our area runs at this moment: one system call, for every put.
  /// When it does not, asks ServerAlive (which starts a server when none runs), afresh unless
  /// its kept answer already is that none runs.
  bool ServerRunsNow();
  /// Records `server` as the one seen running and calls OnServerSeen when it is a new one.
  void NoteServer(uint32_t server);

  TTransportList& transports_;
  const TTickSource& ticks_;
  std::shared_mutex life_;  // operations shared, Open and Close exclusive
  std::mutex filterLock_;   // one filter command awaits its acknowledgement at a time
  std::unique_ptr<TZelQueue> channel_;
  TClientSlot* slot_ = nullptr;
  std::unique_ptr<TClientThread> thread_;
  bool connectionOpen_ = false;
  std::atomic<bool> closing_{false};  // set while Close waits for or holds life_
  std::atomic<bool> j1939FilterSet_{false};
  std::atomic<bool> j1708FilterSet_{false};
  std::atomic<bool> canFilterSet_{false};
  std::atomic<int64_t> livenessCheckedNs_{0};  // 0: never
  std::atomic<bool> serverAlive_{false};
  TProcessWatch serverWatch_;
  std::atomic<uint32_t> seenServer_{0};  // the process id of the server last seen running
  // Where the server's reading of the request ring was last seen to move (NoteServerReads).
  struct TReadsSeen {
    uint16_t position = 0;
    bool pending = false;  // requests waited unread at that look
    uint32_t movedAt = 0;  // GetTickCount
  };
  std::mutex readsSeenLock_;
  TReadsSeen readsSeen_;
  uint16_t acceptedEnd_ = 0;  // the write position after the last request the connection accepted
};

}  // namespace tola
