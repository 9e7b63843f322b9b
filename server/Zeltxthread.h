/**
 * @brief The transmit thread: decouples the threads that send adapter frames from the link that
 * writes them. Senders append finished frames whole to a 4096-byte ring; the thread drains it to a
 * write callback (the current link's Write) in runs of at most 512 bytes.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/Thread.h"

namespace tola {

class TZelTxThread {
 public:
  static constexpr int kRingSize = 4096;
  static constexpr int kMaxRun = 512;
  /// Returns the number of bytes the link took, 0 on failure.
  using TWriteCallback = std::function<int(const uint8_t* data, int count)>;

  /// Created idle; Start runs the drain loop.
  TZelTxThread();
  ~TZelTxThread();

  void Start() { thread_.Start(); }
  /// Asks the thread to end and waits for it.
  void Stop();

  /// Set before Start and cleared before Stop.
  void SetWriteCallback(TWriteCallback write);

  /**
   * Appends `count` bytes whole or not at all.
   * @returns `count`, or 0 when the ring lacks room (one byte always stays free) or its lock stayed
   * busy for three tries of 40 ms.
   */
  int Enqueue(const uint8_t* data, int count);
  /// Empties the ring: nothing queued before reaches the link, not even the rest of a run.
  void Flush();
  /// From the write callback: true when a Flush has discarded the run being offered since it was
  /// taken from the ring, so the callback writes nothing of it (a new link must not get it).
  bool RunDiscarded();

  /// One drain step: offers the next run to the callback; returns the bytes it took.
  int DrainOnce();
  bool Empty();
  /// Bytes queued and not yet taken by the link.
  int Pending();

 private:
  void Execute(Thread& self);

  std::mutex ringMutex_;
  uint8_t ring_[kRingSize];
  int read_ = 0;
  int write_ = 0;
  uint32_t generation_ = 0;     // advanced by Flush
  uint32_t runGeneration_ = 0;  // of the run being offered

  std::mutex callbackMutex_;  // held across the link write, so clearing waits for it
  TWriteCallback writeCallback_;

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool workPending_ = false;
  Thread thread_;
};

}  // namespace tola
