#include "server/Zeltxthread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/HopTrace.h"

namespace tola {
namespace {

constexpr int kEnqueueTries = 3;
constexpr auto kEnqueueWait = std::chrono::milliseconds(40);
constexpr auto kFlushWait = std::chrono::milliseconds(200);
// A link that took nothing is offered the same bytes again after this pause, doubled at each
// further refusal up to the longest.
constexpr uint32_t kRetryPauseMs = 1;
constexpr uint32_t kMaxRetryPauseMs = 100;
// A timed frame taken longer ago than this no longer holds its sender back (every gap a sender
// keeps is far shorter), so its record is dropped before the tick could wrap round to it.
constexpr uint32_t kForgetTakenMs = 1000;

// The lock is held only for index updates and copies of one frame, so a bounded wait polls; it
// also keeps clear of timed pthread locks, which ThreadSanitizer does not follow.
std::unique_lock<std::mutex> LockWithin(std::mutex& mutex, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex, std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    lock.try_lock();
  }
  return lock;
}

}  // namespace

const TTickSource& SystemTicks() {
  static const TSystemTickSource ticks;
  return ticks;
}

TZelTxThread::TZelTxThread(const TTickSource& ticks)
    : ticks_(ticks), thread_("tola-tx", [this](Thread& self) { Execute(self); }) {}

TZelTxThread::~TZelTxThread() {
  Stop();
}

void TZelTxThread::Stop() {
  thread_.Terminate();
  Wake();
  thread_.WaitFor();
}

void TZelTxThread::Wake() {
  {
    std::lock_guard lock(wakeMutex_);
    workPending_ = true;
  }
  wake_.notify_all();
}

void TZelTxThread::SetWriteCallback(TWriteCallback write) {
  std::lock_guard lock(callbackMutex_);
  writeCallback_ = std::move(write);
}

void TZelTxThread::SetRoomCallback(std::function<void()> room) {
  room_ = std::move(room);
}

void TZelTxThread::NoticeRoom() {
  std::lock_guard lock(ringMutex_);
  roomWanted_ = true;
}

void TZelTxThread::ReportRoom() {
  {
    std::lock_guard lock(ringMutex_);
    if (!roomWanted_) return;
    roomWanted_ = false;
  }
  if (room_) room_();
}

int TZelTxThread::Enqueue(const uint8_t* data, int count, TWake wake) {
  return Append(data, count, std::nullopt, wake);
}

int TZelTxThread::EnqueueTimed(const uint8_t* data, int count, uint32_t key, TWake wake) {
  return Append(data, count, key, wake);
}

TZelTxThread::TTimedFrame TZelTxThread::Timed(uint32_t key) {
  std::lock_guard lock(ringMutex_);
  TTimedFrame frame;
  frame.waiting = std::any_of(marks_.begin(), marks_.end(),
                              [key](const TMark& mark) { return mark.key == key; });
  if (auto it = takenAt_.find(key);
      it != takenAt_.end() && TicksBetween(it->second, ticks_.Now()) <= kForgetTakenMs) {
    frame.takenAt = it->second;
  }
  return frame;
}

int TZelTxThread::Append(const uint8_t* data, int count, std::optional<uint32_t> key, TWake wake) {
  if (data == nullptr || count <= 0) return 0;
  for (int attempt = 0; attempt < kEnqueueTries; ++attempt) {
    std::unique_lock lock = LockWithin(ringMutex_, kEnqueueWait);
    if (!lock) continue;
    const int free = read_ > write_ ? read_ - write_ : kRingSize - (write_ - read_);
    if (count >= free) return 0;  // one byte always stays free: equal positions mean empty
    const int first = std::min(count, kRingSize - write_);
    std::memcpy(ring_ + write_, data, first);
    std::memcpy(ring_, data + first, count - first);
    write_ = (write_ + count) % kRingSize;
    queued_ += static_cast<uint64_t>(count);
    if (key) marks_.push_back({queued_, *key});
    lock.unlock();
    if (wake == TWake::twNow) Wake();
    return count;
  }
  return 0;
}

void TZelTxThread::Flush() {
  {
    std::unique_lock lock = LockWithin(ringMutex_, kFlushWait);
    if (!lock) return;
    read_ = write_ = 0;
    ++generation_;
    // Discarded timed frames never reach the link: their senders go by the frame taken before.
    queued_ = taken_;
    marks_.clear();
  }
  ReportRoom();
}

int TZelTxThread::DrainOnce() {
  bool noLink = false;
  return Drain(noLink);
}

int TZelTxThread::Drain(bool& noLink) {
  noLink = false;
  uint8_t run[kMaxRun];
  int length;
  uint32_t generation;
  {
    std::lock_guard lock(ringMutex_);
    if (read_ == write_) return 0;
    const int end = write_ > read_ ? write_ : kRingSize;
    length = std::min(end - read_, kMaxRun);
    // A copy, so a Flush during the write cannot hand the link bytes queued after it.
    std::memcpy(run, ring_ + read_, length);
    generation = runGeneration_ = generation_;
  }

  int result = kNoLink;
  {
    std::lock_guard lock(callbackMutex_);
    if (writeCallback_) result = writeCallback_(run, length);
  }
  noLink = result == kNoLink;
  const int written = std::clamp(result, 0, length);
  if (written == 0) return 0;
  MarkHop(THop::hpLinkWritten);

  {
    std::lock_guard lock(ringMutex_);
    // Bytes a Flush discarded meanwhile are not consumed again from the new contents.
    if (generation == generation_) {
      read_ = (read_ + written) % kRingSize;
      taken_ += static_cast<uint64_t>(written);
      StampTaken();
    }
  }
  ReportRoom();
  return written;
}

void TZelTxThread::StampTaken() {
  if (marks_.empty() || marks_.front().end > taken_) return;
  const uint32_t now = ticks_.Now();
  std::erase_if(takenAt_, [now](const auto& entry) {
    return TicksBetween(entry.second, now) > kForgetTakenMs;
  });
  while (!marks_.empty() && marks_.front().end <= taken_) {
    takenAt_[marks_.front().key] = now;
    marks_.pop_front();
  }
}

bool TZelTxThread::RunDiscarded() {
  std::lock_guard lock(ringMutex_);
  return runGeneration_ != generation_;
}

bool TZelTxThread::Empty() {
  std::lock_guard lock(ringMutex_);
  return read_ == write_;
}

int TZelTxThread::Pending() {
  std::lock_guard lock(ringMutex_);
  return (write_ - read_ + kRingSize) % kRingSize;
}

void TZelTxThread::Execute(Thread& self) {
  uint32_t retryPause = kRetryPauseMs;
  while (!self.Terminated()) {
    {
      // Only work ends this wait: bytes queued, a link come up, or the end.
      std::unique_lock lock(wakeMutex_);
      wake_.wait(lock, [this] { return workPending_; });
      workPending_ = false;
    }
    while (!self.Terminated() && !Empty()) {
      bool noLink = false;
      if (Drain(noLink) > 0) {
        retryPause = kRetryPauseMs;
        continue;
      }
      // With no link the bytes wait for the next frame or the link coming up; they are not
      // offered again on a period (the ring is emptied at link-up anyway).
      if (noLink) break;
      // A link that took nothing is offered the bytes again 1 ms later, the pause doubling at each
      // further refusal; a new frame or a link coming up ends it at once.
      std::unique_lock lock(wakeMutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(retryPause), [this] { return workPending_; });
      workPending_ = false;
      retryPause = std::min(retryPause * 2, kMaxRetryPauseMs);
    }
  }
}

}  // namespace tola
