/**
 * @brief Child processes and one-way pipes for the platform tests that need a second process.
 *
 * A child runs a function and leaves with _exit, so it never runs the test program's destructors or
 * exit handlers (which would close objects the parent still uses); it dies with the test process.
 * A child cannot report through GoogleTest: its function returns 0 for success and a distinct code
 * per failed check, which the parent compares.
 */
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <new>

namespace tola::test {

/// A one-way channel of single bytes between a test and its children. Create it before forking.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void Send(char message);
  /**
   * Waits for the next byte.
   * @returns the byte; '\0' when the other side closed the pipe or nothing came for a minute (a
   * guard against hanging the test, not a timing check).
   */
  char Receive();

 private:
  int fds_[2];
};

class ChildProcess {
 public:
  /// Forks; the child runs `body` and exits with its result (99 when it throws).
  explicit ChildProcess(const std::function<int()>& body);
  /// Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  /// Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int Wait();
  /// Ends the child with SIGKILL, as a crash would, and reaps it.
  void Kill();

 private:
  pid_t pid_;
  bool reaped_ = false;
  int result_ = -1;
};

/// Memory shared with the children forked after it was made, for their counters and flags.
template <typename T>
class SharedScratch {
 public:
  SharedScratch() {
    void* memory =
        mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    value_ = new (memory) T{};
  }
  ~SharedScratch() {
    value_->~T();
    munmap(value_, sizeof(T));
  }
  SharedScratch(const SharedScratch&) = delete;
  SharedScratch& operator=(const SharedScratch&) = delete;

  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
};

/**
 * Polls `done` until it holds, for flags another process sets in a SharedScratch.
 * @returns false when it did not hold within a minute.
 */
bool PollUntil(const std::function<bool()>& done);

/**
 * Waits until process (or thread) `pid` sleeps in a futex wait, so what the test does next happens
 * while it sleeps rather than before it started waiting.
 * @returns false when it did not get there within a minute.
 */
bool WaitUntilInFutexWait(pid_t pid);

}  // namespace tola::test
