/*
 * Keeps two atomic dispatcher slots, one installed by the program and one default set by a
 * library. MainThreadDispatcher hands out the installed one first, then the default, then an
 * inline dispatcher that runs each task at once on the posting thread.
 */
#include "platform/MainThreadDispatcher.h"

#include <atomic>

#include "platform/DebugOutput.h"

namespace tola {
namespace {

class TInlineDispatcher : public TMainThreadDispatcher {
 public:
  void Post(std::function<void()> task) override { RunOnPostingThread(task); }
};

TInlineDispatcher inlineDispatcher;
std::atomic<TMainThreadDispatcher*> installed{nullptr};
std::atomic<TMainThreadDispatcher*> fallback{nullptr};
// Set by the first RunOnPostingThread call. Because the check and the set are one exchange, the
// debug line appears once per process even when threads race.
std::atomic<bool> told{false};

}  // namespace

void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher) {
  installed.store(dispatcher, std::memory_order_release);
}

void SetDefaultMainThreadDispatcher(TMainThreadDispatcher* dispatcher) {
  fallback.store(dispatcher, std::memory_order_release);
}

TMainThreadDispatcher& MainThreadDispatcher() {
  if (TMainThreadDispatcher* dispatcher = installed.load(std::memory_order_acquire))
    return *dispatcher;
  if (TMainThreadDispatcher* dispatcher = fallback.load(std::memory_order_acquire))
    return *dispatcher;
  return inlineDispatcher;
}

void RunOnPostingThread(const std::function<void()>& task) {
  if (!told.exchange(true))
    DebugOutput(
        "main-thread dispatch: no application event loop in this process; handlers meant for "
        "the main thread run on the thread that posts them");
  task();
}

}  // namespace tola
