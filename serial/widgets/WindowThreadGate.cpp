#include "serial/widgets/WindowThreadGate.h"

#include <QMetaObject>
#include <QThread>

namespace tola {

TWindowThreadGate::TWindowThreadGate(QObject* target) : state_(std::make_shared<State>(target)) {}

std::function<void(std::function<void()>)> TWindowThreadGate::Runner() const {
  return [state = state_](std::function<void()> work) {
    std::unique_lock lock(state->mutex);
    QObject* target = state->target;
    if (target == nullptr) return;
    if (QThread::currentThread() == target->thread()) {
      lock.unlock();  // the target lives on this thread, so it cannot go away meanwhile
      work();
      return;
    }
    // Queued to the target: Qt drops the call when the target is destroyed before it runs.
    QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
  };
}

void TWindowThreadGate::Close() {
  std::lock_guard lock(state_->mutex);
  state_->target = nullptr;
}

}  // namespace tola
