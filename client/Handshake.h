/**
 * @brief The answers a receiver gives to this connection's directed J1939 transfers (CTS,
 * EndOfMsgAck, Abort), recorded by the receive thread for the transport send threads.
 *
 * One lock guards the list and every record's fields, so a sender never reads a CTS half written;
 * each record, the list's version and its condition let a sender sleep until an answer arrives.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "client/ClientTypes.h"

namespace tola {

/// One running directed transfer, as its receiver answered it so far.
struct TCMHandshake {
  enum TState : uint8_t { hsNone = 0, hsClearToSend = 17, hsEndOfMsgAck = 19, hsAborted = 255 };

  int Channel = 1;                 ///< 1 or 2
  uint32_t Pgn = 0;                ///< the PGN bytes of the announcement, byte 0 first
  uint8_t SourceAddress = 0;       ///< this node in the transfer
  uint8_t DestinationAddress = 0;  ///< the receiver
  uint8_t HandshakeState = hsNone;
  /// The packet the last CTS asks for, advanced as packets go out; wider than a packet number so
  /// the count past packet 255 never wraps to 0.
  uint16_t NextPacket = 0;
  uint8_t PacketsAllowed = 0;  ///< left of the last CTS's allowance
  uint32_t Answers = 0;        ///< answers recorded, so a sender notices a repeated CTS
};

class THandshakeList {
 public:
  /// Adds a record in state hsNone.
  std::shared_ptr<TCMHandshake> Add(int channel, uint32_t pgn, uint8_t source, uint8_t destination);
  void Remove(const std::shared_ptr<TCMHandshake>& handshake);

  /**
   * Records a CTS (allowance and next packet), EndOfMsgAck or Abort in the first record whose
   * channel, PGN and addresses match (the frame's source is the record's destination); wakes the
   * senders.
   * @returns false when no record matched or the frame is no such answer.
   */
  bool Update(const TNetworkFrame& frame);

  /// Runs `fn(record)` under the lock.
  template <class Fn>
  auto With(TCMHandshake& handshake, Fn fn) {
    std::lock_guard lock(lock_);
    return fn(handshake);
  }

  /// Changes whenever an answer is recorded or Wake is called.
  uint64_t Version() const;
  /**
   * Sleeps until the version moves past `seen`, `stop` is set, or `ms` pass.
   * Take the version before looking at the records, so an answer that arrives meanwhile wakes.
   */
  void WaitForChange(uint64_t seen, uint32_t ms, const std::atomic<bool>& stop);
  /// Wakes every waiter (a sender being stopped).
  void Wake();

  size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<TCMHandshake>> handshakes_;
  uint64_t version_ = 0;
};

}  // namespace tola
