/**
 * @brief The transmit thread: decouples the threads that send adapter frames from the link that
 * writes them. Senders append finished frames whole to a 4096-byte ring; the thread drains it to a
 * write callback (the current link's Write) in runs of at most 512 bytes.
 *
 * Timed frames: a sender that must keep time between its frames on the link (a broadcast transfer's
 * packets) queues them under a key, and the thread notes the tick at which the link took the last
 * byte of each; the sender queues its next frame only once enough time has passed since then.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Thread.h"
#include "platform/Tick.h"

namespace tola {

/// The tick source of the real system.
const TTickSource& SystemTicks();

class TZelTxThread {
 public:
  static constexpr int kRingSize = 4096;
  static constexpr int kMaxRun = 512;
  /// Returns the number of bytes the link took, 0 on failure, kNoLink when there is no link.
  using TWriteCallback = std::function<int(const uint8_t* data, int count)>;
  /// From the write callback: no link to write to. The thread then sleeps, with no period, until
  /// bytes are queued or Wake is called, instead of offering the bytes again.
  static constexpr int kNoLink = -1;
  /// Whether queueing wakes the thread at once, or the sender calls Wake after more work of its own
  /// (the server hands a client's frame to the other clients first, then to the link).
  enum class TWake { twNow, twLater };

  /// Where a timed frame stands: still queued, or taken by the link at `takenAt` (none when no
  /// frame of its key was taken yet, or the last was discarded before the link took it).
  struct TTimedFrame {
    bool waiting = false;
    std::optional<uint32_t> takenAt;
  };

  /// Created idle; Start runs the drain loop. `ticks` stamps when timed frames are taken.
  explicit TZelTxThread(const TTickSource& ticks = SystemTicks());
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
  int Enqueue(const uint8_t* data, int count, TWake wake = TWake::twNow);
  /// The same for a timed frame of `key`: the tick at which the link takes its last byte is kept.
  int EnqueueTimed(const uint8_t* data, int count, uint32_t key, TWake wake = TWake::twNow);
  /// Where the last timed frame of `key` stands.
  TTimedFrame Timed(uint32_t key);
  /// Empties the ring: nothing queued before reaches the link, not even the rest of a run.
  void Flush();
  /// Ends the thread's wait for work: a link came up, so bytes queued meanwhile may go now.
  void Wake();
  /// Set before Start: called once, on the thread that made it, after the next room made in the
  /// ring (the link taking bytes, or a Flush) since NoticeRoom asked for it.
  void SetRoomCallback(std::function<void()> room);
  /// A sender that found no room (or must see a timed frame taken) asks to be told.
  void NoticeRoom();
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
  int Append(const uint8_t* data, int count, std::optional<uint32_t> key, TWake wake);
  /// Calls the room callback when it was asked for; ringMutex_ not held.
  void ReportRoom();
  /// With ringMutex_ held, after the link took bytes: stamps the timed frames it finished.
  void StampTaken();
  int Drain(bool& noLink);

  const TTickSource& ticks_;
  std::mutex ringMutex_;
  uint8_t ring_[kRingSize];
  int read_ = 0;
  int write_ = 0;
  uint32_t generation_ = 0;     // advanced by Flush
  uint32_t runGeneration_ = 0;  // of the run being offered
  // Bytes queued and bytes taken by the link since the start; a timed frame ends at its mark.
  uint64_t queued_ = 0;
  uint64_t taken_ = 0;
  struct TMark {
    uint64_t end;
    uint32_t key;
  };
  std::deque<TMark> marks_;               // timed frames still queued, in ring order
  std::map<uint32_t, uint32_t> takenAt_;  // by key: when the link took its last timed frame
  bool roomWanted_ = false;               // under ringMutex_
  std::function<void()> room_;

  std::mutex callbackMutex_;  // held across the link write, so clearing waits for it
  TWriteCallback writeCallback_;

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool workPending_ = false;
  Thread thread_;
};

}  // namespace tola
