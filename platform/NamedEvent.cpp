#include "platform/NamedEvent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/ObjectName.h"
#include "platform/Tick.h"

namespace tola {

struct NamedEvent::Word {
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> signalled;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain memory");

namespace {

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
  word().signalled.store(1, std::memory_order_release);
  word().sequence.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(word().sequence);
}

void NamedEvent::Reset() {
  word().signalled.store(0, std::memory_order_release);
}

void NamedEvent::Pulse() {
  word().signalled.store(0, std::memory_order_release);
  word().sequence.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(word().sequence);
}

uint32_t NamedEvent::Ticket() const {
  return word().sequence.load(std::memory_order_acquire);
}

bool NamedEvent::Wait(uint32_t ticket, uint32_t ms) {
  const timespec deadline = MonotonicDeadline(ms);
  for (;;) {
    if (word().signalled.load(std::memory_order_acquire) != 0) return true;
    if (word().sequence.load(std::memory_order_acquire) != ticket) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return false;
    }
    FutexWaitUntil(word().sequence, ticket, deadline);
  }
}

}  // namespace tola
