/**
 * @brief Gives back what processes that died without disconnecting still hold: their client slots
 * and their share of the shared header's ProcessCount.
 *
 * The owner table (TOwnerTable) records the pid holding each slot and each process counted in
 * ProcessCount; each slot records its holder as well (SlotHolder). A slot is released exactly as
 * the client's own disconnect releases it once both records say its holder is gone (dead, or a
 * live stranger that does not map the channel), so one stray write into either frees nothing in
 * use; a counted process that is gone is uncounted as often as it was counted. Without this, a
 * crashed application would hold its slot for ever and keep the server from ending.
 *
 * A SlotMask bit with no holder in either record (a slot its holder gave up because it could not
 * have the mutex, or a stray write into the header) is released the same way once it has stayed
 * so for a grace period: one pass marks it, the next one frees it.
 *
 * The records, not the header, say who is there: the status timer writes SlotMask and
 * ProcessCount back from them, and one record back from the other, so a stray write neither cuts
 * off a connection nor ends the server.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "wire/Zelipc.h"

namespace tola {

struct TReclaimResult {
  int Slots = 0;      ///< slots released
  int Processes = 0;  ///< owner entries freed
  int Counts = 0;     ///< subtracted from ProcessCount in all

  bool operator==(const TReclaimResult&) const = default;
};

/// What one pass leaves for the next: the slots found taken without an owner.
struct TReclaimState {
  uint16_t Unowned = 0;
};

/**
 * One pass over the owner table. Safe against clients connecting and disconnecting meanwhile:
 * each slot is released under the shared mutex and only while both its records still name what
 * they named when the pass looked; counts change atomically.
 * @param[in] queue the server's side of the channel
 * @param[in] alive whether a process id is still running (ProcessExists; a fake in tests); a
 *            slot's holder must also map the channel (TZelQueue::Participant), so a live
 *            stranger's id written there is freed like a dead holder's
 * @returns what was given back; a slot whose mutex wait failed is left for the next pass.
 */
TReclaimResult ReclaimDeadProcesses(TZelQueue& queue,
                                    const std::function<bool(uint32_t pid)>& alive,
                                    TReclaimState& state);
/// One pass without memory of the last: ownerless bits are only marked, never freed.
TReclaimResult ReclaimDeadProcesses(TZelQueue& queue,
                                    const std::function<bool(uint32_t pid)>& alive);

/// The same with the system's process table.
TReclaimResult ReclaimDeadProcesses(TZelQueue& queue, TReclaimState& state);
TReclaimResult ReclaimDeadProcesses(TZelQueue& queue);

/// The SlotMask bits whose slot has a live holder that maps the channel, by either record: the
/// clients that are really there.
uint16_t SlotsWithLiveOwners(TZelQueue& queue);

/// The processes counted in the owner table that are still there (live, and mapping the
/// channel), each as often as it counted itself: the clients that keep the server, whatever
/// ProcessCount says.
uint16_t LiveProcessCount(TZelQueue& queue);

/// The status timer waits no longer than this for the shared mutex: a holder that is stopped
/// costs a tick a tenth of a second, and the timer goes on.
inline constexpr uint32_t kStatusMutexWaitMs = 100;

/**
 * Rewrites SlotMask and ProcessCount from the owner records, whatever a client wrote there: a
 * slot whose two records name the same live holder gets its bit and its number back; a taken slot
 * whose one record names a live holder and whose other names none that lives gets that record
 * back; the count becomes LiveProcessCount. A bit without a live holder is left to the reclaim,
 * which frees its slot.
 * @param[in] waitMs the longest wait for the shared mutex
 * @returns false when the mutex was not obtained: the bits wait for the next call (the count is
 * rewritten all the same).
 */
bool RewriteSlotsAndCount(TZelQueue& queue, uint32_t waitMs);

}  // namespace tola
