/**
 * @brief Runs work on the process's main thread, for code that must call back there from a thread
 * of its own (a serial port's event handlers in thread-synchronised mode).
 *
 * A program may install a dispatcher of its own. Otherwise the default serves: a library that
 * knows the program's event loop sets it when it loads (the Qt platform library queues a task to
 * the application object, whenever one exists). Without any, each task runs at once on the posting
 * thread, and the first time a debugger line says so: handlers then behave as if no
 * synchronisation had been asked for, instead of never running.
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
 * Installs the process's dispatcher; nullptr restores the default. The caller keeps `dispatcher`
 * alive while it is installed, and installs or removes it while no other thread posts (before
 * starting and after stopping them).
 */
void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher);

/**
 * Sets the default, used while none is installed; nullptr restores running at once on the poster.
 * Meant for a library's load time, before any thread posts; `dispatcher` lives as long as the
 * process.
 */
void SetDefaultMainThreadDispatcher(TMainThreadDispatcher* dispatcher);

/// The installed dispatcher, else the default one.
TMainThreadDispatcher& MainThreadDispatcher();

/// Runs `task` at once on the calling thread, as the process does when no event loop serves it;
/// the first time, a debugger line says that handlers run on the posting thread.
void RunOnPostingThread(const std::function<void()>& task);

}  // namespace tola
