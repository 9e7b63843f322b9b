#include "platform/qt/MainThread.h"

#include <QMetaObject>

namespace tola {

TMainThreadDispatcher::TMainThreadDispatcher() = default;
TMainThreadDispatcher::~TMainThreadDispatcher() = default;

void TMainThreadDispatcher::Post(std::function<void()> work) {
  // Queued to an object of the main thread: the event is dropped with the object.
  QMetaObject::invokeMethod(
      &context_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace tola
