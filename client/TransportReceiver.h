/**
 * @brief The receiving side of the J1939 transport protocol for one connection: reassembles
 * broadcast (BAM) and directed (RTS/CTS) transfers from the frames the server delivers, answers
 * the directed transfers addressed to this connection's claimed address, and hands each complete
 * message on.
 *
 * Frames in, frames and messages out, time from a tick source: no thread, no shared memory.
 *
 *   RTS to us, 20 bytes in 3 packets:  .. 21 EC 18 | 10 14 00 03 FF F1 FE 00
 *   answer:                            CTS .. EC 18 | 11 03 01 FF FF F1 FE 00
 *   after packet 3:                    EndOfMsgAck  | 13 14 00 03 FF F1 FE 00, message delivered
 *
 * A lost packet of a transfer to us is asked for again with one CTS from the missing packet, sent
 * once the window's last packet is in (senders abort on a CTS while their window still flows), or
 * after kRetryAfterMs without packets when the window's last packet was the one lost; once per
 * window (a repeat of the window's last packet asks nothing more until the sender sends again).
 * A packet already received again is ignored.
 *
 *   window 1..10, packet 4 lost:  5..9 ignored, at 10: CTS | 11 07 04 FF FF .. (7 from 4)
 *
 * A transfer to us is answered only from the address it was announced to, and only while this
 * connection holds that address: once the address is lost (or released) the transfer ends without
 * another word, since a node that lost its address sends nothing more from it.
 *
 * A session is one (channel, source, destination); a new announcement of the same three replaces
 * the old session. Announcements of more than 1785 bytes, or whose packet count disagrees with
 * their size, are ignored (BAM, or an RTS for another node) or aborted (an RTS to us). At most
 * kMaxSessions run at once; further announcements are treated the same way, so a flood of
 * announcements never grows memory past kMaxSessions × 1785 bytes.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/ClientTypes.h"
#include "platform/Tick.h"

namespace tola {

class TTransportReceiver {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr uint32_t kBroadcastTimeoutMs = 750;
  static constexpr uint32_t kDirectedTimeoutMs = 1250;
  /// Silence within a window after which its missing packets are asked for again.
  static constexpr uint32_t kRetryAfterMs = 750;
  /// No CTS asks for more packets than this, whatever the sender offers.
  static constexpr int kMaxPacketsPerCts = 100;
  /// Abort reasons (J1939-21).
  static constexpr uint8_t kAbortNoResources = 1;
  static constexpr uint8_t kAbortResourcesNeeded = 2;
  static constexpr uint8_t kAbortTimeout = 3;
  static constexpr uint8_t kAbortBadSize = 9;

  /**
   * @param[in] claims  this connection's two claims (channel 1, 2) in its slot; own address 0xFE
   *                    means no claim, and then no RTS is for us
   * @param[in] send    queues an answer frame
   * @param[in] deliver takes each completed message (TApiMessage, kind 2 or 5)
   * @param[in] ticks   the clock of the time-outs
   */
  TTransportReceiver(TAddressClaim* claims, TFrameSink send, TMessageSink deliver,
                     const TTickSource& ticks);
  ~TTransportReceiver();

  /// A connection-management frame (PF 0xEC): RTS and BAM start a session, Abort ends one.
  void OnConnectionManagement(const TNetworkFrame& frame);
  /// A data-transfer frame (PF 0xEB).
  void OnDataTransfer(const TNetworkFrame& frame);
  /// Drops every session that has been idle too long (750 ms BAM, 1250 ms RTS; an RTS to us is
  /// aborted with reason 3), and asks again for a window whose last packet never came.
  void CheckTimeouts();
  /// Ends every session: each transfer to us gets an Abort (reason 2), so its sender need not wait
  /// for its time-out (the connection closes).
  void AbortAll();
  /// Ends the transfers to `address` on `channel` (1 or 2) without a word: the address is no longer
  /// ours.
  void EndSessionsOn(int channel, uint8_t address);

  size_t SessionCount() const { return sessions_.size(); }

 private:
  struct TRxTransfer;

  void StartTransfer(const TNetworkFrame& frame, bool broadcast);
  void DropTransfer(const TNetworkFrame& frame);
  std::vector<std::unique_ptr<TRxTransfer>>::iterator Find(int channel, uint8_t source,
                                                           uint8_t destination);
  uint8_t PacketsForNextCts(const TRxTransfer& transfer) const;
  void SendClearToSend(TRxTransfer& transfer, uint8_t priorityBits, uint8_t packets);
  void SendAbort(const TNetworkFrame& announcement, uint8_t reason);
  void SendAbort(const TRxTransfer& transfer, uint8_t reason);
  void Complete(const TRxTransfer& transfer, uint8_t priorityBits);
  static bool ForUs(const TRxTransfer& transfer);
  /// A transfer to us whose address this connection no longer holds.
  bool Orphaned(const TRxTransfer& transfer) const;

  TAddressClaim* claims_;
  TFrameSink send_;
  TMessageSink deliver_;
  const TTickSource& ticks_;
  std::vector<std::unique_ptr<TRxTransfer>> sessions_;
};

}  // namespace tola
