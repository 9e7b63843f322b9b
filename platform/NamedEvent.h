/**
 * @brief A manual-reset event shared by name between processes.
 *
 * The event keeps a sequence number that every Set and Pulse advances. A waiter takes a ticket (the
 * sequence) before it scans for work and then waits for the sequence to move past it, so a pulse
 * that arrives while the waiter is busy is never lost.
 *
 * A set event releases each handle's waiter at once, but only once per sequence number: a waiter
 * that comes back with the same ticket found nothing to do in between, and sleeps until the next
 * Set or Pulse rather than spin on a level nobody resets (events that are only ever pulsed read
 * as set when another process wrote over them).
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"

namespace tola {

class NamedEvent {
 public:
  /// Creates (not signalled) or opens the event; throws SystemError on failure.
  explicit NamedEvent(const std::string& windowsName);

  /// Signals until Reset; wakes every waiter.
  void Set();
  /// Back to not signalled.
  void Reset();
  /// Wakes every current waiter and every ticket holder; the event stays not signalled.
  void Pulse();

  /// The current sequence, to pass to Wait after scanning for work.
  uint32_t Ticket() const;
  /**
   * Waits at most `ms` milliseconds.
   * @returns true when the event is set (once per handle and ticket, above) or was set or pulsed
   * since `ticket` was taken, and after at most one sleep (2 s) once the object was truncated
   * (Lost), since a pulse can then no longer be told; false on time-out.
   */
  bool Wait(uint32_t ticket, uint32_t ms);
  /// Waits for the next Set or Pulse.
  bool Wait(uint32_t ms) { return Wait(Ticket(), ms); }
  /// True once the object was truncated under us (SharedMemory::Lost).
  bool Lost() const { return memory_.Lost(); }
  /// SharedMemory::Truncated.
  bool Truncated() const { return memory_.Truncated(); }

 private:
  struct Word;
  Word& word() const;
  void Advance();
  /// The event is set and its level has not yet released this handle's waiter at `ticket`.
  bool LevelReleases(uint32_t ticket) const;
  SharedMemory memory_;
  /// Bit 32 set: the level released a waiter at the ticket in the low 32 bits.
  mutable std::atomic<uint64_t> levelSpent_{0};
};

}  // namespace tola
