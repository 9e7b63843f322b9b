#include "platform/NamedMutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/Tick.h"

namespace tola {
namespace {

constexpr uint32_t kWaiters = 0x80000000u;
constexpr uint32_t kOwnerMask = 0x3FFFFFFFu;  // thread ids stay below 2^22
// Holds last microseconds; an owner silent this long may be dead, so its thread is looked up.
constexpr uint32_t kOwnerCheckMs = 50;
// How long a disowned live owner may hold the mutex before a waiter takes it over. Our holders
// keep it for microseconds; one that connects holds it before it owns a slot.
constexpr uint32_t kDisownedHoldMs = 500;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain memory");

std::atomic<uint32_t>& Word(const SharedMemory& memory) {
  return *static_cast<std::atomic<uint32_t>*>(memory.Data());
}

// The thread id is asked of the kernel once per thread, and again in a forked child, whose only
// thread inherited its parent thread's cached value.
std::atomic<uint32_t> forkGeneration{0};

uint32_t ThreadId() {
  static const bool registered =
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
  (void)registered;
  thread_local uint32_t id = 0;
  thread_local uint32_t generation = 0;
  const uint32_t now = forkGeneration.load(std::memory_order_relaxed);
  if (id == 0 || generation != now) {
    id = static_cast<uint32_t>(syscall(SYS_gettid));
    generation = now;
  }
  return id;
}

// The word lives in memory shared between processes, so the futex operations are not private.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec& until) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET, expected, &until,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace

NamedMutex::NamedMutex(const std::string& windowsName)
    // A fresh object is zero-filled: a free mutex.
    : memory_(SharedMemory::OpenOrCreate(PosixObjectName(windowsName), sizeof(uint32_t))) {}

bool NamedMutex::Lock(uint32_t ms) {
  std::atomic<uint32_t>& word = Word(memory_);
  const uint32_t self = ThreadId();
  const timespec deadline = MonotonicDeadline(ms);
  timespec ownerCheck = MonotonicDeadline(kOwnerCheckMs);
  uint32_t disowned = 0;  // a disowned owner seen holding since disownedUntil - kDisownedHoldMs
  timespec disownedUntil{};
  // A thread that has slept takes the mutex with the waiters bit, since others may sleep too.
  bool slept = false;
  uint32_t current = word.load();
  // The word as this waiter last left it. Any other change (a release, a relock that dropped the
  // waiters bit, another owner) ends the hold being timed: only one unbroken hold by a disowned
  // owner counts as abandoned, never several short ones of a thread that keeps relocking.
  uint32_t seen = current;
  for (;;) {
    if (current != seen) {
      disowned = 0;
      seen = current;
    }
    const uint32_t owner = current & kOwnerMask;
    if (owner == 0) {
      disowned = 0;
      if (word.compare_exchange_weak(current, self | (slept ? kWaiters : 0))) return true;
      continue;
    }
    // The mutex is not recursive and no caller locks it twice: a word naming this very thread
    // was not left by a hold of ours (a stray write, most likely of a process id copied from the
    // header, which is its main thread's id). Taken over at once, waiters and all.
    if (owner == self) {
      if (word.compare_exchange_weak(current, self | (current & kWaiters))) return true;
      continue;
    }
    const timespec now = MonotonicNow();
    if (!TimeBefore(now, ownerCheck)) {
      ownerCheck = MonotonicDeadline(kOwnerCheckMs);
      // A thread id names a /proc entry as a process id does; a killed owner, zombie or reaped,
      // no longer runs. The wait then counts as acquired, as an abandoned mutex does.
      bool abandoned = !ProcessExists(owner);
      if (!abandoned && Disowned(owner)) {
        if (disowned != owner) {
          disowned = owner;
          disownedUntil = MonotonicDeadline(kDisownedHoldMs);
        }
        abandoned = !TimeBefore(now, disownedUntil);
      } else {
        disowned = 0;
      }
      if (abandoned) {
        if (word.compare_exchange_strong(current, self | (current & kWaiters))) return true;
        continue;
      }
    }
    if (!TimeBefore(now, deadline)) return false;
    if ((current & kWaiters) == 0 && !word.compare_exchange_weak(current, current | kWaiters)) {
      continue;
    }
    seen = current | kWaiters;
    FutexWait(word, seen, std::min(deadline, ownerCheck, TimeBefore));
    slept = true;
    current = word.load();
  }
}

bool NamedMutex::Disowned(uint32_t owner) const {
  if (!ownerCheck_) return false;
  const uint32_t process = ProcessOfThread(owner);
  // A thread that cannot be looked at is given the benefit of the doubt.
  return process != 0 && !ownerCheck_(process);
}

void NamedMutex::Unlock() {
  std::atomic<uint32_t>& word = Word(memory_);
  const uint32_t self = ThreadId();
  uint32_t current = word.load();
  while ((current & kOwnerMask) == self) {
    if (word.compare_exchange_weak(current, 0)) {
      if (current & kWaiters) FutexWakeOne(word);
      return;
    }
  }
}

}  // namespace tola
