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

// The library's disconnect sets the CAN filters to pass nothing before it gives the slot back,
// and release leaves them: a process that could not do so must not hand them to the next
// connection in its slot.
void PassNothingOnCan(TClientSlot& slot) {
  for (TIdFilter& filter : slot.CanFilter) {
    std::atomic_ref<uint8_t>(filter.Mode).store(0);
    std::atomic_ref<uint16_t>(filter.Count).store(0);
  }
}

// A slot's owner is there while it runs and maps the channel: a live stranger's id is no owner.
bool LiveOwner(TZelQueue& queue, uint32_t owner, const std::function<bool(uint32_t pid)>& alive) {
  return owner != 0 && alive(owner) && queue.Participant(owner);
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
    if (LiveOwner(queue, owner, alive)) continue;
    if (owner == 0) {
      if ((SlotBits(queue) & bit) == 0) continue;  // a free slot
      unowned |= bit;
      if ((state.Unowned & bit) == 0) continue;  // its grace runs until the next pass
    }
    if (!queue.Lock(kMutexWaitMs)) continue;
    // The owner may have disconnected, and another process taken the slot, since the look above.
    if (std::atomic_ref<uint32_t>(owners.SlotOwner[n]).load() == owner &&
        (owner != 0 || (SlotBits(queue) & bit) != 0)) {
      PassNothingOnCan(area.Slots[n]);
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
    const uint32_t owner = std::atomic_ref<uint32_t>(queue.Owners().SlotOwner[n]).load();
    if ((bits & (1u << n)) != 0 && LiveOwner(queue, owner, ProcessExists)) {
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
  // Owners are looked up before the mutex is taken (a look reads /proc), and each is checked
  // again under it: one that left meanwhile has freed its slot, and the slot stays free.
  uint32_t live[kSlotCount] = {};
  for (int n = 0; n < kSlotCount; ++n) {
    const uint32_t owner = std::atomic_ref<uint32_t>(queue.Owners().SlotOwner[n]).load();
    if (LiveOwner(queue, owner, ProcessExists)) live[n] = owner;
  }
  if (!queue.Lock(waitMs)) return false;
  for (int n = 0; n < kSlotCount; ++n) {
    if (live[n] == 0 || std::atomic_ref<uint32_t>(queue.Owners().SlotOwner[n]).load() != live[n]) {
      continue;
    }
    std::atomic_ref<uint16_t>(queue.Header().SlotMask).fetch_or(static_cast<uint16_t>(1u << n));
    std::atomic_ref<int16_t>(queue.GetSlot(n)->SlotNumber).store(static_cast<int16_t>(n));
  }
  queue.Unlock();
  return true;
}

}  // namespace tola
