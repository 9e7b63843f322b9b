#include "platform/ProcessPriority.h"

#include <sys/resource.h>

namespace tola {
namespace {

// Above normal, well short of the real-time range: the server paces the adapter link.
constexpr int kHighPriorityNice = -10;

}  // namespace

void RaiseProcessPriority() {
  (void)setpriority(PRIO_PROCESS, 0, kHighPriorityNice);
}

}  // namespace tola
