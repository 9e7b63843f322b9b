// J1939 address claims kept for the clients, and the routing of network-management and
// transport frames (PDU formats E8, EA, EB, EC, EE) to the clients that take part.

#include <algorithm>
#include <optional>

#include "server/ServerWire.h"
#include "server/Serverobj.h"
#include "wire/J1939Name.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

// Control byte (payload byte 0) of a transport connection-management frame.
constexpr uint8_t kRequestToSend = 0x10;
constexpr uint8_t kClearToSend = 0x11;
constexpr uint8_t kEndOfMessageAck = 0x13;
constexpr uint8_t kBroadcastAnnounce = 0x20;
constexpr uint8_t kAbort = 0xFF;
constexpr int kControlByte = kIdFrameHeader;

// Address Claimed to the global address, priority 6, data page 0.
constexpr uint8_t kClaimPriority = 0x18;
// Broadcast transport: receivers expect 50 to 200 ms between the announcement and each data
// packet on the bus. A node's next broadcast data packet is queued only this long after the link
// took its last broadcast frame; this is the one gate of that gap (the sender hands the packet
// over a little before it ends, so the packet waits here rather than the gate's time being added
// to the sender's). The margin over 50 ms covers the millisecond tick's rounding and a link that
// still holds part of the previous frame when it takes the next. On a busy line the packet then
// waits behind at most kLineAheadBytes in the transmit queue (28 ms at 115200 bit/s), so the gap
// stays well under 200 ms however busy the line is.
constexpr uint32_t kBroadcastGapAtLinkMs = 50 + 5;
// The PDU format a PDU2 PGN's transfer is matched with a second time, with the destination.
constexpr uint8_t kSecondMatchFormat = 0x02;

constexpr uint16_t Bit(int n) {
  return static_cast<uint16_t>(1u << n);
}

// A broadcast transfer's frames (its announcement and data packets) are timed on the link per
// sending node: the key is the channel bits and the source address.
std::optional<uint32_t> BroadcastTransportKey(const TMessageRecord& request) {
  const uint8_t format = request.Data[3];
  if (request.Data[2] != kGlobalAddress) return std::nullopt;
  const bool announcement = format == kPfTransportControl && request.Length > kControlByte &&
                            request.Data[kControlByte] == kBroadcastAnnounce;
  if (format != kPfTransportData && !announcement) return std::nullopt;
  return static_cast<uint32_t>((request.Data[0] & 3) << 8 | request.Data[1]);
}

}  // namespace

// Returns whether the request is finished.
bool TTolaServer::NetworkRequest(int n, TMessageRecord& request) {
  switch (request.Data[3]) {
    case kPfAcknowledgement:
    case kPfRequest:
    case kPfTransportData:
    case kPfTransportControl: {
      const bool transport =
          request.Data[3] == kPfTransportData || request.Data[3] == kPfTransportControl;
      if (transport && FromAddressGivenUp(n, request)) return true;
      const std::optional<uint32_t> timed = BroadcastTransportKey(request);
      if (timed && request.Data[3] == kPfTransportData && !BroadcastGapPassed(*timed)) return false;
      request.Type = mtJ1939;
      if (!manager_->SendMessage(&request, timed)) return false;
      canJ1939TxCount_.fetch_add(1);
      // Without a link the frame never reaches the bus (ChannelUp): no one is shown it.
      if (LinkState() != lsConnected) return true;
      if (!transportMode_.load()) {
        request.Type = mtJ1939Network;
        DeliverNetwork(request, n);
      } else if (ChannelUp(request.Data[0])) {
        DeliverJ1939(request, n);
      }
      return true;
    }
    case kPfAddressClaimed:
      return ClaimAddress(n, request);
    default:
      return true;
  }
}

// A node that lost its address sends nothing more from it. Its library stops queueing from the
// address when it learns of the loss, and marks the slot's claim; what it had queued before then
// still waits in the slot's ring and is dropped here, as it is read. What the line has taken
// already goes out, as from a CAN controller's queue. The slot's claim is written by its holder
// (loss, release) and by this server (a claim served); the record kept here says which address
// the holder claimed, since a connection that never claimed one sends broadcasts from any.
bool TTolaServer::FromAddressGivenUp(int n, const TMessageRecord& request) const {
  const int channel = request.Data[0] & 3;
  if (channel != 1 && channel != 2) return false;
  const TStoredClaim& stored = storedClaims_[n][channel - 1];
  if (stored.Pid == 0 || stored.Address != request.Data[1]) return false;
  // Another process in the slot: a new holder, which the stored claim says nothing of.
  if (LoadShared(queue_->Owners().SlotOwner[n]) != stored.Pid) return false;
  return LoadShared(Slot(n).Claim[channel - 1].Address) != stored.Address;
}

void TTolaServer::ForgetStoredClaims(uint16_t freed) {
  for (int n = 0; n < kSlotCount; ++n) {
    if (freed & Bit(n)) storedClaims_[n] = {};
  }
}

bool TTolaServer::BroadcastGapPassed(uint32_t key) {
  const TZelTxThread::TTimedFrame last = manager_->TimedFrame(key);
  // The gap counts from when the link has taken the last packet: the transmit thread's notice of
  // room says when that is.
  if (last.waiting) return false;
  if (!last.takenAt) return true;
  const uint32_t elapsed = TicksBetween(*last.takenAt, ticks_.Now());
  if (elapsed >= kBroadcastGapAtLinkMs) return true;
  const uint32_t rest = kBroadcastGapAtLinkMs - elapsed;
  if (rest < blockedWithinMs_.load()) blockedWithinMs_.store(rest);
  return false;
}

// data[0] channel bits, data[1] the address, data[2..4] rest of the identifier, data[5..12] NAME.
bool TTolaServer::ClaimAddress(int n, const TMessageRecord& request) {
  if (request.Length < kJ1939FullFrame) return true;  // a claim without its NAME
  const uint8_t channels = request.Data[0] & 3;
  const uint8_t address = request.Data[1];
  const uint8_t* name = request.Data + kIdFrameHeader;

  // Two clients of this server claiming one address are settled as the bus would settle them:
  // the lower NAME wins, whoever claimed first. The loser is told with the winner's NAME, so its
  // library gives the address up as it would to a node on the bus; with equal NAMEs the newcomer
  // is told, and its library decides.
  struct TConflict {
    int slot;
    uint8_t channel;
    uint8_t name[8];
  };
  TConflict conflicts[2 * kSlotCount];
  int conflictCount = 0;
  const uint64_t ours = J1939NameValue(name);
  {
    std::lock_guard lock(filterMutex_);
    ReleaseClaimsOfFreeSlotsLocked();
    // Stored before any conflict notice goes out: a client that reads its claim after the notice
    // must find its own address, or it would skip its defence.
    const uint32_t holder = LoadShared(queue_->Owners().SlotOwner[n]);
    for (int channel = 0; channel < 2; ++channel) {
      if (!(channels & (1 << channel))) continue;
      TAddressClaim& claim = Slot(n).Claim[channel];
      std::copy(name, name + 8, claim.Name);
      StoreShared(claim.Address, address);
      storedClaims_[n][channel] = {address, holder};
    }
    for (int other = 0; other < kSlotCount; ++other) {
      if (other == n || !InUse(other)) continue;
      for (int channel = 0; channel < 2; ++channel) {
        TAddressClaim& claim = Slot(other).Claim[channel];
        if (!(channels & (1 << channel)) || LoadShared(claim.Address) != address) continue;
        TConflict& conflict = conflicts[conflictCount++];
        conflict.channel = static_cast<uint8_t>(channel + 1);
        if (ours < J1939NameValue(claim.Name)) {
          conflict.slot = other;
          std::copy(name, name + 8, conflict.name);
        } else {
          conflict.slot = n;
          std::copy(claim.Name, claim.Name + 8, conflict.name);
        }
      }
    }
  }

  // Notice: {channel, data[1..4] of the claim, the winner's NAME}.
  for (int i = 0; i < conflictCount; ++i) {
    TMessageRecord notice;
    notice.Type = mtJ1939Network;
    notice.Length = kJ1939FullFrame;
    notice.Data[0] = conflicts[i].channel;
    std::copy(request.Data + 1, request.Data + kIdFrameHeader, notice.Data + 1);
    std::copy(conflicts[i].name, conflicts[i].name + 8, notice.Data + kIdFrameHeader);
    PutToSlot(conflicts[i].slot, notice);
  }

  // One frame per channel, to the adapter only. A claim that cannot be sent now is served again
  // from the start, conflict check included.
  bool queued = true;
  TMessageRecord frame;
  CopyRecord(frame, request);
  frame.Type = mtJ1939;
  for (int channel = 0; channel < 2; ++channel) {
    if (!(channels & (1 << channel))) continue;
    frame.Data[0] = static_cast<uint8_t>(channel + 1);
    queued = manager_->SendMessage(&frame);
    if (queued) canJ1939TxCount_.fetch_add(1);
  }
  return queued;
}

void TTolaServer::ReleaseClaimsOfFreeSlotsLocked() {
  for (int n = 0; n < kSlotCount; ++n) {
    if (InUse(n)) continue;
    for (TAddressClaim& claim : Slot(n).Claim) StoreShared(claim.Address, kNoAddress);
  }
}

// Every stored claim of the named channels goes out again as Address Claimed.
void TTolaServer::ReannounceClaims(uint8_t channelBits) {
  std::lock_guard lock(filterMutex_);
  ReleaseClaimsOfFreeSlotsLocked();
  for (int n = 0; n < kSlotCount; ++n) {
    if (!InUse(n)) continue;
    for (int channel = 0; channel < 2; ++channel) {
      const TAddressClaim& claim = Slot(n).Claim[channel];
      const uint8_t address = LoadShared(claim.Address);
      if (!(channelBits & (1 << channel)) || address == kNoAddress) continue;
      uint8_t payload[1 + kJ1939FullFrame] = {mtJ1939,           static_cast<uint8_t>(channel + 1),
                                              address,           kGlobalAddress,
                                              kPfAddressClaimed, kClaimPriority};
      std::copy(claim.Name, claim.Name + 8, payload + 1 + kIdFrameHeader);
      manager_->Send(payload, sizeof payload);
      canJ1939TxCount_.fetch_add(1);  // counted whether or not it was queued
    }
  }
}

void TTolaServer::DeliverNetwork(const TMessageRecord& record, int sender) {
  if (record.Length < kIdFrameHeader) return;
  const uint8_t* data = record.Data;
  const int channel = data[0] & 3;
  const bool oneChannel = channel == 1 || channel == 2;

  if (data[3] == kPfAddressClaimed) {
    // Clients holding a claim on the channel hear every claim to them or to all, whatever their
    // filter, so they can defend their address; then it goes out by the filters as a plain frame.
    uint16_t claimants[2] = {0, 0};
    for (int ch = 0; ch < 2; ++ch) {
      if (!(data[0] & (1 << ch))) continue;
      for (int n = 0; n < kSlotCount; ++n) {
        if (!InUse(n)) continue;
        const uint8_t address = LoadShared(Slot(n).Claim[ch].Address);
        if (address != kNoAddress && (data[2] == kGlobalAddress || data[2] == address)) {
          claimants[ch] |= Bit(n);
        }
      }
    }
    PutToSlots(record, claimants[0], sender);
    PutToSlots(record, claimants[1], sender);
    TMessageRecord frame;
    CopyRecord(frame, record);
    frame.Type = mtJ1939;
    DeliverJ1939(frame, kNoSender);
    return;
  }
  if (!oneChannel) return;

  const int index = channel - 1;
  uint16_t targets = 0;
  {
    std::lock_guard lock(filterMutex_);
    // A listener's J1939 table on the channel passes something: it is not "pass none".
    auto listener = [&](int n) {
      TIdFilter& filter = Slot(n).J1939Filter[index];
      return InUse(n) && (LoadShared(filter.Mode) == 1 || LoadShared(filter.Count) > 0);
    };

    if (data[3] == kPfTransportData) {
      // The sender too: it follows the transfer it takes part in.
      for (int n = 0; n < kSlotCount; ++n) {
        if (listener(n)) targets |= Bit(n);
      }
    } else if (data[3] == kPfTransportControl && record.Length > kControlByte) {
      const uint8_t control = data[kControlByte];
      if (control == kClearToSend || control == kEndOfMessageAck || control == kAbort) {
        for (int n = 0; n < kSlotCount; ++n) {
          if (n != sender && listener(n)) targets |= Bit(n);
        }
      } else if ((control == kRequestToSend || control == kBroadcastAnnounce) &&
                 record.Length >= kJ1939FullFrame) {
        // The announced message's identifier: PGN from payload bytes 5-7, priority from the
        // frame, destination for PDU1 PGNs, source from the frame.
        const uint8_t pgnFormat = data[11];
        const uint32_t high = static_cast<uint32_t>(data[12] | (data[4] & 0x1C)) << 24 |
                              static_cast<uint32_t>(pgnFormat) << 16;
        const uint8_t specific = pgnFormat >= kFirstPdu2Format ? data[10] : data[2];
        const uint32_t id = high | static_cast<uint32_t>(specific) << 8 | data[1];
        const bool secondMatch = control == kRequestToSend && pgnFormat >= kFirstPdu2Format;
        const uint32_t secondId = (id & 0xFF0000FFu) |
                                  static_cast<uint32_t>(kSecondMatchFormat) << 16 |
                                  static_cast<uint32_t>(data[2]) << 8;
        for (int n = 0; n < kSlotCount; ++n) {
          if (n == sender || !InUse(n)) continue;
          bool match = MatchJ1939(n, index, id);
          if (!match && secondMatch) match = MatchJ1939(n, index, secondId);
          const bool blockListed = LoadShared(Slot(n).J1939Filter[index].Mode) == 1;
          if (blockListed ? !match : match) targets |= Bit(n);
        }
      }
    }
  }
  PutToSlots(record, targets, sender);
}

}  // namespace tola
