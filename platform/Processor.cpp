/*
 * Gives up the calling thread's processor through sched_yield, ignoring its result.
 */
#include "platform/Processor.h"

#include <sched.h>

namespace tola {

void LetWaitingThreadsRun() {
  sched_yield();
}

}  // namespace tola
