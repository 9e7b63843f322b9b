/**
 * @brief The receive thread of one connection: drains the slot's reply ring, turns each record
 * into an application message, completes the filter acknowledgement an export waits for, and runs
 * the J1939 transport receive and the claim defence on the network frames.
 *
 * Step is one turn of the thread's loop; tests call it without starting the thread. The application
 * hears of a lost address at the end of a turn, outside the drain: its callback runs this thread's
 * turns itself (ServeHere) while an operation it called waits for a reply.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/AddressClaimer.h"
#include "client/AppQueue.h"
#include "client/ClientTypes.h"
#include "client/Handshake.h"
#include "client/TransportReceiver.h"
#include "platform/Thread.h"
#include "platform/Tick.h"
#include "wire/Zelipc.h"

namespace tola {

class TClientThread {
 public:
  /// The period of the transfer time-out checks while a transfer is being received.
  static constexpr uint32_t kTimeoutCheckMs = 25;
  /// Otherwise the thread sleeps until the server signals (or Stop does), and looks at the ring at
  /// least this often: the server signals only a record that lands in an empty ring, so a ring
  /// whose positions a stray write moved apart would never be looked at again (its drain then
  /// resynchronises it).
  static constexpr uint32_t kRingLookMs = 1000;
  /// A drained batch at least this large may have made room for records the server holds aside:
  /// half of what a ring holds when the server finds no room for the largest record.
  static constexpr int kBacklogHintBytes = (kRingSize - kRecordHeaderSize - kMaxRecordData - 1) / 2;

  /// @param[in] channel the connection's client side, holding a slot; it outlives this object
  TClientThread(TZelQueue& channel, const TTickSource& ticks,
                size_t queueCapacity = TAppQueue::kDefaultCapacity);
  /// Stops the thread.
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  void Start();
  /// Asks the loop to end and waits for it.
  void Stop();

  /// One turn: every record waiting in the reply ring, then the transfer time-outs when due, then
  /// the losses of addresses are told (TAddressClaimer::TellLosses).
  /// @returns the number of records handled.
  int Step();
  /**
   * For an operation called from inside the lost-address callback that waits for a reply: only
   * this thread takes replies from the ring, and it is busy in the callback. One turn here, then,
   * unless it handled records, a sleep of at most `ms` until the server signals. Losses judged
   * meanwhile are told once the callback has returned.
   */
  void ServeHere(uint32_t ms);
  /// How long the loop may sleep after a Step before the next time-out check is due.
  uint32_t NextWait() const;

  /**
   * Moves the plain frames waiting in the reply ring into the application queue on the calling
   * thread, unless the receive thread is draining already: a polling reader then holds a frame
   * without waiting for that thread to wake. The first record of any other kind (an
   * acknowledgement, a network frame) ends it; the receive thread, which the server signalled
   * for it, handles that one and what follows.
   */
  void DrainFramesHere();

  /// Queues a J1939 frame as a 0x35 request and wakes the server. @returns whether it was queued.
  bool SendNetwork(const TNetworkFrame& frame);

  /// Called on this thread when the connection loses its address on a channel, after the transfers
  /// to it have ended and before anyone is told: ends the transfers that send from it. Set before
  /// Start.
  void SetOnAddressLost(TAddressClaimer::TEndUses endSending) {
    endSending_ = std::move(endSending);
  }

  /// Expects the acknowledgement of a filter command of `type`; call before queueing it.
  void ArmAck(uint8_t type);
  /// Waits at most `ms` for it, serving the ring meanwhile when called from inside the callback.
  /// @returns its status, or nothing on time-out (the wait is disarmed).
  std::optional<uint8_t> WaitAck(uint32_t ms);

  /// Where the server's reading of the connection's requests stands (the ring's read index).
  uint16_t RequestsRead() const {
    return std::atomic_ref<uint16_t>(slot_->RequestRing.ReadIndex).load();
  }

  TAppQueue& Queue() { return queue_; }
  THandshakeList& Handshakes() { return handshakes_; }
  TAddressClaimer& Claimer() { return claimer_; }
  TTransportReceiver& Receiver() { return receiver_; }

 private:
  void Execute(Thread& self);
  /// @returns the number of records handled
  int DrainReplies(bool (*takes)(uint8_t type) = nullptr);
  void Dispatch(const TMessageRecord& record);
  void HandleNetwork(const TMessageRecord& record);
  void PushMessage(const uint8_t* message, int length) { queue_.Push(message, length); }
  /// A node that lost its address sends nothing more from it: its transfers both ways end.
  void EndTransfersOn(int channel, uint8_t address);

  TZelQueue& channel_;
  TClientSlot* slot_;
  const TTickSource& ticks_;
  std::unique_ptr<TMessageRecord> replyBuffer_;
  std::unique_ptr<uint8_t[]> messageBuffer_;
  uint32_t lastTimeoutCheck_;
  std::mutex drainLock_;  // one drain at a time keeps the ring's records in order

  TAppQueue queue_;
  THandshakeList handshakes_;
  TTransportReceiver receiver_;
  TAddressClaimer::TEndUses endSending_;
  TAddressClaimer claimer_;

  std::mutex ackLock_;
  std::condition_variable ackArrived_;
  bool ackPending_ = false;
  uint8_t ackType_ = 0;
  uint8_t ackStatus_ = 0;

  Thread thread_;  // last: it runs on everything above
};

}  // namespace tola
