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
  PostTo(context_, std::move(work));
}

void TQtMainThreadDispatcher::PostTo(QObject& context, std::function<void()> work) {
  // A queued call: the event is dropped with the object.
  QMetaObject::invokeMethod(
      &context, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace tola
