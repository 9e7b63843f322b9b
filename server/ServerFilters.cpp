// Receive filters: the clients' filter commands and their replies, matching, and the summary of
// all clients' filters that is pushed to the adapter.

#include <algorithm>
#include <array>
#include <type_traits>

#include "server/ServerWire.h"
#include "server/Serverobj.h"
#include "wire/EncodeFrame.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

enum TFilterOp : uint8_t { foAddPass = 0, foAddBlock = 1, foPassAll = 2, foPassNone = 3 };
enum TFilterMode : uint8_t { fmPassListed = 0, fmBlockListed = 1 };

// J1939 failure codes of the filter reply; CAN and J1708 failures carry 0.
constexpr uint8_t kPassListFull = 1;
constexpr uint8_t kBlockListFull = 3;
constexpr uint8_t kEntryNotFound = 4;

// Adapter filter messages: sub-command bits after the channel.
constexpr uint8_t kAdapterBlockEntry = 0x04;
constexpr uint8_t kAdapterPassAll = 0x08;
constexpr uint8_t kAdapterPassNone = 0x0C;
constexpr uint8_t kJ1708Channel = 3;

// A push is queued as a timed run under the key of its kind, so the server knows when the link has
// taken it. Broadcast transfers' keys (channel and source address) stay below 0x400.
constexpr uint32_t kFilterPushKey = 0x10000;

struct TFilterResult {
  bool ok;
  uint8_t error;
};
constexpr TFilterResult kSucceeded{true, 0};

// Counts come from the shared area: never trust them past the table.
uint16_t EntryCount(TIdFilter& filter) {
  return std::min<uint16_t>(LoadShared(filter.Count), kIdFilterEntries);
}
uint16_t EntryCount(TMidFilter& filter) {
  return std::min<uint16_t>(LoadShared(filter.Count), kMidFilterEntries);
}
template <typename Filter>
bool BlockListed(Filter& filter) {
  return LoadShared(filter.Mode) == fmBlockListed;
}
template <typename Filter>
void SetFilter(Filter& filter, TFilterMode mode, uint16_t count) {
  StoreShared(filter.Mode, static_cast<uint8_t>(mode));
  StoreShared(filter.Count, count);
}

bool J1939EntryMatches(const TFilterEntry& entry, uint32_t id) {
  // Mask bit 31 limits the entry to PDU1 identifiers.
  if ((entry.Mask & kBit31) && PduFormat(id) >= kFirstPdu2Format) return false;
  return (id & entry.Mask) == entry.Value;
}

TFilterResult Append(TIdFilter& filter, uint16_t count, TFilterEntry entry, uint8_t fullError) {
  if (count >= kIdFilterEntries) return {false, fullError};
  filter.Entries[count] = entry;
  StoreShared(filter.Count, static_cast<uint16_t>(count + 1));
  return kSucceeded;
}

// Removes the first entry equal to `entry`; later entries move down one place.
TFilterResult Remove(TIdFilter& filter, uint16_t count, TFilterEntry entry, uint8_t notFound) {
  for (uint16_t i = 0; i < count; ++i) {
    if (filter.Entries[i].Mask != entry.Mask || filter.Entries[i].Value != entry.Value) continue;
    std::copy(filter.Entries + i + 1, filter.Entries + count, filter.Entries + i);
    StoreShared(filter.Count, static_cast<uint16_t>(count - 1));
    return kSucceeded;
  }
  return {false, notFound};
}

TFilterResult ApplyJ1939(TIdFilter& filter, uint8_t op, uint32_t mask, uint32_t value) {
  const uint16_t count = EntryCount(filter);
  switch (op) {
    case foAddPass:
      // A pass entry turns a block list into a pass list of this entry alone.
      if (BlockListed(filter)) {
        SetFilter(filter, fmPassListed, 0);
        return Append(filter, 0, {mask, value & mask}, kPassListFull);
      }
      return Append(filter, count, {mask, value & mask}, kPassListFull);
    case foAddBlock:
      if (BlockListed(filter)) return Append(filter, count, {mask, value & mask}, kBlockListFull);
      // Only an entry exactly as stored can be removed.
      return Remove(filter, count, {mask, value}, kEntryNotFound);
    case foPassAll:
      SetFilter(filter, fmBlockListed, 0);
      return kSucceeded;
    default:
      SetFilter(filter, fmPassListed, 0);
      return kSucceeded;
  }
}

TFilterResult ApplyCan(TIdFilter& filter, uint8_t op, uint32_t mask, uint32_t value, bool is29) {
  const uint16_t count = EntryCount(filter);
  // Bit 31 of the mask is always set and bit 31 of the value marks a 29-bit entry, so an entry
  // only ever matches frames of its own identifier length.
  const uint32_t lengthBit = is29 ? kBit31 : 0;
  const TFilterEntry stored{mask | kBit31, (value & mask) | lengthBit};
  switch (op) {
    case foAddPass:
      // Unlike J1939, the listed entries stay and become pass entries.
      if (BlockListed(filter)) StoreShared(filter.Mode, static_cast<uint8_t>(fmPassListed));
      return Append(filter, count, stored, 0);
    case foAddBlock:
      if (BlockListed(filter)) return Append(filter, count, stored, 0);
      return Remove(filter, count, {mask | kBit31, value | lengthBit}, 0);
    case foPassAll:
      SetFilter(filter, fmBlockListed, 0);
      return kSucceeded;
    default:
      SetFilter(filter, fmPassListed, 0);
      return kSucceeded;
  }
}

TFilterResult ApplyJ1708(TMidFilter& filter, uint8_t op, uint8_t mid) {
  const uint16_t count = EntryCount(filter);
  auto append = [&]() -> TFilterResult {
    if (count >= kMidFilterEntries) return {false, 0};
    filter.Mids[count] = mid;
    StoreShared(filter.Count, static_cast<uint16_t>(count + 1));
    return kSucceeded;
  };
  switch (op) {
    case foAddPass:
      if (BlockListed(filter)) StoreShared(filter.Mode, static_cast<uint8_t>(fmPassListed));
      return append();
    case foAddBlock:
      if (BlockListed(filter)) return append();
      for (uint16_t i = 0; i < count; ++i) {
        if (filter.Mids[i] != mid) continue;
        std::copy(filter.Mids + i + 1, filter.Mids + count, filter.Mids + i);
        StoreShared(filter.Count, static_cast<uint16_t>(count - 1));
        return kSucceeded;
      }
      return {false, 0};
    case foPassAll:
      SetFilter(filter, fmBlockListed, 0);
      return kSucceeded;
    default:
      SetFilter(filter, fmPassListed, 0);
      return kSucceeded;
  }
}

// What the tables of one kind add up to over the slots in use, and the summary that follows:
// pass none, up to 15 pass entries, pass all with the block entries that every slot lists, or
// pass all (the server's own filtering then gives each client its share).
struct TTablesSummary {
  enum TChoice { scPassNone, scPassEntries, scBlockLists, scPassAll };

  std::array<uint16_t, kSlotCount> counts{};
  std::array<bool, kSlotCount> used{}, blocking{};  // blocking: in use with a block list
  int nPass = 0, nBlock = 0, sumPass = 0;

  bool AnyInUse() const { return nPass + nBlock > 0; }
  TChoice Choice() const {
    if (nBlock == 0 && sumPass == 0) return scPassNone;
    if (nBlock == 0 && sumPass <= TTolaServer::kMaxPushedEntries) return scPassEntries;
    if (nPass == 0) return scBlockLists;
    return scPassAll;
  }
};

// Free slots' tables are reset on the way, so a slot taken later starts from nothing.
template <typename Table, typename InUse>
TTablesSummary Summarise(Table table, InUse inUse) {
  TTablesSummary summary;
  for (int n = 0; n < kSlotCount; ++n) {
    auto& filter = table(n);
    if (!inUse(n)) {
      SetFilter(filter, fmPassListed, 0);
      continue;
    }
    summary.used[n] = true;
    summary.counts[n] = EntryCount(filter);
    summary.blocking[n] = BlockListed(filter);
    (summary.blocking[n] ? summary.nBlock : summary.nPass) += 1;
    if (!summary.blocking[n]) summary.sumPass += summary.counts[n];
  }
  return summary;
}

const TFilterEntry& EntryAt(const TIdFilter& filter, int i) {
  return filter.Entries[i];
}
uint8_t EntryAt(const TMidFilter& filter, int i) {
  return filter.Mids[i];
}
bool SameEntry(const TFilterEntry& a, const TFilterEntry& b) {
  return a.Mask == b.Mask && a.Value == b.Value;
}
bool SameEntry(uint8_t a, uint8_t b) {
  return a == b;
}

// Entries the adapter may block, each once: at most kMaxPushedEntries.
template <typename Entry>
struct TBlockEntries {
  std::array<Entry, TTolaServer::kMaxPushedEntries> entries{};
  int count = 0;

  bool Has(const Entry& entry) const {
    return std::any_of(entries.begin(), entries.begin() + count,
                       [&](const Entry& listed) { return SameEntry(listed, entry); });
  }
};

// The adapter filters for every client at once, so it may block only what no client in use wants:
// the entries that every block-list slot lists (all slots in use keep block lists here). One slot
// that lists an entry alone must not hide that traffic from the others. More common entries than
// the adapter takes give none, and the adapter passes everything. `pushable` leaves out entries
// that the adapter could read more widely than the server does.
template <typename Table, typename Pushable>
auto CommonBlockEntries(Table table, const TTablesSummary& summary, Pushable pushable) {
  using Entry = std::remove_cvref_t<decltype(EntryAt(table(0), 0))>;
  TBlockEntries<Entry> common;
  const int first = static_cast<int>(
      std::find(summary.blocking.begin(), summary.blocking.end(), true) - summary.blocking.begin());
  if (first == kSlotCount) return common;
  const auto listedBy = [&](int n, const Entry& entry) {
    const auto& filter = table(n);
    for (int i = 0; i < summary.counts[n]; ++i) {
      if (SameEntry(EntryAt(filter, i), entry)) return true;
    }
    return false;
  };
  for (int i = 0; i < summary.counts[first]; ++i) {
    const Entry entry = EntryAt(table(first), i);
    if (!pushable(entry) || common.Has(entry)) continue;
    bool everywhere = true;
    for (int n = first + 1; n < kSlotCount && everywhere; ++n) {
      everywhere = !summary.blocking[n] || listedBy(n, entry);
    }
    if (!everywhere) continue;
    if (common.count == TTolaServer::kMaxPushedEntries) return TBlockEntries<Entry>{};
    common.entries[common.count++] = entry;
  }
  return common;
}

// The messages of one push framed back to back, so the transmit queue takes them whole or not at
// all: an adapter that got "pass none" without the entries behind it would cut every connection
// that counts on them off.
class TPushBatch {
 public:
  void Add(std::initializer_list<uint8_t> payload) {
    Add(payload.begin(), static_cast<int>(payload.size()));
  }
  void Add(const uint8_t* payload, int length) {
    int written = 0;
    if (EncodeFrame(payload, length, bytes_ + length_, kCapacity - length_, written)) {
      length_ += written;
      ++frames_;
    }
  }
  const uint8_t* Bytes() const { return bytes_; }
  int Length() const { return length_; }
  int Frames() const { return frames_; }

 private:
  // The most a push holds: the channel message, the summary's first message and its entries (a
  // type byte and 9 data bytes each, J1708 ones fewer).
  static constexpr int kCapacity =
      MaxEncodedSize(3) + MaxEncodedSize(2) + TTolaServer::kMaxPushedEntries * MaxEncodedSize(10);
  uint8_t bytes_[kCapacity];
  int length_ = 0;
  int frames_ = 0;
};

}  // namespace

// data[0]: channel bits 0-1, sub-command bits 2-3, for CAN bit 4 = 29-bit identifier;
// data[1..4] mask, data[5..8] value. Each named channel is served, answered and pushed on its own.
void TTolaServer::IdFilterCommand(int n, const TMessageRecord& request, uint8_t type) {
  if (request.Length < 1) return;
  const uint8_t channels = request.Data[0] & 3;
  const uint8_t op = (request.Data[0] >> 2) & 3;
  const bool is29 = type == mtCanFilter && (request.Data[0] & kCan29Bit) != 0;
  if ((op == foAddPass || op == foAddBlock) && request.Length < 9) return;  // no entry to add
  const uint32_t mask = op <= foAddBlock ? ReadU32(request.Data + 1) : 0;
  const uint32_t value = op <= foAddBlock ? ReadU32(request.Data + 5) : 0;

  std::lock_guard lock(filterMutex_);
  const int firstKind = type == mtJ1939Filter ? pkJ1939First : pkCanFirst;
  bool changed = false;
  for (int channel = 0; channel < 2; ++channel) {
    if (!(channels & (1 << channel))) continue;
    const TFilterResult result = type == mtJ1939Filter
                                     ? ApplyJ1939(Slot(n).J1939Filter[channel], op, mask, value)
                                     : ApplyCan(Slot(n).CanFilter[channel], op, mask, value, is29);
    PutFilterReply(n, type, result.ok, result.error);
    changed = changed || result.ok;
    if (changed) filtersDue_.fetch_or(PushBit(firstKind + channel));
  }
  PushDueFiltersLocked();
}

void TTolaServer::J1939FilterCommand(int n, const TMessageRecord& request) {
  IdFilterCommand(n, request, mtJ1939Filter);
}

void TTolaServer::CanFilterCommand(int n, const TMessageRecord& request) {
  IdFilterCommand(n, request, mtCanFilter);
}

// data[0]: sub-command bits 0-1; data[1] the MID.
void TTolaServer::J1708FilterCommand(int n, const TMessageRecord& request) {
  if (request.Length < 1) return;
  const uint8_t op = request.Data[0] & 3;
  if ((op == foAddPass || op == foAddBlock) && request.Length < 2) return;
  const uint8_t mid = op <= foAddBlock ? request.Data[1] : 0;

  std::lock_guard lock(filterMutex_);
  const TFilterResult result = ApplyJ1708(Slot(n).J1708Filter, op, mid);
  PutFilterReply(n, mtJ1708Filter, result.ok, result.error);
  if (result.ok) filtersDue_.fetch_or(PushBit(pkJ1708));
  PushDueFiltersLocked();
}

// Success: {type, 1}; failure: {type, 0, 2, error, 0, 0}.
void TTolaServer::PutFilterReply(int n, uint8_t type, bool ok, uint8_t error) {
  TMessageRecord reply;
  reply.Type = mtAck;
  if (ok) {
    reply.Length = 2;
    reply.Data[0] = type;
    reply.Data[1] = 1;
  } else {
    reply.Length = 6;
    const uint8_t failure[6] = {type, 0, 2, error, 0, 0};
    std::copy(failure, failure + 6, reply.Data);
  }
  // Woken at once: the client waits for this reply before its next command.
  PutToSlot(n, reply);
}

bool TTolaServer::MatchJ1939(int slot, int channel, uint32_t id) const {
  TIdFilter& filter = Slot(slot).J1939Filter[channel];
  const uint16_t count = EntryCount(filter);
  return std::any_of(filter.Entries, filter.Entries + count,
                     [id](const TFilterEntry& entry) { return J1939EntryMatches(entry, id); });
}

// `id` carries bit 31 for a 29-bit identifier.
bool TTolaServer::MatchCan(int slot, int channel, uint32_t id) const {
  TIdFilter& filter = Slot(slot).CanFilter[channel];
  const uint16_t count = EntryCount(filter);
  return std::any_of(filter.Entries, filter.Entries + count,
                     [id](const TFilterEntry& entry) { return (id & entry.Mask) == entry.Value; });
}

void TTolaServer::RebuildAdapterFilters() {
  std::lock_guard lock(filterMutex_);
  filtersDue_.fetch_or(kAllPushKinds);
  PushDueFiltersLocked();
}

bool TTolaServer::PushDueFilters(bool gather) {
  std::lock_guard lock(filterMutex_);
  return PushDueFiltersLocked(gather);
}

// A due kind goes when the link is up, the queue is short enough for the line to take it soon, and
// no earlier push of it still waits in the transmit queue: changes made meanwhile gather into this
// one, so a burst of commands costs one push. A push for a channel the server has not switched on
// does not wait for the one before it, nor does any push when a frame is to follow it (`gather`
// false): a frame never goes ahead of a filter change answered before it was offered. Whatever
// cannot go now is looked at again when the link next takes bytes, until the adapter has it; a new
// link pushes every kind anyway.
bool TTolaServer::PushDueFiltersLocked(bool gather) {
  bool noticeAsked = false;
  for (int kind = 0; kind < pkCount; ++kind) {
    const uint8_t bit = PushBit(kind);
    if (!(filtersDue_.load() & bit)) continue;
    if (manager_->State() != lsConnected) break;
    const uint32_t key = kFilterPushKey + static_cast<uint32_t>(kind);
    const bool second = kind == pkJ1939Second || kind == pkCanSecond;
    const bool switchesOn = kind != pkJ1708 && !ChannelSwitchedOn(second ? 1 : 0);
    for (;;) {
      const bool lineTakesIt = (!gather || switchesOn || !manager_->TimedFrame(key).waiting) &&
                               manager_->TransmitPending() < kLineAheadBytes;
      // Cleared before the tables are read: a change marked meanwhile on another thread stays due.
      filtersDue_.fetch_and(static_cast<uint8_t>(~bit));
      if (lineTakesIt && PushFilterLocked(kind, key)) break;
      filtersDue_.fetch_or(bit);
      if (noticeAsked) break;
      // Asked first and looked at once more, so room made in between is seen by one or the other.
      manager_->NoticeTransmitRoom();
      noticeAsked = true;
    }
  }
  return filtersDue_.load() == 0;
}

bool TTolaServer::PushFilterLocked(int kind, uint32_t key) {
  switch (kind) {
    case pkJ1939First:
    case pkJ1939Second:
      return PushIdFilterLocked(mtJ1939Filter, kind - pkJ1939First, key);
    case pkCanFirst:
    case pkCanSecond:
      return PushIdFilterLocked(mtCanFilter, kind - pkCanFirst, key);
    default:
      return PushJ1708FilterLocked(key);
  }
}

// The adapter gets one summary of every client's table (TTablesSummary), and the channel switched
// on while a slot is in use.
bool TTolaServer::PushIdFilterLocked(uint8_t type, int channel, uint32_t key) {
  const uint8_t ch = static_cast<uint8_t>(channel + 1);
  auto table = [&](int n) -> TIdFilter& {
    return type == mtJ1939Filter ? Slot(n).J1939Filter[channel] : Slot(n).CanFilter[channel];
  };
  const TTablesSummary summary = Summarise(table, [this](int n) { return InUse(n); });

  TPushBatch batch;
  if (summary.AnyInUse()) batch.Add({mtChannelEnable, ch, 1});
  auto addEntry = [&](const TFilterEntry& entry, bool block) {
    uint8_t payload[1 + 9];
    payload[0] = type;
    payload[1] = block ? static_cast<uint8_t>(ch | kAdapterBlockEntry) : ch;
    uint32_t mask = entry.Mask;
    uint32_t value = entry.Value;
    if (type == mtCanFilter) {
      // The adapter takes the identifier length as a flag, not as bit 31.
      if (value & kBit31) payload[1] |= kCan29Bit;
      mask &= ~kBit31;
      value &= ~kBit31;
    }
    WriteU32(payload + 2, mask);
    WriteU32(payload + 6, value);
    batch.Add(payload, sizeof payload);
  };

  const uint8_t passNone = static_cast<uint8_t>(ch | kAdapterPassNone);
  const uint8_t passAll = static_cast<uint8_t>(ch | kAdapterPassAll);
  switch (summary.Choice()) {
    case TTablesSummary::scPassNone:
      batch.Add({type, passNone});
      break;
    case TTablesSummary::scPassEntries:
      batch.Add({type, passNone});
      for (int n = 0; n < kSlotCount; ++n) {
        if (!summary.used[n]) continue;
        for (uint16_t i = 0; i < summary.counts[n]; ++i) addEntry(table(n).Entries[i], false);
      }
      break;
    case TTablesSummary::scBlockLists: {
      // A J1939 entry limited to PDU1 identifiers stays with the server: an adapter that reads
      // bit 31 as one more identifier bit would block PDU2 traffic with it.
      const auto common = CommonBlockEntries(table, summary, [type](const TFilterEntry& entry) {
        return type != mtJ1939Filter || !(entry.Mask & kBit31);
      });
      batch.Add({type, passAll});
      for (int i = 0; i < common.count; ++i) addEntry(common.entries[i], true);
      break;
    }
    case TTablesSummary::scPassAll:
      batch.Add({type, passAll});
      break;
  }
  if (!manager_->SendFrames(batch.Bytes(), batch.Length(), batch.Frames(), key)) return false;
  if (summary.AnyInUse()) NoteChannelCommand(ch, true);
  return true;
}

// J1708 messages: {3} pass none, {2} pass all, {0, MID} pass, {1, MID} block.
bool TTolaServer::PushJ1708FilterLocked(uint32_t key) {
  auto table = [this](int n) -> TMidFilter& { return Slot(n).J1708Filter; };
  const TTablesSummary summary = Summarise(table, [this](int n) { return InUse(n); });

  TPushBatch batch;
  batch.Add({mtChannelEnable, kJ1708Channel, static_cast<uint8_t>(summary.AnyInUse())});
  const TTablesSummary::TChoice choice = summary.Choice();
  batch.Add({mtJ1708Filter,
             choice == TTablesSummary::scPassNone ? uint8_t{foPassNone} : uint8_t{foPassAll}});
  if (choice == TTablesSummary::scPassEntries) {
    for (int n = 0; n < kSlotCount; ++n) {
      if (!summary.used[n]) continue;
      for (uint16_t i = 0; i < summary.counts[n]; ++i) {
        batch.Add({mtJ1708Filter, uint8_t{foAddPass}, table(n).Mids[i]});
      }
    }
  }
  if (choice == TTablesSummary::scBlockLists) {
    const auto common = CommonBlockEntries(table, summary, [](uint8_t) { return true; });
    for (int i = 0; i < common.count; ++i) {
      batch.Add({mtJ1708Filter, uint8_t{foAddBlock}, common.entries[i]});
    }
  }
  return manager_->SendFrames(batch.Bytes(), batch.Length(), batch.Frames(), key);
}

}  // namespace tola
