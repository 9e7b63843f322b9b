/**
 * @brief The sending side of the J1939 transport protocol for one message of 9..1785 data bytes:
 * a broadcast transfer (BAM, then the packets 50 ms apart) or a directed one (RTS, then the packets
 * each CTS of the receiver allows, until its EndOfMsgAck).
 *
 * No thread and no clock of its own: Step does whatever is due now and says how long to wait before
 * the next Step; the receiver's answers arrive in the transfer's handshake record, so a caller may
 * also step as soon as that record changes.
 *
 *   broadcast, 20 bytes to all, PGN 0xFEF1:  BAM  01 80 FF EC 18 | 20 14 00 03 FF F1 FE 00
 *                                            then 01 80 FF EB 18 | 01 d0..d6  (50 ms apart) ...
 *   directed, PGN 0xEF00 (PF < 240):         RTS  01 80 21 EC 18 | 10 14 00 03 FF 00 EF 00
 *
 * Pacing against the link: the frames of a transfer wait in the connection's request ring, the
 * server's transmit queue and the link before they reach the bus, and everything else the
 * connection sends waits behind them. So a directed transfer keeps at most kMaxAhead of the
 * connection's requests unread by the server. The server times a broadcast transfer's gaps on the
 * link (it queues the next frame only once the link has taken the last one long enough ago): that
 * is the one gate. The sender hands each packet over kHandOverLeadMs before the gap would end,
 * counted from the server's read of the previous frame, so the packet is at the server when its
 * gate opens (the gaps are not the sender's and the server's added together) and waits at the
 * head of the connection's requests, holding up everything behind it, only that little while.
 *
 * A transfer the line cannot carry in time fails instead of being reported done: a broadcast is
 * done only once the server has read its last packet, and one whose frame the server has not read
 * by the time receivers give up waiting for it (kReceiverTimeoutMs after the previous one) stops
 * there; a directed transfer held that long by what waits unread ahead of it sends an Abort.
 * The announcement, which no receiver waits for yet, may wait behind everything the connection
 * had queued before it, for as long as the server keeps reading the connection's requests; the
 * answer time-out of a directed transfer starts once the server has read its RTS. While a frame
 * waits (Waiting), the connection's other frames are held back, so the transfer gets its turn.
 *
 * Outcome: rcSendFailed while running or when the announcement could not be queued; then rcSuccess,
 * rcTransportTimeout (1250 ms without an answer, or the line could not carry the transfer in
 * time; an Abort is sent for a directed one) or rcTransportAborted.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/ClientTypes.h"
#include "client/Handshake.h"
#include "platform/Tick.h"

namespace tola {

/// How far the server has read this connection's requests. Members left null: no view (a sender
/// stepped alone, as in tests), and nothing waits for the server.
struct TRequestProgress {
  std::function<int()> Pending;             ///< requests queued and not yet read
  std::function<uint32_t()> Mark;           ///< a mark just past everything queued so far
  std::function<bool(uint32_t mark)> Read;  ///< the server has read everything before `mark`
};

class TTransportSender {
 public:
  static constexpr uint32_t kBroadcastGapMs = 50;
  static constexpr uint32_t kAnswerTimeoutMs = 1250;
  static constexpr uint32_t kBamRetryMs = 10;
  static constexpr uint32_t kRtsRetryMs = 20;
  static constexpr uint32_t kPacketRetryMs = 25;
  static constexpr int kMaxBurst = 100;
  /// Requests of the connection a directed transfer lets wait unread at most.
  static constexpr int kMaxAhead = 4;
  /// How often a held transfer looks at the server's progress again.
  static constexpr uint32_t kProgressPollMs = 1;
  /// How long before the gap ends (counted from the server's read of the previous frame) the
  /// next broadcast packet is handed to the server, whose own gate (from the link's take, a little
  /// later than the read) then times it: room for the sender's own wake-up.
  static constexpr uint32_t kHandOverLeadMs = 5;
  /// From the server's read of a broadcast frame to the hand-over of the next.
  static constexpr uint32_t kHandOverAfterReadMs = kBroadcastGapMs - kHandOverLeadMs;
  /// How long a receiver waits for a transfer's next packet before it drops the transfer (T1).
  static constexpr uint32_t kReceiverTimeoutMs = 750;
  /// After the server's read, a frame may still wait behind the bytes the server keeps ahead of
  /// the link (at most 320, about 28 ms at 115200 bit/s) and about 10 ms in the link; rounded up.
  static constexpr uint32_t kTransmitQueueAllowanceMs = 40;
  /// Longest wait for the server to read a broadcast frame: the frame follows the read of the one
  /// before by kHandOverAfterReadMs, may wait in the transmit queue after its own read, and
  /// receivers give up on a gap of kReceiverTimeoutMs on the bus.
  static constexpr uint32_t kReadLimitMs =
      kReceiverTimeoutMs - kHandOverAfterReadMs - kTransmitQueueAllowanceMs;
  /// How long a frame that no receiver waits for yet (an announcement) may wait while the server
  /// reads none of the connection's requests.
  static constexpr uint32_t kStallLimitMs = kAnswerTimeoutMs;
  static constexpr uint8_t kAbortResourcesNeeded = 2;

  struct TStep {
    bool Done;        ///< the transfer has ended; Outcome() tells how
    uint32_t WaitMs;  ///< step again after this long at the latest
  };

  /**
   * @param[in] message    a J1939 TApiMessage (kind 2 or 5) of 16..1792 bytes
   * @param[in] send       queues one frame; false when refused (retried later)
   * @param[in] handshakes where a directed transfer's answers are recorded
   * @param[in] ticks      the clock
   * @param[in] progress   how far the server has read the connection's requests
   */
  TTransportSender(const uint8_t* message, int length, TFrameSink send, THandshakeList& handshakes,
                   const TTickSource& ticks, TRequestProgress progress = {});
  /// Removes the transfer's handshake record.
  ~TTransportSender();
  TTransportSender(const TTransportSender&) = delete;
  TTransportSender& operator=(const TTransportSender&) = delete;

  TStep Step();
  /**
   * Ends a transfer cut short (its connection closes): a directed transfer whose RTS went out
   * sends an Abort (reason 2), so the receiver need not wait for its time-out. A broadcast has no
   * Abort in the protocol; it just stops.
   */
  void Cancel();
  /// Ends the transfer without another frame, as failed: its source address is no longer this
  /// node's, and a node that lost its address sends nothing more from it (not even an Abort).
  void Drop();

  /**
   * Whether the transfer has a frame waiting: the announcement not yet queued, a frame queued that
   * the server has not read yet (the announcement, a broadcast packet), or a packet held back or
   * refused for want of room. The connection's other frames should wait meanwhile: each one
   * queued now goes ahead of it.
   */
  bool Waiting() const;
  uint32_t Outcome() const { return outcome_; }
  uint8_t Destination() const { return destination_; }
  /// The channel (1 or 2) and the address it sends from.
  int Channel() const { return channelBits_ == 1 ? 1 : 2; }
  uint8_t Source() const { return source_; }
  int PacketCount() const { return packetCount_; }

 private:
  enum class TPhase { phAnnounce, phAnnounceRetry, phBroadcastPackets, phAwaitAnswer, phDone };

  TStep StepBroadcast(uint32_t now);
  TStep StepDirected(uint32_t now);
  TStep SendBurst(uint32_t now);
  TStep Finish(uint32_t outcome);
  bool SendAnnouncement();
  bool SendPacket(int number);
  TNetworkFrame ControlFrame(uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) const;

  TStep AwaitRead(uint32_t now);
  TStep RetryAnnouncement(uint32_t now, uint32_t retryMs);
  /// Whether the server has read none of the connection's requests for kStallLimitMs since the
  /// watch began (the first call after it was reset).
  bool ServerStalled(uint32_t now);

  TFrameSink send_;
  TRequestProgress progress_;
  THandshakeList& handshakes_;
  const TTickSource& ticks_;
  std::shared_ptr<TCMHandshake> handshake_;

  uint8_t channelBits_;
  uint8_t source_;
  uint8_t destination_;
  uint8_t pgn_[3];
  uint8_t priorityBits_;
  uint16_t size_;
  int packetCount_;
  std::array<uint8_t, kMaxTransportSize> data_;

  TPhase phase_ = TPhase::phAnnounce;
  uint32_t outcome_ = rcSendFailed;
  uint32_t due_ = 0;       ///< when the next frame may go (broadcast, retries)
  int nextPacket_ = 1;     ///< broadcast: the next packet number
  uint32_t lastSent_ = 0;  ///< directed: T of the answer time-out
  uint32_t seenAnswers_ = 0;
  bool awaitingRead_ = false;  ///< broadcast: the gap starts once the server has read mark_;
                               ///< directed: the answer time-out starts once it has read the RTS
  uint32_t mark_ = 0;
  uint32_t sentAt_ = 0;
  bool held_ = false;  ///< directed: waiting for the server to read what is ahead
  uint32_t heldSince_ = 0;
  bool refused_ = false;   ///< the last packet tried was refused (the ring was full)
  bool watching_ = false;  ///< ServerStalled's watch runs
  uint32_t stallSince_ = 0;
  int lastPending_ = 0;
};

}  // namespace tola
