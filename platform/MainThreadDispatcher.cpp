#include "platform/MainThreadDispatcher.h"

#include <atomic>

namespace tola {
namespace {

class TInlineDispatcher : public TMainThreadDispatcher {
 public:
  void Post(std::function<void()> task) override { task(); }
};

TInlineDispatcher inlineDispatcher;
std::atomic<TMainThreadDispatcher*> installed{nullptr};

}  // namespace

void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher) {
  installed.store(dispatcher, std::memory_order_release);
}

TMainThreadDispatcher& MainThreadDispatcher() {
  TMainThreadDispatcher* dispatcher = installed.load(std::memory_order_acquire);
  return dispatcher != nullptr ? *dispatcher : inlineDispatcher;
}

}  // namespace tola
