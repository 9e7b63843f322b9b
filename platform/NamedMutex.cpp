#include "platform/NamedMutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/ObjectName.h"
#include "platform/Tick.h"

namespace tola {
namespace {

pthread_mutex_t* AsMutex(const SharedMemory& memory) {
  return static_cast<pthread_mutex_t*>(memory.Data());
}

void InitialiseMutex(void* view, size_t) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(static_cast<pthread_mutex_t*>(view), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer follows pthread_mutex_trylock but not the clock-based timed lock, and would take
// every unlock for one of a mutex nobody locked. Under it the bounded wait polls instead.
int LockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
  for (;;) {
    const int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return ETIMEDOUT;
    }
    const timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
  }
}
#else
int LockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}
#endif

}  // namespace

NamedMutex::NamedMutex(const std::string& windowsName)
    : memory_(SharedMemory::OpenOrCreate(PosixObjectName(windowsName), sizeof(pthread_mutex_t),
                                         InitialiseMutex)) {}

bool NamedMutex::Lock(uint32_t ms) {
  const timespec deadline = MonotonicDeadline(ms);
  int result;
  do {
    result = LockUntil(AsMutex(memory_), deadline);
  } while (result == EINTR);
  if (result == EOWNERDEAD) {
    // The owner died holding it: the wait counts as acquired, as an abandoned mutex does.
    pthread_mutex_consistent(AsMutex(memory_));
    return true;
  }
  return result == 0;
}

void NamedMutex::Unlock() {
  pthread_mutex_unlock(AsMutex(memory_));
}

}  // namespace tola
