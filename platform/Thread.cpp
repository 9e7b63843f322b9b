/*
 * Runs a named body on a std::thread; Terminate sets a flag and wakes SleepFor through a condition
 * variable, and the destructor terminates and joins.
 */
#include "platform/Thread.h"

#include <chrono>

#include "platform/ThreadName.h"

namespace tola {

Thread::Thread(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

Thread::~Thread() {
  Terminate();
  WaitFor();
}

void Thread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    NameCurrentThread(name_.c_str());
    body_(*this);
  });
}

void Thread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under the mutex keeps a SleepFor between its check and its wait from
    // missing the notify.
    terminated_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void Thread::WaitFor() {
  // A call from the body's own thread does not join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Thread::SleepFor(uint32_t ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
  return !Terminated();
}

}  // namespace tola
