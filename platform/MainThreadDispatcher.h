/**
 * @brief Runs work on the process's main thread, for code that must call back there from a thread
 * of its own (a serial port's event handlers in thread-synchronised mode).
 *
 * A program with an event loop installs a dispatcher that queues a task into that loop. A program
 * without one (a test, a headless tool) keeps the default, which runs each task at once on the
 * posting thread: handlers then behave as if no synchronisation had been asked for, instead of
 * never running.
 */
#pragma once

#include <functional>

namespace tola {

class TMainThreadDispatcher {
 public:
  virtual ~TMainThreadDispatcher() = default;
  /**
   * Queues `task` to run once on the main thread. Called from any thread; must not wait for the
   * task. A task still queued when the loop ends may never run, so a poster must not wait for it
   * unconditionally.
   * @param[in] task the work; never empty.
   */
  virtual void Post(std::function<void()> task) = 0;
};

/**
 * Installs the process's dispatcher; nullptr restores the default (run at once on the poster).
 * The caller keeps `dispatcher` alive while it is installed, and installs or removes it while no
 * other thread posts (before starting and after stopping them).
 */
void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher);

/// The installed dispatcher, or the default one.
TMainThreadDispatcher& MainThreadDispatcher();

}  // namespace tola
