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

}  // namespace

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue,
                                    const std::function<bool(uint32_t pid)>& alive) {
  TReclaimResult result;
  TOwnerTable& owners = queue.Owners();
  TSharedArea& area = *queue.Area();

  for (int n = 0; n < kSlotCount; ++n) {
    const uint32_t owner = std::atomic_ref<uint32_t>(owners.SlotOwner[n]).load();
    if (owner == 0 || alive(owner)) continue;
    if (!queue.Lock(kMutexWaitMs)) continue;
    // The owner may have disconnected, and another process taken the slot, since the look above.
    if (std::atomic_ref<uint32_t>(owners.SlotOwner[n]).load() == owner) {
      queue.FreeSlotLocked(n);
      ++result.Slots;
    }
    queue.Unlock();
  }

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

TReclaimResult ReclaimDeadProcesses(TZelQueue& queue) {
  return ReclaimDeadProcesses(queue, [](uint32_t pid) { return ProcessExists(pid); });
}

}  // namespace tola
