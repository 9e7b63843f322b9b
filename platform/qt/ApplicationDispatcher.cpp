// The process's default main-thread dispatcher in every program that links the Qt platform
// library: a task goes to the application object's event loop whenever one exists, so handlers
// meant for the main thread reach it without the program installing anything.
#include <QCoreApplication>
#include <QMetaObject>

#include "platform/MainThreadDispatcher.h"

namespace tola {
namespace {

class TApplicationDispatcher : public TMainThreadDispatcher {
 public:
  void Post(std::function<void()> task) override {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
      RunOnPostingThread(task);
      return;
    }
    // Queued to the application object, which lives on the main thread; the event is dropped with
    // the object.
    QMetaObject::invokeMethod(
        application, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
  }
};

TApplicationDispatcher applicationDispatcher;

const bool installed = [] {
  SetDefaultMainThreadDispatcher(&applicationDispatcher);
  return true;
}();

}  // namespace
}  // namespace tola

// Named on every consumer's link line (see CMakeLists.txt), so the linker keeps this file, and so
// its initialiser, although nothing calls into it.
extern "C" const bool tola_platform_qt_dispatcher = tola::installed;
