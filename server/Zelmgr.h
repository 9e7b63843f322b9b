/**
 * @brief The adapter manager: the server's one owner of the adapter link.
 *
 * A thread that creates the links when it starts, tries them in turn until one opens, keeps the
 * open link alive with a status request every 500 ms, drops it when it closes or stays silent for
 * 12 s, and searches again. A link that reports itself closed is dropped even when it is open again
 * by the time the manager looks: a new device behind it is a new link. A new link carries the
 * version request, then a status request, before anything else: what was queued while no link was
 * up, or for the old link, is discarded. Everything the link receives is decoded; each message is
 * handed to OnAdapterMessage on the manager's own thread, which is woken once for all the messages
 * one read of the link completed.
 */
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Thread.h"
#include "platform/Tick.h"
#include "server/ReceiveRing.h"
#include "server/Zeltxthread.h"
#include "wire/Conduit.h"
#include "wire/FrameDecoder.h"
#include "wire/Zelipc.h"

namespace tola {

/// One entry of the link table: how to make the link, and what to pass to its Open.
struct TLinkEntry {
  std::function<std::unique_ptr<TConduit>()> Create;  ///< empty: the entry stays empty
  std::string Param1;
  std::string Param2;
};

inline constexpr int kLinkEntries = 6;
using TLinkTable = std::array<TLinkEntry, kLinkEntries>;

class TZelMgr {
 public:
  static constexpr uint32_t kKeepAliveMs = 500;
  static constexpr uint32_t kSilenceDropMs = 12000;
  static constexpr int kSendBufferSize = 4096;
  static constexpr uint8_t kLinkLogLevel = 4;
  /// The longest run of messages handed on before OnAdapterBatch: a fraction of a millisecond of
  /// the manager's time.
  static constexpr int kBatchMessages = 64;

  /**
   * Prepares the manager and starts its transmit thread; the manager's own thread runs after Start.
   * @param[in] links the link table; the links are created on the manager's thread when it starts
   * @param[in] ticks where keep-alive and silence time-outs read the time
   * @param[in] receiveRingBytes room for received messages waiting for the manager's thread
   */
  explicit TZelMgr(TLinkTable links, const TTickSource& ticks = SystemTicks(),
                   size_t receiveRingBytes = TReceiveRing::kDefaultBytes);
  /// Stops the thread if the owner has not.
  ~TZelMgr();
  TZelMgr(const TZelMgr&) = delete;
  TZelMgr& operator=(const TZelMgr&) = delete;

  /// Set both before Start; they always run on the manager's thread.
  std::function<void(const TMessageRecord* record)> OnAdapterMessage;
  std::function<void(bool up)> OnLinkState;
  /// Set before Start; runs on the manager's thread after each run of OnAdapterMessage calls: once
  /// the receive ring is empty, and after every kBatchMessages of a longer run. What the messages
  /// of a run call for once (a receiver's wake-up) can wait for it.
  std::function<void()> OnAdapterBatch;
  /// Set before Start; runs on the thread that made room in the transmit ring, once after each
  /// NoticeTransmitRoom.
  std::function<void()> OnTransmitRoom;

  void Start() { thread_.Start(); }
  /// Asks the thread to end and waits for it: closes the link, stops the transmit thread and
  /// deletes the links.
  void Stop();

  /// Frames one message (type byte and data) and queues it whole; false when it was not queued.
  bool Send(const uint8_t* payload, int length);
  /// Send of a record's type byte and data; with a key, queued as a timed frame of that key.
  bool SendMessage(const TMessageRecord* record, std::optional<uint32_t> timedKey = std::nullopt,
                   TZelTxThread::TWake wake = TZelTxThread::TWake::twNow);
  /**
   * Queues frames made by EncodeFrame, one after another, as one run: whole or not at all, so the
   * adapter never gets a part of them. Timed under `key` (TimedFrame says when the link has taken
   * the last byte).
   * @returns false when nothing was queued (no room, or no transmit thread).
   */
  bool SendFrames(const uint8_t* frames, int length, int frameCount, uint32_t key);
  /// Status requests queued so far, counted before each is queued; the adapter answers them in
  /// order, so a sender that reads this after queueing a message of its own knows that every
  /// answer beyond this count came after its message.
  uint32_t StatusRequests() const { return statusRequests_.load(std::memory_order_acquire); }
  /// Wakes the transmit thread for frames queued with TWake::twLater.
  void WakeTransmit() { txThread_.Wake(); }
  /// Asks for OnTransmitRoom after the transmit ring next makes room (a sender found it full, or
  /// waits for a timed frame to be taken).
  void NoticeTransmitRoom() { txThread_.NoticeRoom(); }
  /// Where the last timed frame of `key` stands (see TZelTxThread).
  TZelTxThread::TTimedFrame TimedFrame(uint32_t key) { return txThread_.Timed(key); }
  /// Bytes queued for the link and not yet written to it.
  int TransmitPending() { return txThread_.Pending(); }

  /// The current link's texts while it is open, else empty.
  std::string GetPortName();
  std::string GetPortInfo();
  void SetLogging(bool on) { logging_ = on; }

  int16_t State() const { return state_.load(std::memory_order_acquire); }
  uint32_t FramesReceived() const { return framesReceived_.load(); }
  uint32_t FramesSent() const { return framesSent_.load(); }
  uint32_t Errors() const { return errors_.load(); }

 private:
  void Execute(Thread& self);
  void SearchTurn();
  void ConnectedTurn();
  /// Milliseconds until the next keep-alive or the silence limit, whichever comes first.
  uint32_t UntilNextDuty() const;
  void DeliverReceived();
  /// Makes no link current, silences the one that was and closes it.
  void DetachLink();
  /// Closes the current link and searches again; `why` goes to the debugger output.
  void DropLink(const std::string& why);
  void SetCurrent(int entry);
  void StopTransmit();
  int ConduitWrite(const uint8_t* data, int count);
  bool Queue(const uint8_t* payload, int length, std::optional<uint32_t> key,
             TZelTxThread::TWake wake = TZelTxThread::TWake::twNow);
  void OnFrame(const uint8_t* payload, int length);
  void WakeManager();
  /// Queues a status request (the keep-alive) and counts it.
  void AskStatus();
  TConduit* CurrentLink();

  TLinkTable table_;
  const TTickSource& ticks_;
  std::array<std::unique_ptr<TConduit>, kLinkEntries> links_;
  // The current entry is written only by the manager's thread. The window reads the link under
  // linkMutex_ and the transmit thread writes to it under writeMutex_; neither lock is held by the
  // manager across a call into the link, so a link stuck in a write never stalls the manager.
  std::mutex linkMutex_;
  std::mutex writeMutex_;
  std::atomic<int> current_{0};
  int searchPosition_ = 0;
  // The current link has closed by itself since it was opened, whatever IsOpen says now (it may
  // have opened another device already).
  std::atomic<bool> linkClosed_{false};

  std::atomic<int16_t> state_{lsStopped};
  uint32_t lastReceive_ = 0;
  uint32_t lastKeepAlive_ = 0;
  std::atomic<uint32_t> framesReceived_{0};
  std::atomic<uint32_t> framesSent_{0};
  std::atomic<uint32_t> errors_{0};
  std::atomic<uint32_t> statusRequests_{0};
  std::atomic<bool> logging_{false};
  std::atomic<bool> txStopped_{false};

  // Filled by the link's receive thread, drained by the manager's thread; no lock.
  TReceiveRing receiveRing_;
  // The link's receive thread pushed a message the manager has not been woken for.
  bool receivedUnannounced_ = false;
  TMessageRecord received_;  // the message being handed on

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool wakePending_ = false;
  int tickWatch_ = 0;  // a clock that jumps (a test's) wakes the thread to look at it again

  TFrameDecoder decoder_;
  TZelTxThread txThread_;
  Thread thread_;
};

}  // namespace tola
