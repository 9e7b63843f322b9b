/*
 * Keeps the records of this connection's running directed transfers and writes each receiver
 * answer into the matching record under one lock, raising a version that senders sleep on. Add and
 * Remove bracket one transfer; Update, Wake and WaitForChange carry the signal from the receive
 * thread to the waiting senders.
 */
#include "client/Handshake.h"

#include <algorithm>

namespace tola {

std::shared_ptr<TCMHandshake> THandshakeList::Add(int channel, uint32_t pgn, uint8_t source,
                                                  uint8_t destination) {
  // The record is filled before it is added under the lock, so no other thread ever finds it half
  // built.
  auto handshake = std::make_shared<TCMHandshake>();
  handshake->Channel = channel;
  handshake->Pgn = pgn;
  handshake->SourceAddress = source;
  handshake->DestinationAddress = destination;
  std::lock_guard lock(lock_);
  handshakes_.push_back(handshake);
  return handshake;
}

void THandshakeList::Remove(const std::shared_ptr<TCMHandshake>& handshake) {
  std::lock_guard lock(lock_);
  handshakes_.remove(handshake);
}

bool THandshakeList::Update(const TNetworkFrame& d) {
  // Byte 5 holds the control value; any other value returns false and leaves every record and the
  // version untouched.
  const uint8_t control = d[5];
  if (control != TCMHandshake::hsClearToSend && control != TCMHandshake::hsEndOfMsgAck &&
      control != TCMHandshake::hsAborted) {
    return false;
  }
  // Bytes 10 to 12, low byte first, give the PGN as the record stores it.
  const uint32_t pgn = d[10] | d[11] << 8 | d[12] << 16;
  const int channel = FrameChannel(d[0]);
  {
    std::lock_guard lock(lock_);
    // The first record whose channel and PGN match, with d[2] equal to its source and d[1] to its
    // destination, takes the answer; later duplicates are never reached.
    auto found = std::find_if(handshakes_.begin(), handshakes_.end(), [&](const auto& h) {
      return h->Channel == channel && h->Pgn == pgn && h->SourceAddress == d[2] &&
             h->DestinationAddress == d[1];
    });
    if (found == handshakes_.end()) return false;
    TCMHandshake& handshake = **found;
    handshake.HandshakeState = control;
    if (control == TCMHandshake::hsClearToSend) {
      handshake.PacketsAllowed = d[6];
      handshake.NextPacket = d[7];
    }
    ++handshake.Answers;
    ++version_;
  }
  // The notify follows the unlock; a waiter checks the version under the lock, so an answer given
  // just before it sleeps still ends its wait.
  changed_.notify_all();
  return true;
}

uint64_t THandshakeList::Version() const {
  std::lock_guard lock(lock_);
  return version_;
}

void THandshakeList::WaitForChange(uint64_t seen, uint32_t ms, const std::atomic<bool>& stop) {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return version_ != seen || stop.load(); });
}

void THandshakeList::Wake() {
  {
    std::lock_guard lock(lock_);
    ++version_;
  }
  changed_.notify_all();
}

size_t THandshakeList::Size() const {
  std::lock_guard lock(lock_);
  return handshakes_.size();
}

}  // namespace tola
