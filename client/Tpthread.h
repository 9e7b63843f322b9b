/**
 * @brief The thread that sends one J1939 multi-packet message (TTransportSender on a thread of its
 * own), and the library's list of them.
 *
 * A transport thread sleeps on its connection's handshake list, so a CTS, EndOfMsgAck or Abort
 * wakes it at once. It ends by itself; its owner (the list) joins and frees it later, and stops it
 * early when its connection closes or the library unloads.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/TransportSender.h"
#include "platform/Thread.h"
#include "platform/Tick.h"

namespace tola {

class TClientThread;

/// How a connection's transfers bear on its next plain frame.
enum class TTransferHold : uint8_t {
  thNone,     ///< no transfer of the connection runs
  thRunning,  ///< one runs; none of its frames waits
  thWaiting,  ///< one has a frame waiting to be queued or to be read by the server
};

class TTransportThread {
 public:
  /// @param[in] client the connection's receive thread: frames go out through it, answers come
  ///                   in through its handshake list; it outlives this thread
  /// @param[in] progress how far the server has read the connection's requests
  TTransportThread(TClientThread& client, const uint8_t* message, int length,
                   const TTickSource& ticks, TRequestProgress progress = {});
  /// Stops and joins.
  ~TTransportThread();
  TTransportThread(const TTransportThread&) = delete;
  TTransportThread& operator=(const TTransportThread&) = delete;

  void Start();
  /// Asks the transfer to end now, waits for the thread, and aborts a directed transfer that was
  /// still running.
  void Stop();
  /// `address` on `channel` is no longer ours: a transfer from it ends at once, as failed, with no
  /// frame more. Does not wait.
  void AddressLost(int channel, uint8_t address);

  bool Finished() const { return finished_.load(); }
  /// Running, with a frame that waits to be queued or to be read by the server (as the sender's
  /// last step left it; true from the start, when the announcement is due).
  bool Waiting() const { return waiting_.load(); }
  uint32_t Outcome() const { return outcome_.load(); }
  uint8_t Destination() const { return destination_; }
  const TClientThread* Owner() const { return &client_; }

 private:
  void Execute();

  TClientThread& client_;
  TTransportSender sender_;
  const uint8_t destination_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> addressLost_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> waiting_{true};
  std::atomic<uint32_t> outcome_{rcSendFailed};
  Thread thread_;
};

/// The running transport threads of the library, under one lock. A transfer is stopped and joined
/// outside the lock; until it has been, the connection that owns it counts as using it, so a
/// StopOwnedBy never returns while StopAll on another thread still stops one of its transfers.
class TTransportList {
 public:
  ~TTransportList();

  /**
   * Starts `transport` and keeps it, unless one to the same destination still runs.
   * @returns false (and leaves `transport` with the caller) when the destination is busy.
   */
  bool StartIfIdle(std::unique_ptr<TTransportThread>& transport);
  /// True while a transfer to `destination` runs (of `owner`'s connection only, when given).
  bool Busy(uint8_t destination, const TClientThread* owner = nullptr);
  /// The strongest hold of `owner`'s running transfers.
  TTransferHold HoldOf(const TClientThread* owner);
  /// Stops and frees the transfers of one connection, and waits for those of them that StopAll is
  /// stopping on another thread: once it returns, none of them uses `owner` any more.
  void StopOwnedBy(const TClientThread* owner);
  /// Ends the transfers of `owner`'s connection that send from `address` on `channel`, which it
  /// has lost (TTransportThread::AddressLost). Does not wait for them.
  void EndFrom(const TClientThread* owner, int channel, uint8_t address);
  /// Stops and frees every transfer.
  void StopAll();
  /// Transfers still running (of `owner`'s connection only, when given).
  size_t Running(const TClientThread* owner = nullptr);
  /// Where the running transfers stand (TOLA_SendProgress::TransfersRead): a count that goes up
  /// when a call finds that the server has read requests of a connection running one since the
  /// call before, and only then.
  uint32_t ReadProgress();

 private:
  void ReapLocked();
  bool BusyLocked(uint8_t destination, const TClientThread* owner = nullptr) const;

  std::mutex lock_;
  std::condition_variable stopped_;
  std::list<std::unique_ptr<TTransportThread>> threads_;
  // ReadProgress's: the read position of each connection running a transfer at its last call.
  std::map<const TClientThread*, uint16_t> readSeen_;
  uint32_t readProgress_ = 0;
  std::vector<const TClientThread*> stopping_;  // the owner of each transfer StopAll is stopping
};

}  // namespace tola
