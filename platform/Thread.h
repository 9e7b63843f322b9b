/**
 * @brief A worker thread that is created idle, started, asked to terminate and waited for.
 *
 * The owner calls Terminate, then WaitFor, then frees; the destructor does both if the owner did
 * not, so a thread never outlives the object that runs it.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tola {

class Thread {
 public:
  using Body = std::function<void(Thread& self)>;

  /**
   * Prepares the thread; it runs only after Start.
   * @param[in] name what `top -H`, debuggers and crash reports show for it ("tola-pump"); cut to
   * the system's 15 characters
   */
  Thread(std::string name, Body body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  /// Asks the body to end; wakes a SleepFor in progress.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  /// Waits for the body to end (returns at once when it was never started).
  void WaitFor();

  /// Sleeps `ms` milliseconds or until Terminate; returns false when terminated.
  bool SleepFor(uint32_t ms);

 private:
  std::string name_;
  Body body_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tola
