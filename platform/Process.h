/**
 * @brief Process identity and liveness.
 */
#pragma once

#include <cstdint>
#include <mutex>

namespace tola {

uint32_t CurrentProcessId();
/// False only when no process with this id exists any more.
bool ProcessExists(uint32_t pid);
/// The process a thread id belongs to; 0 when the thread is gone or cannot be looked at.
uint32_t ProcessOfThread(uint32_t tid);

/**
 * Watches one process at a time, for callers that ask whether it still runs very often (with each
 * message they send): after the first look at a process, each look is one system call, where
 * ProcessExists costs several. Safe to use from any thread.
 */
class TProcessWatch {
 public:
  TProcessWatch() = default;
  ~TProcessWatch();
  TProcessWatch(const TProcessWatch&) = delete;
  TProcessWatch& operator=(const TProcessWatch&) = delete;

  /// False once `pid` has ended with all its threads, also while it waits to be reaped (a killed
  /// process's first thread may show as ended a moment earlier, while the others unwind). Asking
  /// about another process than the last one moves the watch to it.
  bool Alive(uint32_t pid);

 private:
  std::mutex lock_;
  uint32_t pid_ = 0;
  int fd_ = -1;  // a descriptor that becomes readable when pid_ ends; -1 when the kernel has none
};

}  // namespace tola
