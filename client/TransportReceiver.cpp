/*
 * Reassembles incoming J1939 transport transfers, keeping one session per (channel, source,
 * destination) in sessions_. Connection-management frames open or drop sessions; data frames fill
 * the session's buffer in packet order, and the final packet hands the message to deliver_. Only
 * sessions whose RTS named this connection's claimed address are answered with CTS, Abort and
 * EndOfMsgAck frames, and they are answered from that address alone. CheckTimeouts has to be
 * called regularly, because it is the only place that sends a retry CTS after silence and drops
 * idle sessions. A session stops being answered once the connection's claim for its channel no
 * longer equals Own (Orphaned); this is checked on each data frame and on each timeout pass.
 */
#include "client/TransportReceiver.h"

#include <algorithm>
#include <cstring>

namespace tola {

struct TTransportReceiver::TRxTransfer {
  int Channel = 1;
  uint8_t Source = 0;
  uint8_t Destination = 0;
  uint8_t Priority = 0;
  bool IsBroadcast = false;
  bool NotForUs = false;
  uint8_t Own = kNullAddress;  ///< the address a transfer to us was announced to, ours then
  uint8_t Pgn[3] = {};
  uint8_t PacketCount = 0;
  uint8_t MaxPerCts = 0;  ///< the RTS's limit, 0xFF = none
  // 1-based, matching packet numbers in data frames; reaching PacketCount + 1 means every packet
  // is stored.
  uint16_t NextPacket = 1;
  // Last packet number the latest CTS asked for; it stays 0 for sessions that are never answered.
  uint16_t WindowEnd = 0;
  bool RetryAsked = false;  ///< a CTS asking again went out and nothing new came since
  uint16_t Size = 0;
  // Tick of the last stored packet or retry CTS; every time-out counts from it.
  uint32_t LastActivity = 0;
  std::vector<uint8_t> Data;
};

TTransportReceiver::TTransportReceiver(TAddressClaim* claims, TFrameSink send, TMessageSink deliver,
                                       const TTickSource& ticks)
    : claims_(claims), send_(std::move(send)), deliver_(std::move(deliver)), ticks_(ticks) {}

TTransportReceiver::~TTransportReceiver() = default;

void TTransportReceiver::OnConnectionManagement(const TNetworkFrame& frame) {
  // Byte 5 holds the control byte, as in the frames built below; CTS, EndOfMsgAck and unknown
  // values are ignored here.
  switch (frame[5]) {
    case kTpRts:
      StartTransfer(frame, false);
      break;
    case kTpBam:
      StartTransfer(frame, true);
      break;
    case kTpAbort:
      DropTransfer(frame);
      break;
    default:
      break;
  }
}

std::vector<std::unique_ptr<TTransportReceiver::TRxTransfer>>::iterator TTransportReceiver::Find(
    int channel, uint8_t source, uint8_t destination) {
  // Linear search, bounded by kMaxSessions.
  return std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& transfer) {
    return transfer->Channel == channel && transfer->Source == source &&
           transfer->Destination == destination;
  });
}

void TTransportReceiver::StartTransfer(const TNetworkFrame& d, bool broadcast) {
  const int channel = FrameChannel(d[0]);
  const uint8_t own = OwnAddress(claims_, channel);
  // Our address counts only while a claim is held, i.e. the address is below kNullAddress, and the
  // RTS names it.
  const bool forUs = !broadcast && own < kNullAddress && own == d[2];
  const int size = d[6] | d[7] << 8;
  const int packets = d[8];
  // The packet count must equal ceil(size / 7): 20 bytes need (20 + 6) / 7 = 3 packets, and 1785
  // bytes need 255.
  if (size < 1 || size > kMaxTransportSize || packets != (size + 6) / 7) {
    if (forUs) SendAbort(d, kAbortBadSize);
    return;
  }
  // The old session is removed before the capacity check, so re-announcing a running transfer is
  // never refused for lack of room.
  if (auto old = Find(channel, d[1], d[2]); old != sessions_.end()) sessions_.erase(old);
  if (sessions_.size() >= kMaxSessions) {
    if (forUs) SendAbort(d, kAbortNoResources);
    return;
  }
  auto transfer = std::make_unique<TRxTransfer>();
  transfer->Channel = channel;
  transfer->Source = d[1];
  transfer->Destination = d[2];
  // Priority is bits 2..4 of byte 4; for example 0x18 gives 6.
  transfer->Priority = (d[4] >> 2) & 7;
  transfer->IsBroadcast = broadcast;
  transfer->NotForUs = !broadcast && !forUs;
  transfer->Own = forUs ? own : kNullAddress;
  std::memcpy(transfer->Pgn, &d[10], 3);
  transfer->PacketCount = static_cast<uint8_t>(packets);
  transfer->MaxPerCts = d[9];
  transfer->Size = static_cast<uint16_t>(size);
  transfer->LastActivity = ticks_.Now();
  // Unfilled bytes stay 0xFF until their packets arrive.
  transfer->Data.assign(size, 0xFF);
  // The reference stays valid after the move, because the unique_ptr keeps the object where it is.
  TRxTransfer& started = *transfer;
  sessions_.push_back(std::move(transfer));
  if (forUs) SendClearToSend(started, d[4], PacketsForNextCts(started));
}

void TTransportReceiver::DropTransfer(const TNetworkFrame& d) {
  if (auto found = Find(FrameChannel(d[0]), d[1], d[2]); found != sessions_.end()) {
    sessions_.erase(found);
  }
}

void TTransportReceiver::OnDataTransfer(const TNetworkFrame& d) {
  auto found = Find(FrameChannel(d[0]), d[1], d[2]);
  if (found == sessions_.end()) return;
  TRxTransfer& transfer = **found;
  // No Abort is sent, since the address it would come from is no longer ours.
  if (Orphaned(transfer)) {
    sessions_.erase(found);
    return;
  }
  const bool forUs = ForUs(transfer);
  if (d[5] != transfer.NextPacket) {
    // Already stored: a repeated packet changes nothing.
    if (d[5] < transfer.NextPacket) return;
    if (transfer.IsBroadcast) {
      sessions_.erase(found);  // a lost packet breaks a broadcast: there is no way to ask again
    } else if (forUs) {
      if (d[5] < transfer.WindowEnd) {
        transfer.RetryAsked = false;  // the sender is sending the window asked for last
      } else if (!transfer.RetryAsked) {
        // The window has been sent: ask again from the missing packet. A repeat of the window's
        // last packet after that asks nothing more.
        SendClearToSend(transfer, d[4], PacketsForNextCts(transfer));
        transfer.RetryAsked = true;
        transfer.LastActivity = ticks_.Now();
      }
    }
    return;
  }
  // Packet n covers bytes 7(n-1) onward; for packet 3 of a 20-byte message this is offset 14 with
  // count min(7, 6) = 6.
  const int offset = 7 * (transfer.NextPacket - 1);
  // The last packet's filler stays out of the message.
  const int count = std::min(7, transfer.Size - offset);
  std::memcpy(transfer.Data.data() + offset, &d[6], count);
  ++transfer.NextPacket;
  transfer.RetryAsked = false;
  transfer.LastActivity = ticks_.Now();
  if (transfer.NextPacket <= transfer.PacketCount) {
    // The next CTS goes out only after the last packet of the current window.
    if (forUs && transfer.NextPacket > transfer.WindowEnd) {
      SendClearToSend(transfer, d[4], PacketsForNextCts(transfer));
    }
    return;
  }
  Complete(transfer, d[4]);
  sessions_.erase(found);
}

uint8_t TTransportReceiver::PacketsForNextCts(const TRxTransfer& transfer) const {
  // With PacketCount 10, NextPacket 4 and no sender limit this gives 7, the "07 04" CTS shown in
  // the header.
  int packets = transfer.PacketCount - transfer.NextPacket + 1;
  packets = std::min(packets, kMaxPacketsPerCts);
  // 0xFF offers no limit; 0 is no valid limit either, so it is read the same way.
  if (transfer.MaxPerCts != 0xFF && transfer.MaxPerCts != 0) {
    packets = std::min<int>(packets, transfer.MaxPerCts);
  }
  return static_cast<uint8_t>(packets);
}

void TTransportReceiver::SendClearToSend(TRxTransfer& transfer, uint8_t priorityBits,
                                         uint8_t packets) {
  // For example 4 + 7 - 1 = 10: the window covers packets 4 through 10.
  transfer.WindowEnd = static_cast<uint16_t>(transfer.NextPacket + packets - 1);
  send_({static_cast<uint8_t>(transfer.Channel), transfer.Own, transfer.Source, kPfTransportControl,
         static_cast<uint8_t>(priorityBits & 0x1C), kTpCts, packets,
         static_cast<uint8_t>(transfer.NextPacket), 0xFF, 0xFF, transfer.Pgn[0], transfer.Pgn[1],
         transfer.Pgn[2]});
}

void TTransportReceiver::SendAbort(const TNetworkFrame& d, uint8_t reason) {
  // Only announcements to our own address are answered.
  send_({static_cast<uint8_t>(FrameChannel(d[0])), d[2], d[1], kPfTransportControl,
         static_cast<uint8_t>(d[4] & 0x1C), kTpAbort, reason, 0xFF, 0xFF, 0xFF, d[10], d[11],
         d[12]});
}

void TTransportReceiver::SendAbort(const TRxTransfer& transfer, uint8_t reason) {
  // No frame is at hand here, so the priority bits are rebuilt from the stored Priority.
  send_({static_cast<uint8_t>(transfer.Channel), transfer.Own, transfer.Source, kPfTransportControl,
         static_cast<uint8_t>(transfer.Priority << 2), kTpAbort, reason, 0xFF, 0xFF, 0xFF,
         transfer.Pgn[0], transfer.Pgn[1], transfer.Pgn[2]});
}

void TTransportReceiver::Complete(const TRxTransfer& transfer, uint8_t priorityBits) {
  std::vector<uint8_t> message(7 + transfer.Size);
  // A 7-byte header comes first: kind 2 for channel 1 and 5 for channel 2, then the PGN bytes,
  // priority, source and destination.
  message[0] = transfer.Channel == 1 ? 2 : 5;
  // For a PDU1 PGN (PF below 240) the low byte is the destination, so it is left as 0.
  message[1] = transfer.Pgn[1] >= 240 ? transfer.Pgn[0] : 0;
  message[2] = transfer.Pgn[1];
  message[3] = transfer.Pgn[2] & 1;
  message[4] = transfer.Priority;
  message[5] = transfer.Source;
  message[6] = transfer.Destination;
  std::memcpy(message.data() + 7, transfer.Data.data(), transfer.Size);
  deliver_(message.data(), static_cast<int>(message.size()));
  // Delivery happens before the acknowledgement, and only transfers to us are acknowledged.
  if (ForUs(transfer)) {
    send_({static_cast<uint8_t>(transfer.Channel), transfer.Own, transfer.Source,
           kPfTransportControl, static_cast<uint8_t>(priorityBits & 0x1C), kTpEndOfMsgAck,
           static_cast<uint8_t>(transfer.Size & 0xFF), static_cast<uint8_t>(transfer.Size >> 8),
           transfer.PacketCount, 0xFF, transfer.Pgn[0], transfer.Pgn[1], transfer.Pgn[2]});
  }
}

void TTransportReceiver::CheckTimeouts() {
  const uint32_t now = ticks_.Now();
  std::erase_if(sessions_, [&](const std::unique_ptr<TRxTransfer>& transfer) {
    const uint32_t idle = TicksBetween(transfer->LastActivity, now);
    // Broadcast sessions are never answered, so idling is their only way to end.
    if (transfer->IsBroadcast) return idle > kBroadcastTimeoutMs;
    if (Orphaned(*transfer)) return true;
    const bool forUs = !transfer->NotForUs;
    // Only one retry is sent per silence: RetryAsked stays set until a new packet is stored.
    if (forUs && !transfer->RetryAsked && idle > kRetryAfterMs) {
      // The window's last packet was lost, so no later packet showed the gap.
      SendClearToSend(*transfer, static_cast<uint8_t>(transfer->Priority << 2),
                      PacketsForNextCts(*transfer));
      transfer->RetryAsked = true;  // the time-out still counts from the last packet stored
      return false;
    }
    // A directed session not for us is followed silently and dropped after the directed time-out.
    if (idle <= kDirectedTimeoutMs) return false;
    if (forUs) SendAbort(*transfer, kAbortTimeout);
    return true;
  });
}

void TTransportReceiver::AbortAll() {
  for (const auto& transfer : sessions_) {
    // Orphaned sessions get no Abort, since their address is not held any more.
    if (ForUs(*transfer) && !Orphaned(*transfer)) SendAbort(*transfer, kAbortResourcesNeeded);
  }
  sessions_.clear();
}

void TTransportReceiver::EndSessionsOn(int channel, uint8_t address) {
  std::erase_if(sessions_, [&](const std::unique_ptr<TRxTransfer>& transfer) {
    // Own is kNullAddress on sessions not for us, so the ForUs test keeps them from matching a
    // null address.
    return ForUs(*transfer) && transfer->Channel == channel && transfer->Own == address;
  });
}

bool TTransportReceiver::ForUs(const TRxTransfer& transfer) {
  return !transfer.IsBroadcast && !transfer.NotForUs;
}

bool TTransportReceiver::Orphaned(const TRxTransfer& transfer) const {
  // The claim is read on every call, so losing it or moving to another address orphans the session
  // at once.
  return ForUs(transfer) && OwnAddress(claims_, transfer.Channel) != transfer.Own;
}

}  // namespace tola
