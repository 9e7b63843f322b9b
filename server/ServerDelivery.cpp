// Delivery of adapter traffic and of clients' frames to the clients' reply rings, the relay of
// answers to query requests, and the adapter's information and status in the shared header.

#include <algorithm>

#include "server/ServerWire.h"
#include "server/Serverobj.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

// Status message: mode, u32 packets received, u32 packets sent, u16 checksum errors, u16 packet
// errors, then the status bytes of CAN 1, CAN 2, J1708 and other.
constexpr int kStatusCountersLength = 13;
constexpr int kStatusBytesAt = 13;
// A J1708 frame the adapter checked: header, MID, at least one byte, checksum.
constexpr int kMinCheckedJ1708 = 6;

uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool Passes(bool blockListed, bool match) {
  return blockListed ? !match : match;
}

}  // namespace

void TTolaServer::OnAdapterMessage(const TMessageRecord* record) {
  if (record == nullptr) return;
  switch (record->Type) {
    case mtAck:
      // A refused frame pauses every client's requests; nobody asked for this answer.
      if (record->Length >= 2 && record->Data[1] == 0 &&
          (record->Data[0] == mtCan || record->Data[0] == mtJ1939 || record->Data[0] == mtJ1708)) {
        pauseTick_.store(ticks_.Now());
        paused_.store(true);
        return;
      }
      RelayReply(*record, kNoSender);
      return;
    case mtVersion: {
      // Only the bytes the message carries change.
      TSharedHeader& header = queue_->Header();
      const int count = std::min<int>(record->Length, kVersionDataLength);
      for (int i = 0; i < count; ++i) StoreShared(header.AdapterInfo[i], record->Data[i]);
      return;
    }
    case mtStatus:
      UpdateStatus(*record);
      return;
    case mtReply09:
      RelayReply(*record, kNoSender);
      return;
    case mtCan:
      canJ1939RxCount_.fetch_add(1);
      DeliverCan(*record, kNoSender);
      return;
    case mtJ1939:
      canJ1939RxCount_.fetch_add(1);
      DeliverJ1939(*record, kNoSender);
      return;
    case mtJ1939Network:
      canJ1939RxCount_.fetch_add(1);
      if (transportMode_.load()) {
        // Clients that run the transport protocol themselves take these as plain frames.
        TMessageRecord frame;
        CopyRecord(frame, *record);
        frame.Type = mtJ1939;
        DeliverJ1939(frame, kNoSender);
      } else {
        DeliverNetwork(*record, kNoSender);
      }
      return;
    case mtJ1708:
      j1708RxCount_.fetch_add(1);
      DeliverJ1708(*record, kNoSender, j1708Mode_.load());
      return;
    default:
      return;
  }
}

void TTolaServer::UpdateStatus(const TMessageRecord& record) {
  if (record.Length < kStatusCountersLength) return;
  const uint8_t* data = record.Data;
  adapterPacketsReceived_.store(ReadU32(data + 1));
  adapterPacketsSent_.store(ReadU32(data + 5));
  adapterChecksumErrors_.store(ReadU16(data + 9));
  adapterPacketErrors_.store(ReadU16(data + 11));
  if (record.Length < kStatusDataLength) return;

  // Bit 7 of the CAN 1 and J1708 bytes tells clients the server's own modes.
  uint8_t status[4];
  std::copy(data + kStatusBytesAt, data + kStatusBytesAt + 4, status);
  std::lock_guard lock(statusMutex_);  // a mode change between the reads and stores is kept
  if (transportMode_.load()) status[0] |= kServerModeBit;
  if (j1708Mode_.load()) status[2] |= kServerModeBit;
  TSharedHeader& header = queue_->Header();
  for (int i = 0; i < 4; ++i) StoreShared(header.StatusBytes[i], status[i]);
  // Counted after its bytes are in (ChannelOn). Each answers the oldest status request left.
  statusAnswered_.fetch_add(1, std::memory_order_release);
  // After the bytes it makes count. The first status of a link turns the clients' link state to
  // connected: the pump, which publishes it, is woken for that.
  if (!statusKnown_.exchange(true, std::memory_order_acq_rel)) queue_->SignalServer();
}

void TTolaServer::DeliverCan(const TMessageRecord& record, int sender) {
  DeliverById(record, sender, true);
}

void TTolaServer::DeliverJ1939(const TMessageRecord& record, int sender) {
  DeliverById(record, sender, false);
}

// To every slot in use but the sender whose table of the frame's channel passes its identifier.
void TTolaServer::DeliverById(const TMessageRecord& record, int sender, bool can) {
  if (record.Length < kIdFrameHeader) return;
  const int channel = record.Data[0] & 3;
  if (channel != 1 && channel != 2) return;
  uint32_t id = ReadU32(record.Data + 1);
  if (can) {
    // Bit 31 marks a 29-bit identifier below: an identifier beyond its length would pass entries
    // of the other length. The libraries refuse such frames; a raw request still can build one.
    const bool is29 = (record.Data[0] & kCan29Bit) != 0;
    if (id > (is29 ? kMaxCan29BitId : kMaxCan11BitId)) return;
    if (is29) id |= kBit31;
  }

  uint16_t targets = 0;
  {
    std::lock_guard lock(filterMutex_);
    for (int n = 0; n < kSlotCount; ++n) {
      if (n == sender || !InUse(n)) continue;
      TClientSlot& slot = Slot(n);
      TIdFilter& filter = can ? slot.CanFilter[channel - 1] : slot.J1939Filter[channel - 1];
      const bool match = can ? MatchCan(n, channel - 1, id) : MatchJ1939(n, channel - 1, id);
      if (Passes(LoadShared(filter.Mode) == 1, match)) targets |= static_cast<uint16_t>(1u << n);
    }
  }
  PutToSlots(record, targets, sender);
}

// From the adapter (j1708Mode off) the frame ends with the adapter's checksum and N leaves it
// out; a client's frame got the server's checksum and N counting it, so N steps down to match.
// With j1708Mode on clients handle checksums themselves and N counts every byte after the header:
// the adapter's N leaves its last byte out and steps up; a client's already counts its own
// checksum and stays.
void TTolaServer::DeliverJ1708(const TMessageRecord& record, int sender, bool j1708Mode) {
  TMessageRecord frame;
  CopyRecord(frame, record);
  if (!j1708Mode) {
    if (frame.Length < kMinCheckedJ1708) return;
    if (sender == kNoSender) {
      uint8_t sum = 0;
      for (int i = kJ1708Header; i < frame.Length; ++i)
        sum = static_cast<uint8_t>(sum + frame.Data[i]);
      if (sum != 0) return;
    } else {
      StepJ1708CountDown(frame);
    }
  } else {
    if (frame.Length < kJ1708Header + 1) return;  // no MID to filter on
    if (sender == kNoSender) StepJ1708CountUp(frame);
  }

  const uint8_t mid = frame.Data[kJ1708Header];
  uint16_t targets = 0;
  {
    std::lock_guard lock(filterMutex_);
    for (int n = 0; n < kSlotCount; ++n) {
      if (n == sender || !InUse(n)) continue;
      TMidFilter& filter = Slot(n).J1708Filter;
      const uint16_t count = std::min<uint16_t>(LoadShared(filter.Count), kMidFilterEntries);
      const bool match = std::find(filter.Mids, filter.Mids + count, mid) != filter.Mids + count;
      if (Passes(LoadShared(filter.Mode) == 1, match)) targets |= static_cast<uint16_t>(1u << n);
    }
  }
  PutToSlots(frame, targets, sender);
}

void TTolaServer::AppendJ1708Checksum(TMessageRecord& record) {
  uint8_t sum = 0;
  for (int i = kJ1708Header; i < record.Length; ++i)
    sum = static_cast<uint8_t>(sum + record.Data[i]);
  record.Data[record.Length] = static_cast<uint8_t>(-sum);
  ++record.Length;
  StepJ1708CountUp(record);
}

// Acknowledgements of 0x08, 0x0A and 0x0B go to the slots whose last query was of that kind;
// 0x09 answers to the slots whose last query was 0x08.
void TTolaServer::RelayReply(const TMessageRecord& record, int sender) {
  uint8_t kind;
  if (record.Type == mtReply09) {
    kind = mtQuery08;
  } else {
    if (record.Length < 1) return;
    kind = record.Data[0];
    if (kind != mtQuery08 && kind != mtCommand0A && kind != mtEraseSectors) return;
  }
  uint16_t targets = 0;
  for (int n = 0; n < kSlotCount; ++n) {
    if (n != sender && InUse(n) && pendingKind_[n].load() == kind) {
      targets |= static_cast<uint16_t>(1u << n);
    }
  }
  PutToSlots(record, targets, sender);
}

}  // namespace tola
