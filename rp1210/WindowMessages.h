/**
 * @brief Registered window messages and their delivery to the application.
 *
 * Registering a name gives a number from 0xC000 up, the same number for the same name (compared
 * without regard to case) for the life of the process. Posts go to the sink the application
 * installed (TL121032_SetMessageSink), queued and delivered in order on a thread of this library,
 * so the application's code never runs on a receive thread and the sink may call any export.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Thread.h"
#include "rp1210/RP1210.h"

namespace tola {

class WindowMessageRegistry {
 public:
  static constexpr uint32_t kFirstMessage = 0xC000;
  static constexpr uint32_t kLastMessage = 0xFFFF;

  /// @returns the message number; 0 for an empty name or when the range is used up.
  uint32_t Register(std::string_view name);

 private:
  std::mutex lock_;
  std::map<std::string, uint32_t> numbers_;  // by lower-case name
};

class MessagePoster {
 public:
  /// Posts queued beyond this are dropped, as a full window message queue refuses them.
  static constexpr size_t kMaxQueued = 10000;

  MessagePoster() = default;
  /// Stops the delivery thread; queued posts are dropped.
  ~MessagePoster();
  MessagePoster(const MessagePoster&) = delete;
  MessagePoster& operator=(const MessagePoster&) = delete;

  /**
   * Installs (null removes) the sink that receives every post from now on. Waits until a call of
   * the old sink in progress has returned (unless called from that sink).
   */
  void SetSink(TL121032_MessageSink sink, void* context);
  /// Queues a post for the sink; dropped when no sink is installed or the queue is full.
  void Post(RP1210_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  /// Waits until every post queued so far has been delivered or dropped.
  void Flush();

 private:
  struct Posted {
    RP1210_HWND window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
  };
  void Deliver(Thread& self);

  std::mutex lock_;
  std::condition_variable changed_;
  TL121032_MessageSink sink_ = nullptr;
  void* context_ = nullptr;
  std::deque<Posted> queue_;
  bool delivering_ = false;
  std::thread::id deliveryThread_;
  bool stopping_ = false;
  std::unique_ptr<Thread> thread_;  // started with the first post
};

}  // namespace tola
