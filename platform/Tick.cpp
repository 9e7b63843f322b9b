/*
 * Reads CLOCK_MONOTONIC as a wrapping millisecond tick, as nanoseconds or as a deadline, and
 * sleeps through signal interruptions.
 */
#include "platform/Tick.h"

#include <time.h>

#include <cerrno>

namespace tola {

uint32_t GetTickCount() {
  const timespec now = MonotonicNow();
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000;
  // The cast keeps the low 32 bits, which is what wraps after 49.7 days.
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left into remaining, so after an EINTR it sleeps only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

int64_t MonotonicNs() {
  const timespec now = MonotonicNow();
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

timespec MonotonicDeadline(uint32_t ms) {
  timespec deadline = MonotonicNow();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Example: 700 ms past a second plus 500 ms gives 1.2e9 ns, carried into one more second and
  // 0.2e9 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace tola
