/**
 * @brief Brings calls from a port's threads to a widget's own thread.
 *
 * A port calls its links on whatever thread dispatches its events (the event thread with smNone,
 * the thread that reads or writes for some signals). A widget must only be touched on its own
 * thread: the gate runs a call at once when it comes from there and queues it to the widget
 * otherwise. Calls queued when the widget goes away are dropped, and Close (from the widget's
 * destructor) waits for a poster that is half way through.
 */
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tola {

class TWindowThreadGate {
 public:
  explicit TWindowThreadGate(QObject* target);
  ~TWindowThreadGate() { Close(); }
  TWindowThreadGate(const TWindowThreadGate&) = delete;
  TWindowThreadGate& operator=(const TWindowThreadGate&) = delete;

  /// A callable that runs `work` on the target's thread; safe to call from any thread, also after
  /// the gate closed (it then does nothing).
  std::function<void(std::function<void()> work)> Runner() const;
  /// No call runs or is queued from now on.
  void Close();

 private:
  struct State {
    explicit State(QObject* object) : target(object) {}
    std::mutex mutex;
    QObject* target;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tola
