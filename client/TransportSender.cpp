#include "client/TransportSender.h"

#include <algorithm>
#include <cstring>

namespace tola {

TTransportSender::TTransportSender(const uint8_t* m, int length, TFrameSink send,
                                   THandshakeList& handshakes, const TTickSource& ticks,
                                   TRequestProgress progress)
    : send_(std::move(send)),
      progress_(std::move(progress)),
      handshakes_(handshakes),
      ticks_(ticks) {
  channelBits_ = (m[0] & 2) ? 1 : 2;
  source_ = m[5];
  destination_ = (m[4] & 0x80) ? kGlobalAddress : m[6];
  // The PDU-specific byte of a PDU1 PGN is the destination, not part of the PGN.
  pgn_[0] = m[2] >= 240 ? m[1] : 0;
  pgn_[1] = m[2];
  pgn_[2] = m[3] & 1;
  priorityBits_ = static_cast<uint8_t>((m[4] & 7) << 2 | (m[3] & 1));
  size_ = static_cast<uint16_t>(std::clamp(length - 7, 0, kMaxTransportSize));
  packetCount_ = (size_ + 6) / 7;
  data_.fill(0xFF);
  std::memcpy(data_.data(), m + 7, size_);
  if (destination_ != kGlobalAddress) {
    handshake_ = handshakes_.Add(channelBits_, pgn_[0] | pgn_[1] << 8 | pgn_[2] << 16, source_,
                                 destination_);
  }
}

TTransportSender::~TTransportSender() {
  if (handshake_) handshakes_.Remove(handshake_);
}

TNetworkFrame TTransportSender::ControlFrame(uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3,
                                             uint8_t b4) const {
  return {channelBits_,
          source_,
          destination_,
          kPfTransportControl,
          static_cast<uint8_t>(priorityBits_ & 0x1C),
          control,
          b1,
          b2,
          b3,
          b4,
          pgn_[0],
          pgn_[1],
          pgn_[2]};
}

bool TTransportSender::SendAnnouncement() {
  const uint8_t sizeLow = static_cast<uint8_t>(size_ & 0xFF);
  const uint8_t sizeHigh = static_cast<uint8_t>(size_ >> 8);
  const uint8_t count = static_cast<uint8_t>(packetCount_);
  // An RTS offers 0xFF packets per CTS: the sender sets no limit.
  return send_(ControlFrame(handshake_ ? kTpRts : kTpBam, sizeLow, sizeHigh, count, 0xFF));
}

bool TTransportSender::SendPacket(int number) {
  TNetworkFrame frame{channelBits_,
                      source_,
                      destination_,
                      kPfTransportData,
                      static_cast<uint8_t>(priorityBits_ & 0x1C),
                      static_cast<uint8_t>(number)};
  std::memcpy(&frame[6], data_.data() + 7 * (number - 1), 7);
  return send_(frame);
}

TTransportSender::TStep TTransportSender::Finish(uint32_t outcome) {
  outcome_ = outcome;
  phase_ = TPhase::phDone;
  return {true, 0};
}

TTransportSender::TStep TTransportSender::Step() {
  if (phase_ == TPhase::phDone) return {true, 0};
  const uint32_t now = ticks_.Now();
  return handshake_ ? StepDirected(now) : StepBroadcast(now);
}

void TTransportSender::Cancel() {
  if (phase_ == TPhase::phDone) return;
  if (handshake_ && phase_ == TPhase::phAwaitAnswer) {
    send_(ControlFrame(kTpAbort, kAbortResourcesNeeded, 0xFF, 0xFF, 0xFF));
  }
  phase_ = TPhase::phDone;
}

void TTransportSender::Drop() {
  Finish(rcSendFailed);
}

bool TTransportSender::Waiting() const {
  switch (phase_) {
    case TPhase::phDone:
      return false;
    case TPhase::phAnnounce:
    case TPhase::phAnnounceRetry:
      return true;
    default:
      return awaitingRead_ || held_ || refused_;
  }
}

bool TTransportSender::ServerStalled(uint32_t now) {
  const int pending = progress_.Pending();
  if (!watching_ || pending < lastPending_) {
    watching_ = true;
    stallSince_ = now;
  }
  lastPending_ = pending;
  return TicksBetween(stallSince_, now) > kStallLimitMs;
}

TTransportSender::TStep TTransportSender::RetryAnnouncement(uint32_t now, uint32_t retryMs) {
  // Without a view of the server's reading, once only. With one, for as long as the server keeps
  // reading the connection's requests: the connection's other frames wait meanwhile (Waiting),
  // so the ring makes room.
  const bool again = progress_.Pending ? !ServerStalled(now) : phase_ == TPhase::phAnnounce;
  if (!again) return Finish(rcSendFailed);
  phase_ = TPhase::phAnnounceRetry;
  due_ = now + retryMs;
  return {false, retryMs};
}

TTransportSender::TStep TTransportSender::AwaitRead(uint32_t now) {
  if (!progress_.Read(mark_)) {
    // No receiver waits for the announcement yet: it may wait behind whatever the connection had
    // queued, for as long as the server keeps reading. A packet the server has not read when the
    // receivers are about to give up on the gap fails the transfer: the line is too busy to carry
    // it in time.
    const bool late =
        nextPacket_ == 1 ? ServerStalled(now) : TicksBetween(sentAt_, now) > kReadLimitMs;
    if (late) return Finish(rcTransportTimeout);
    return {false, kProgressPollMs};
  }
  awaitingRead_ = false;
  watching_ = false;
  if (nextPacket_ > packetCount_) return Finish(rcSuccess);
  due_ = now + kHandOverAfterReadMs;
  return {false, kHandOverAfterReadMs};
}

TTransportSender::TStep TTransportSender::StepBroadcast(uint32_t now) {
  if (awaitingRead_) return AwaitRead(now);
  if (phase_ != TPhase::phAnnounce && static_cast<int32_t>(due_ - now) > 0) {
    return {false, due_ - now};
  }
  bool sent = true;
  switch (phase_) {
    case TPhase::phAnnounce:
    case TPhase::phAnnounceRetry:
      if (!SendAnnouncement()) return RetryAnnouncement(now, kBamRetryMs);
      phase_ = TPhase::phBroadcastPackets;
      break;
    default:
      // A refused packet keeps its number and is tried again after the gap.
      sent = SendPacket(nextPacket_);
      refused_ = !sent;
      if (sent) ++nextPacket_;
      // Done once the server has read the last packet (below), when it can tell.
      if (nextPacket_ > packetCount_ && !progress_.Read) return Finish(rcSuccess);
      break;
  }
  if (sent && progress_.Read) {
    // Timed from when the server has read it: a frame may wait behind others before that.
    awaitingRead_ = true;
    mark_ = progress_.Mark();
    sentAt_ = now;
    return AwaitRead(now);
  }
  // Receivers need the gap before the first packet as between packets.
  due_ = now + kBroadcastGapMs;
  return {false, kBroadcastGapMs};
}

TTransportSender::TStep TTransportSender::StepDirected(uint32_t now) {
  switch (phase_) {
    case TPhase::phAnnounce:
      if (!SendAnnouncement()) return RetryAnnouncement(now, kRtsRetryMs);
      break;
    case TPhase::phAnnounceRetry:
      if (static_cast<int32_t>(due_ - now) > 0) return {false, due_ - now};
      if (!SendAnnouncement()) return RetryAnnouncement(now, kRtsRetryMs);
      break;
    default:
      return SendBurst(now);
  }
  phase_ = TPhase::phAwaitAnswer;
  lastSent_ = now;
  if (!progress_.Read) return {false, kAnswerTimeoutMs + 1};
  // The receiver's time-out counts from when the RTS reaches the line, after what the connection
  // queued before it.
  awaitingRead_ = true;
  mark_ = progress_.Mark();
  return {false, kProgressPollMs};
}

TTransportSender::TStep TTransportSender::SendBurst(uint32_t now) {
  struct TView {
    uint8_t State;
    uint16_t Next;
    uint8_t Allowed;
    uint32_t Answers;
  };
  auto read = [this] {
    return handshakes_.With(*handshake_, [](TCMHandshake& h) {
      return TView{h.HandshakeState, h.NextPacket, h.PacketsAllowed, h.Answers};
    });
  };
  TView view = read();
  if (awaitingRead_) {
    // An answer means the RTS went out, whatever the view of the ring says.
    if (view.Answers == seenAnswers_ && !progress_.Read(mark_)) {
      if (!ServerStalled(now)) return {false, kProgressPollMs};
      send_(ControlFrame(kTpAbort, 0xFF, 0xFF, 0xFF, 0xFF));
      return Finish(rcTransportTimeout);
    }
    awaitingRead_ = false;
    watching_ = false;
    lastSent_ = now;
  }
  if (view.Answers != seenAnswers_) {
    seenAnswers_ = view.Answers;
    // A CTS for no packets asks the sender to hold: the wait starts over.
    if (view.State == TCMHandshake::hsClearToSend && view.Allowed == 0) lastSent_ = now;
  }
  if (view.State == TCMHandshake::hsAborted) return Finish(rcTransportAborted);
  if (view.State == TCMHandshake::hsEndOfMsgAck) return Finish(rcSuccess);
  if (view.State == TCMHandshake::hsClearToSend && view.Allowed > 0 && view.Next >= 1 &&
      view.Next <= packetCount_) {
    int burst = std::min({static_cast<int>(view.Allowed), kMaxBurst, packetCount_ - view.Next + 1});
    while (burst-- > 0) {
      // Not far ahead of the link: what waits unread delays everything else of the connection.
      if (progress_.Pending && progress_.Pending() >= kMaxAhead) {
        if (!held_) {
          held_ = true;
          heldSince_ = now;
        }
        // The receiver stops waiting for the next packet after this: the line cannot carry the
        // transfer in time.
        if (TicksBetween(heldSince_, now) > kReceiverTimeoutMs) {
          send_(ControlFrame(kTpAbort, 0xFF, 0xFF, 0xFF, 0xFF));
          return Finish(rcTransportTimeout);
        }
        lastSent_ = now;
        return {false, kProgressPollMs};
      }
      held_ = false;
      const uint16_t number = view.Next;
      refused_ = !SendPacket(number);
      if (refused_) return {false, kPacketRetryMs};
      // Advance only if no new CTS has moved the window meanwhile.
      handshakes_.With(*handshake_, [number](TCMHandshake& h) {
        if (h.NextPacket == number && h.PacketsAllowed > 0) {
          ++h.NextPacket;
          --h.PacketsAllowed;
        }
        return 0;
      });
      view = read();
      if (view.State != TCMHandshake::hsClearToSend || view.Allowed == 0 || view.Next < 1 ||
          view.Next > packetCount_) {
        break;
      }
    }
    lastSent_ = now;
    return {false, 0};
  }
  // Not clear to send: a hold for unread packets ends here; a later one starts its own wait.
  held_ = refused_ = false;
  const uint32_t waited = TicksBetween(lastSent_, now);
  if (waited > kAnswerTimeoutMs) {
    send_(ControlFrame(kTpAbort, 0xFF, 0xFF, 0xFF, 0xFF));
    return Finish(rcTransportTimeout);
  }
  return {false, kAnswerTimeoutMs + 1 - waited};
}

}  // namespace tola
