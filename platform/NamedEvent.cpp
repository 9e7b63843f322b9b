#include "platform/NamedEvent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/ObjectName.h"
#include "platform/Tick.h"

namespace tola {

struct NamedEvent::Word {
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> signalled;
  // Threads inside a futex wait (or about to enter one). A waker that sees none skips the system
  // call; a waiter killed while waiting leaves this raised, which only costs that saving.
  std::atomic<uint32_t> sleepers;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain memory");

namespace {

constexpr uint32_t kLongestSleepMs = 2000;

// The words live in memory shared between processes, so the futex operations are not private.
void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, const timespec& deadline) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET, expected, &deadline,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

NamedEvent::NamedEvent(const std::string& windowsName)
    : memory_(SharedMemory::OpenOrCreate(PosixObjectName(windowsName), sizeof(Word))) {}

NamedEvent::Word& NamedEvent::word() const {
  return *static_cast<Word*>(memory_.Data());
}

void NamedEvent::Set() {
  word().signalled.store(1, std::memory_order_seq_cst);
  Advance();
}

// Sequentially consistent with Wait's count and check: a waiter that the waker counts as absent
// has not yet read the sequence, so it reads the new one and does not sleep.
void NamedEvent::Advance() {
  word().sequence.fetch_add(1, std::memory_order_seq_cst);
  if (word().sleepers.load(std::memory_order_seq_cst) != 0) FutexWakeAll(word().sequence);
}

void NamedEvent::Reset() {
  word().signalled.store(0, std::memory_order_release);
}

void NamedEvent::Pulse() {
  word().signalled.store(0, std::memory_order_seq_cst);
  Advance();
}

uint32_t NamedEvent::Ticket() const {
  return word().sequence.load(std::memory_order_acquire);
}

bool NamedEvent::LevelReleases(uint32_t ticket) const {
  if (word().signalled.load(std::memory_order_seq_cst) == 0) return false;
  const uint64_t spent = uint64_t{1} << 32 | ticket;
  return levelSpent_.exchange(spent, std::memory_order_relaxed) != spent;
}

bool NamedEvent::Wait(uint32_t ticket, uint32_t ms) {
  const timespec deadline = MonotonicDeadline(ms);
  for (;;) {
    if (LevelReleases(ticket)) return true;
    word().sleepers.fetch_add(1, std::memory_order_seq_cst);
    const bool changed = word().sequence.load(std::memory_order_seq_cst) != ticket;
    bool expired = false;
    if (!changed) {
      expired = !TimeBefore(MonotonicNow(), deadline);
      // Each sleep is cut at kLongestSleepMs: a sleeper on an object that another process of
      // the user truncated can no longer be woken, and must find that out by itself.
      if (!expired) {
        const timespec cut = MonotonicDeadline(kLongestSleepMs);
        FutexWaitUntil(word().sequence, ticket, std::min(deadline, cut, TimeBefore));
      }
    }
    word().sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (changed) return true;
    if (expired) return word().sequence.load(std::memory_order_seq_cst) != ticket;
    // Truncated under us: the sequence restarted from zero on private pages, so it can equal a
    // ticket taken before and hide this process's own pulse (an owner stopping its waiter would
    // wait for ever), and no other process reaches us any more. Report a wake; the caller looks
    // again.
    if (Lost()) return true;
  }
}

}  // namespace tola
