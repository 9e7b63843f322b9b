// The process's default main-thread dispatcher in every program that links the Qt platform
// library: a task goes to the application object's event loop while one exists, so handlers
// meant for the main thread reach it without the program installing anything.
#include <QCoreApplication>
#include <mutex>

#include "platform/MainThreadDispatcher.h"
#include "platform/qt/MainThread.h"

namespace tola {
namespace {

class TApplicationDispatcher : public TMainThreadDispatcher {
 public:
  void Post(std::function<void()> task) override {
    // The post happens under the lock, so the application object cannot be torn down between the
    // look and the post: its destructor clears it (Forget) before the object itself goes.
    std::unique_lock lock(mutex_);
    if (application_ != nullptr) {
      TQtMainThreadDispatcher::PostTo(*application_, std::move(task));
      return;
    }
    lock.unlock();
    RunOnPostingThread(task);
  }

  /// On the main thread, as each application object is constructed.
  void Adopt(QCoreApplication* application) {
    const std::lock_guard lock(mutex_);
    application_ = application;
  }

  /// On the main thread, from the application object's destructor (its post routines run before
  /// the object goes): later tasks run on their poster instead of reaching a dying object.
  void Forget() {
    const std::lock_guard lock(mutex_);
    application_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QCoreApplication* application_ = nullptr;
};

TApplicationDispatcher applicationDispatcher;

void AdoptApplication() {
  applicationDispatcher.Adopt(QCoreApplication::instance());
  // Post routines are taken once each: one is added for every application object.
  qAddPostRoutine([] { applicationDispatcher.Forget(); });
}

const bool installed = [] {
  SetDefaultMainThreadDispatcher(&applicationDispatcher);
  // Runs as each application object is constructed (at once if one exists already).
  qAddPreRoutine(AdoptApplication);
  return true;
}();

}  // namespace
}  // namespace tola

// Named on every consumer's link line (see CMakeLists.txt), so the linker keeps this file, and so
// its initialisers, although nothing calls into it.
extern "C" const bool tola_platform_qt_dispatcher = tola::installed;
