#include "platform/Processor.h"

#include <sched.h>

namespace tola {

int CurrentProcessor() {
  return sched_getcpu();
}

bool MoveToAnotherProcessor() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2) {
    return false;
  }
  cpu_set_t elsewhere = allowed;
  CPU_CLR(here, &elsewhere);
  // Narrowing the set moves the thread at once; widening it again leaves it where it went.
  if (sched_setaffinity(0, sizeof elsewhere, &elsewhere) != 0) return false;
  sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

void LetWaitingThreadsRun() {
  sched_yield();
}

}  // namespace tola
