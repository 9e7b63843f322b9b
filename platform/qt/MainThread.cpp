#include "platform/qt/MainThread.h"

#include <QMetaObject>

namespace tola {

TQtMainThreadDispatcher::TQtMainThreadDispatcher() {
  InstallMainThreadDispatcher(this);
}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() {
  InstallMainThreadDispatcher(nullptr);
}

void TQtMainThreadDispatcher::Post(std::function<void()> work) {
  // Queued to an object of the main thread: the event is dropped with the object.
  QMetaObject::invokeMethod(
      &context_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace tola
