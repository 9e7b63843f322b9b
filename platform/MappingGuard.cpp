/*
 * Keeps a fixed table of 256 address ranges that a process-wide SIGBUS handler checks.
 * GuardMapping installs the handler once, claims a free slot and returns its index as the token.
 * When a fault lands inside a guarded range, the handler maps private anonymous pages over the
 * whole range with MAP_FIXED and marks it lost, so the access resumes there. Faults elsewhere go
 * to the handler that was installed before. A slot moves from free to claimed to guarded, and back
 * through claimed to free, so the handler never reads a half-written start or length.
 */
#include "platform/MappingGuard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tola {
namespace {

// Claimed hides a slot from the handler while its start and length are being written or cleared.
enum : int { kFree = 0, kClaimed, kGuarded, kLost };

struct Range {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
};

// A client process holds five objects per connection and sixteen connections at most; the server
// about twenty.
constexpr int kRanges = 256;
Range ranges[kRanges];
struct sigaction previous {};
std::once_flag installed;

void PassOn(int signal, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    // Back to the default: the faulting access runs again and ends the process as it would have.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &defaults, nullptr);
  }
}

// Only async-signal-safe work: atomics and mmap.
void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Range& range : ranges) {
    const int state = range.state.load();
    if (state != kGuarded && state != kLost) continue;
    const uintptr_t start = range.start.load();
    // Subtracting avoids overflowing start + length: start 0x1000 with length 0x2000 matches
    // 0x1000 through 0x2FFF.
    if (address < start || address - start >= range.length.load()) continue;
    void* replaced = mmap(reinterpret_cast<void*>(start), range.length.load(),
                          PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    // If the replacement fails, the range stays as it was and the signal goes to PassOn.
    if (replaced == MAP_FAILED) break;
    range.state.store(kLost);
    return;
  }
  PassOn(signal, info, context);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
}

}  // namespace

int GuardMapping(void* start, size_t length) {
  std::call_once(installed, Install);
  for (int token = 0; token < kRanges; ++token) {
    int expected = kFree;
    // Claiming the slot by compare-and-exchange keeps two threads from taking the same slot.
    if (!ranges[token].state.compare_exchange_strong(expected, kClaimed)) continue;
    ranges[token].start.store(reinterpret_cast<uintptr_t>(start));
    ranges[token].length.store(length);
    ranges[token].state.store(kGuarded);
    return token;
  }
  return -1;
}

void UnguardMapping(int token) {
  if (token < 0 || token >= kRanges) return;
  ranges[token].state.store(kClaimed);
  ranges[token].start.store(0);
  ranges[token].length.store(0);
  ranges[token].state.store(kFree);
}

bool MappingLost(int token) {
  return token >= 0 && token < kRanges && ranges[token].state.load() == kLost;
}

}  // namespace tola
