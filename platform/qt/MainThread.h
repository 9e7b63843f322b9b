/**
 * @brief Runs closures on the Qt main thread, posted from any thread.
 */
#pragma once

#include <QObject>
#include <functional>

#include "platform/MainThreadDispatcher.h"

namespace tola {

/// The Qt programs' main-thread dispatcher; it installs itself for the process while it lives.
class TQtMainThreadDispatcher : public TMainThreadDispatcher {
 public:
  /// Create on the main thread, after the application object.
  TQtMainThreadDispatcher();
  ~TQtMainThreadDispatcher() override;
  TQtMainThreadDispatcher(const TQtMainThreadDispatcher&) = delete;
  TQtMainThreadDispatcher& operator=(const TQtMainThreadDispatcher&) = delete;

  /// Queues `work` for the main thread's event loop; never runs it inline. Closures still queued
  /// when the dispatcher is destroyed are dropped.
  void Post(std::function<void()> work) override;

  /// Queues `work` to the event loop of `context`'s thread, never inline: the one post of every
  /// Qt dispatcher. Dropped if `context` is destroyed before it runs. Called from any thread while
  /// `context` lives.
  static void PostTo(QObject& context, std::function<void()> work);

 private:
  QObject context_;
};

}  // namespace tola
