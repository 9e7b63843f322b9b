#include "server/Reclaim.h"

#include <algorithm>
#include <atomic>

#include "platform/Process.h"

namespace tola {
namespace {

void Uncount(TSharedHeader& header, uint32_t times) {
  std::atomic_ref<uint16_t> count(header.ProcessCount);
  uint16_t old = count.load();
  uint16_t next;
  do {
    next = static_cast<uint16_t>(old > times ? old - times : 0);
  } while (!count.compare_exchange_weak(old, next));
}

uint16_t SlotBits(TZelQueue& queue) {
  return std::atomic_ref<uint16_t>(queue.Header().SlotMask).load();
}

// A slot's owner is there while it runs and maps the channel: a live stranger's id is no owner.
bool LiveOwner(TZelQueue& queue, uint32_t owner, const std::function<bool(uint32_t pid)>& alive) {
  return owner != 0 && alive(owner) && queue.Participant(owner);
}

// Whether either of a slot's two records names a live participant: the slot is in use.
bool EitherRecordLive(TZelQueue& queue, uint32_t owner, uint32_t holder,
                      const std::function<bool(uint32_t pid)>& alive) {
  return LiveOwner(queue, owner, alive) || (holder != owner && LiveOwner(queue, holder, alive));
}

// The live process that a slot's two records name: the one both name, or the one either names
// while the other names none that lives (a record a stray write cleared or garbled); 0 when none
// lives, or when they name two live processes and so tell nothing.
uint32_t LiveHolder(TZelQueue& queue, uint32_t owner, uint32_t holder) {
  const bool ownerLive = LiveOwner(queue, owner, ProcessExists);
  if (owner == holder) return ownerLive ? owner : 0;
  const bool holderLive = LiveOwner(queue, holder, ProcessExists);
  if (ownerLive && holderLive) return 0;
  return ownerLive ? owner : holderLive ? holder : 0;
}

}  // namespace

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue,
                                    const std::function<bool(uint32_t pid)>& alive,
                                    TReclaimState& state) {
  TReclaimResult result;
  TOwnerTable& owners = queue.Owners();
  TSharedArea& area = *queue.Area();

  uint16_t unowned = 0;
  for (int n = 0; n < kSlotCount; ++n) {
    const auto bit = static_cast<uint16_t>(1u << n);
    const uint32_t owner = std::atomic_ref<uint32_t>(owners.SlotOwner[n]).load();
    // Both records must say the holder is gone: one stray write into either frees nothing.
    const uint32_t holder = SlotHolder(area.Slots[n]);
    if (EitherRecordLive(queue, owner, holder, alive)) continue;
    if (owner == 0 && holder == 0) {
      if ((SlotBits(queue) & bit) == 0) continue;  // a free slot
      // A slot its holder gave up, or a bit set by a stray write.
      unowned |= bit;
      if ((state.Unowned & bit) == 0) continue;  // its grace runs until the next pass
    }
    if (!queue.Lock(kMutexWaitMs)) continue;
    // The holder may have disconnected, and another process taken the slot, since the look above.
    if (std::atomic_ref<uint32_t>(owners.SlotOwner[n]).load() == owner &&
        SlotHolder(area.Slots[n]) == holder &&
        (owner != 0 || holder != 0 || (SlotBits(queue) & bit) != 0)) {
      queue.FreeSlotLocked(n);
      unowned &= static_cast<uint16_t>(~bit);
      ++result.Slots;
    }
    queue.Unlock();
  }
  state.Unowned = unowned;

  for (auto& entry : owners.Processes) {
    std::atomic_ref<uint32_t> pid(entry.Pid);
    uint32_t dead = pid.load();
    if (dead == 0 || alive(dead)) continue;
    // Read before the entry is freed: once free, a newcomer may claim it and set its own count.
    // The table is writable by every client process: a count no process can have made is cut
    // to the most one can.
    const uint32_t times =
        std::min(std::atomic_ref<uint32_t>(entry.Count).load(), TOwnerTable::kMaxCountsPerProcess);
    if (!pid.compare_exchange_strong(dead, 0)) continue;
    Uncount(area.Header, times);
    ++result.Processes;
    result.Counts += static_cast<int>(times);
  }
  return result;
}

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue,
                                    const std::function<bool(uint32_t pid)>& alive) {
  TReclaimState fresh;
  return ReclaimDeadProcesses(queue, alive, fresh);
}

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue, TReclaimState& state) {
  return ReclaimDeadProcesses(
      queue, [](uint32_t pid) { return ProcessExists(pid); }, state);
}

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue) {
  TReclaimState fresh;
  return ReclaimDeadProcesses(queue, fresh);
}

uint16_t SlotsWithLiveOwners(TZelQueue& queue) {
  uint16_t held = 0;
  const uint16_t bits = SlotBits(queue);
  for (int n = 0; n < kSlotCount; ++n) {
    if ((bits & (1u << n)) == 0) continue;
    const uint32_t owner = std::atomic_ref<uint32_t>(queue.Owners().SlotOwner[n]).load();
    const uint32_t holder = SlotHolder(*queue.GetSlot(n));
    if (EitherRecordLive(queue, owner, holder, ProcessExists)) {
      held = static_cast<uint16_t>(held | 1u << n);
    }
  }
  return held;
}

uint16_t LiveProcessCount(TZelQueue& queue) {
  uint32_t count = 0;
  for (auto& entry : queue.Owners().Processes) {
    const uint32_t pid = std::atomic_ref<uint32_t>(entry.Pid).load();
    if (!LiveOwner(queue, pid, ProcessExists)) continue;
    // Cut as the reclaim cuts it: no process holds more loads than this.
    count +=
        std::min(std::atomic_ref<uint32_t>(entry.Count).load(), TOwnerTable::kMaxCountsPerProcess);
  }
  return static_cast<uint16_t>(count);
}

bool RewriteSlotsAndCount(TZelQueue& queue, uint32_t waitMs) {
  std::atomic_ref<uint16_t>(queue.Header().ProcessCount).store(LiveProcessCount(queue));
  // Holders are looked up before the mutex is taken (a look reads /proc), and each slot's records
  // are checked again under it: a holder that left meanwhile has freed its slot, which stays free.
  struct TLook {
    uint32_t owner = 0, holder = 0, live = 0;
  } looks[kSlotCount];
  for (int n = 0; n < kSlotCount; ++n) {
    TLook& look = looks[n];
    look.owner = std::atomic_ref<uint32_t>(queue.Owners().SlotOwner[n]).load();
    look.holder = SlotHolder(*queue.GetSlot(n));
    look.live = LiveHolder(queue, look.owner, look.holder);
  }
  if (!queue.Lock(waitMs)) return false;
  for (int n = 0; n < kSlotCount; ++n) {
    const TLook& look = looks[n];
    TClientSlot& slot = *queue.GetSlot(n);
    std::atomic_ref<uint32_t> owner(queue.Owners().SlotOwner[n]);
    if (look.live == 0 || owner.load() != look.owner || SlotHolder(slot) != look.holder) continue;
    std::atomic_ref<uint16_t> mask(queue.Header().SlotMask);
    const auto bit = static_cast<uint16_t>(1u << n);
    if (look.owner == look.holder) {
      mask.fetch_or(bit);  // both records agree: a cleared bit was a stray write
    } else if ((mask.load() & bit) != 0) {
      // A taken slot whose one record a stray write cleared or garbled: the other one tells.
      owner.store(look.live);
      SetSlotHolder(slot, look.live);
    } else {
      continue;  // one record alone does not make a free slot taken
    }
    std::atomic_ref<int16_t>(slot.SlotNumber).store(static_cast<int16_t>(n));
  }
  queue.Unlock();
  return true;
}

}  // namespace tola
