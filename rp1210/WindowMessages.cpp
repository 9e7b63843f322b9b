#include "rp1210/WindowMessages.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace tola {

uint32_t WindowMessageRegistry::Register(std::string_view name) {
  if (name.empty()) return 0;
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  std::lock_guard lock(lock_);
  if (const auto found = numbers_.find(key); found != numbers_.end()) return found->second;
  const uint32_t number = kFirstMessage + static_cast<uint32_t>(numbers_.size());
  if (number > kLastMessage) return 0;
  numbers_.emplace(std::move(key), number);
  return number;
}

MessagePoster::~MessagePoster() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_) {
    thread_->Terminate();
    thread_->WaitFor();
  }
}

void MessagePoster::SetSink(TL121032_MessageSink sink, void* context) {
  std::unique_lock lock(lock_);
  sink_ = sink;
  context_ = context;
  // The old sink may be running: it is done when this returns, so the application can free what
  // it uses. From inside the sink itself there is nothing to wait for.
  if (std::this_thread::get_id() == deliveryThread_) return;
  changed_.wait(lock, [this] { return !delivering_; });
}

void MessagePoster::Post(RP1210_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    std::lock_guard lock(lock_);
    if (sink_ == nullptr || stopping_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back({window, message, wParam, lParam});
    if (!thread_) {
      try {
        auto thread =
            std::make_unique<Thread>("tola-rp-post", [this](Thread& self) { Deliver(self); });
        thread->Start();
        thread_ = std::move(thread);
      } catch (const std::exception&) {
        queue_.clear();  // no thread, no delivery: dropped as posts to a dead window are
        return;
      }
    }
  }
  changed_.notify_all();
}

void MessagePoster::Flush() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !delivering_); });
}

void MessagePoster::Deliver(Thread& self) {
  std::unique_lock lock(lock_);
  deliveryThread_ = std::this_thread::get_id();
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_ || self.Terminated()) return;
    const Posted post = queue_.front();
    queue_.pop_front();
    // The sink of the moment of delivery, called without the lock: it may call any export.
    const TL121032_MessageSink sink = sink_;
    void* const context = context_;
    delivering_ = true;
    lock.unlock();
    if (sink != nullptr) sink(context, post.window, post.message, post.wParam, post.lParam);
    lock.lock();
    delivering_ = false;
    changed_.notify_all();  // Flush and SetSink wait for this
  }
}

}  // namespace tola
