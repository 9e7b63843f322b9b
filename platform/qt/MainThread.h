/**
 * @brief Runs closures on the Qt main thread, posted from any thread.
 */
#pragma once

#include <QObject>
#include <functional>

namespace tola {

class TMainThreadDispatcher {
 public:
  /// Create on the main thread, after the application object.
  TMainThreadDispatcher();
  ~TMainThreadDispatcher();
  TMainThreadDispatcher(const TMainThreadDispatcher&) = delete;
  TMainThreadDispatcher& operator=(const TMainThreadDispatcher&) = delete;

  /// Queues `work` for the main thread's event loop; never runs it inline. Closures still queued
  /// when the dispatcher is destroyed are dropped.
  void Post(std::function<void()> work);

 private:
  QObject context_;
};

}  // namespace tola
