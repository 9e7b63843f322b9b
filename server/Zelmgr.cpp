#include "server/Zelmgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/DebugOutput.h"
#include "platform/HopTrace.h"
#include "wire/EncodeFrame.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

constexpr uint32_t kStartPauseMs = 40;
constexpr uint32_t kSearchTurnMs = 10;

}  // namespace

TZelMgr::TZelMgr(TLinkTable links, const TTickSource& ticks, size_t receiveRingBytes)
    : table_(std::move(links)),
      ticks_(ticks),
      lastKeepAlive_(ticks.Now()),
      receiveRing_(receiveRingBytes),
      txThread_(ticks),
      thread_("tola-manager", [this](Thread& self) { Execute(self); }) {
  decoder_.OnFrame = [this](const uint8_t* payload, int length) { OnFrame(payload, length); };
  decoder_.OnError = [this](int) { errors_.fetch_add(1); };
  txThread_.SetWriteCallback(
      [this](const uint8_t* data, int count) { return ConduitWrite(data, count); });
  // Asked for only after Start has set OnTransmitRoom.
  txThread_.SetRoomCallback([this] {
    if (OnTransmitRoom) OnTransmitRoom();
  });
  txThread_.Start();
  tickWatch_ = ticks_.Watch([this] { WakeManager(); });
}

TZelMgr::~TZelMgr() {
  Stop();
  ticks_.Unwatch(tickWatch_);
}

void TZelMgr::Stop() {
  thread_.Terminate();
  WakeManager();
  thread_.WaitFor();
  StopTransmit();  // when the thread never ran, its teardown did not either
}

void TZelMgr::StopTransmit() {
  txThread_.SetWriteCallback(nullptr);
  txThread_.Stop();
  txStopped_.store(true);
}

void TZelMgr::Execute(Thread& self) {
  searchPosition_ = 0;
  SetCurrent(0);
  state_.store(lsSearching);

  for (int entry = 0; entry < kLinkEntries; ++entry) {
    if (!table_[entry].Create) continue;
    try {
      links_[entry] = table_[entry].Create();
      if (links_[entry]) links_[entry]->LogLevel = kLinkLogLevel;
    } catch (...) {
      links_[entry].reset();  // a link that cannot be made stays out of the search
    }
  }

  const bool anyLink =
      std::any_of(links_.begin(), links_.end(), [](const auto& link) { return link != nullptr; });
  self.SleepFor(kStartPauseMs);
  while (!self.Terminated()) {
    if (state_.load() == lsSearching) {
      SearchTurn();
      // With no link to try there is nothing to search for until the end.
      if (!anyLink) {
        self.SleepFor(UINT32_MAX);
        continue;
      }
      // Turns on empty entries only pass their 10 ms: they are slept through in one wait, so the
      // links are tried in the same order at the same times with fewer wake-ups.
      uint32_t pause = kSearchTurnMs;
      while (state_.load() == lsSearching && !links_[(searchPosition_ + 1) % kLinkEntries]) {
        searchPosition_ = (searchPosition_ + 1) % kLinkEntries;
        pause += kSearchTurnMs;
      }
      self.SleepFor(pause);
    } else {
      ConnectedTurn();
      if (state_.load() != lsConnected) continue;
      // Asleep until the next keep-alive or the silence limit, unless a message arrives, the
      // transmit thread finds the link closed, or the end is asked for.
      std::unique_lock lock(wakeMutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(UntilNextDuty()),
                         [this] { return wakePending_; })) {
        MarkHop(THop::hpManagerWake);
      }
      wakePending_ = false;
    }
  }

  // Closing aborts a write under way, so stopping the transmit thread does not wait.
  DetachLink();
  StopTransmit();
  receiveRing_.Clear();
  for (auto& link : links_) link.reset();  // each stops its own threads
}

void TZelMgr::SearchTurn() {
  searchPosition_ = (searchPosition_ + 1) % kLinkEntries;
  TConduit* link = links_[searchPosition_].get();
  const TLinkEntry& entry = table_[searchPosition_];
  if (link == nullptr) return;
  // Listened for from before the open: a device that goes at any moment after it ends this link,
  // however fast the link finds another device (a new device is a new link, which needs all of
  // the link-up below), and a link that closes by itself (hung up, removed) is dropped at once,
  // not at the next keep-alive.
  linkClosed_.store(false);
  link->SetOnClosed([this] {
    linkClosed_.store(true);
    WakeManager();
  });
  if (!link->Open(entry.Param1, entry.Param2)) {
    link->SetOnClosed(nullptr);
    return;
  }

  // Nothing accepted while no link was up reaches this one: stale bus traffic must not go out long
  // after it was sent, and the version request is the first thing the link carries. A run the
  // transmit thread took before the flush is refused by ConduitWrite.
  txThread_.Flush();
  // A partial frame left from the last link must not swallow the first frame of this one.
  decoder_.Reset();
  // Listening starts before the link counts as up, so nothing the adapter sends once it is up
  // falls between the two.
  link->SetOnReceive([this](const uint8_t* data, int count) {
    decoder_.Feed(data, count);
    // One wake-up for all the messages a read completed, not one each.
    if (std::exchange(receivedUnannounced_, false)) WakeManager();
  });
  lastReceive_ = lastKeepAlive_ = ticks_.Now();
  SetCurrent(searchPosition_);
  state_.store(lsConnected);
  txThread_.Wake();
  const uint8_t getVersion = mtGetVersion;
  Send(&getVersion, 1);
  // The channels' status is asked for at once, not half a second later with the first
  // keep-alive: until it is known the request server cannot tell whether a frame reached the bus.
  AskStatus();
  DebugOutput("Link: connected through " + link->GetPortName() + " (" + link->GetPortInfo() + ")");
  if (OnLinkState) OnLinkState(true);
}

void TZelMgr::ConnectedTurn() {
  DeliverReceived();

  const uint32_t now = ticks_.Now();
  if (TicksBetween(lastKeepAlive_, now) >= kKeepAliveMs) {
    AskStatus();
    // The next one is due a period after this one was due, not after it was sent, so the period
    // does not stretch by however late the thread woke. A thread held up for a whole period
    // starts over from now rather than sending the missed ones in a burst.
    lastKeepAlive_ += kKeepAliveMs;
    if (TicksBetween(lastKeepAlive_, now) >= kKeepAliveMs) lastKeepAlive_ = now;
  }

  TConduit* link = CurrentLink();
  if (link == nullptr || linkClosed_.load() || !link->IsOpen()) {
    DropLink("the link closed: its device went away or stopped working");
  } else if (TicksBetween(lastReceive_, ticks_.Now()) >= kSilenceDropMs) {
    DropLink("no frame came for " + std::to_string(kSilenceDropMs / 1000) + " s");
  }
}

uint32_t TZelMgr::UntilNextDuty() const {
  const uint32_t now = ticks_.Now();
  const auto left = [now](uint32_t since, uint32_t period) {
    const uint32_t elapsed = TicksBetween(since, now);
    return elapsed >= period ? 0u : period - elapsed;
  };
  return std::min(left(lastKeepAlive_, kKeepAliveMs), left(lastReceive_, kSilenceDropMs));
}

void TZelMgr::DeliverReceived() {
  int handed = 0;
  while (receiveRing_.Pop(received_)) {
    if (OnAdapterMessage) OnAdapterMessage(&received_);
    lastReceive_ = ticks_.Now();
    // A long run is closed now and then, so what it handed on so far is not held back by the rest.
    if (++handed == kBatchMessages) {
      if (OnAdapterBatch) OnAdapterBatch();
      handed = 0;
    }
  }
  if (handed > 0 && OnAdapterBatch) OnAdapterBatch();
}

void TZelMgr::DetachLink() {
  TConduit* link = CurrentLink();
  SetCurrent(0);
  if (link == nullptr) return;
  link->SetOnClosed(nullptr);
  link->SetOnReceive(nullptr);
  link->Close();  // aborts a write under way
}

void TZelMgr::DropLink(const std::string& why) {
  if (TConduit* link = CurrentLink()) DebugOutput("Link: lost " + link->GetPortName() + ": " + why);
  DetachLink();
  // Bytes queued for this link must never reach the next one.
  txThread_.Flush();
  DeliverReceived();  // what arrived before the drop still counts
  state_.store(lsSearching);
  if (OnLinkState) OnLinkState(false);
}

// Manager's thread only: the one writer of the current entry.
TConduit* TZelMgr::CurrentLink() {
  const int entry = current_.load(std::memory_order_relaxed);
  return entry != 0 ? links_[entry].get() : nullptr;
}

void TZelMgr::SetCurrent(int entry) {
  if (entry == 0) {
    // The window is done with the old link once this returns. A write under way is not waited
    // for: the link's Close that follows ends it.
    std::lock_guard lock(linkMutex_);
    current_.store(0, std::memory_order_release);
    return;
  }
  // With no current link no write is under way, so this never waits for a device.
  std::scoped_lock lock(linkMutex_, writeMutex_);
  current_.store(entry, std::memory_order_release);
}

int TZelMgr::ConduitWrite(const uint8_t* data, int count) {
  std::lock_guard lock(writeMutex_);
  const int entry = current_.load(std::memory_order_acquire);
  TConduit* link = entry != 0 ? links_[entry].get() : nullptr;
  if (link == nullptr) return TZelTxThread::kNoLink;
  // Nothing queued for this link goes to a device that has taken its place.
  if (linkClosed_.load() || !link->IsOpen()) {
    WakeManager();  // the manager drops the link now, not at its next keep-alive
    return TZelTxThread::kNoLink;
  }
  if (txThread_.RunDiscarded()) return 0;
  return link->Write(data, count);
}

void TZelMgr::OnFrame(const uint8_t* payload, int length) {
  framesReceived_.fetch_add(1);
  const auto dataLength = static_cast<uint16_t>(std::clamp(length - 1, 0, kMaxRecordData));
  // A full ring drops the newest message; the decoder and the link go on.
  if (receiveRing_.Push(payload[0], payload + 1, dataLength)) {
    MarkHop(THop::hpLinkReceived);
    receivedUnannounced_ = true;  // the manager is woken once the read's bytes are decoded
  }
}

void TZelMgr::WakeManager() {
  {
    std::lock_guard lock(wakeMutex_);
    wakePending_ = true;
  }
  wake_.notify_one();
}

void TZelMgr::AskStatus() {
  // Counted first, so a reader never misses a request queued ahead of its own message. Only this
  // thread asks, so taking back a request that was not queued keeps the count in order.
  statusRequests_.fetch_add(1, std::memory_order_acq_rel);
  const uint8_t getStatus = mtGetStatus;
  if (!Send(&getStatus, 1)) statusRequests_.fetch_sub(1, std::memory_order_acq_rel);
}

bool TZelMgr::SendFrames(const uint8_t* frames, int length, int frameCount, uint32_t key) {
  if (txStopped_.load()) {
    errors_.fetch_add(1);
    return false;
  }
  if (txThread_.EnqueueTimed(frames, length, key) != length) return false;
  framesSent_.fetch_add(static_cast<uint32_t>(frameCount));
  return true;
}

bool TZelMgr::Send(const uint8_t* payload, int length) {
  return Queue(payload, length, std::nullopt);
}

bool TZelMgr::Queue(const uint8_t* payload, int length, std::optional<uint32_t> key,
                    TZelTxThread::TWake wake) {
  if (txStopped_.load()) {
    errors_.fetch_add(1);
    return false;
  }
  uint8_t frame[kSendBufferSize];
  int frameLength = 0;
  if (!EncodeFrame(payload, length, frame, kSendBufferSize, frameLength)) return false;
  const int queued = key ? txThread_.EnqueueTimed(frame, frameLength, *key, wake)
                         : txThread_.Enqueue(frame, frameLength, wake);
  if (queued != frameLength) return false;
  framesSent_.fetch_add(1);
  return true;
}

bool TZelMgr::SendMessage(const TMessageRecord* record, std::optional<uint32_t> timedKey,
                          TZelTxThread::TWake wake) {
  if (record == nullptr || record->Length > kMaxRecordData) return false;
  uint8_t payload[kMaxRecordData + 1];
  payload[0] = record->Type;
  std::memcpy(payload + 1, record->Data, record->Length);
  return Queue(payload, record->Length + 1, timedKey, wake);
}

std::string TZelMgr::GetPortName() {
  std::lock_guard lock(linkMutex_);
  const int entry = current_.load(std::memory_order_acquire);
  TConduit* link = entry != 0 ? links_[entry].get() : nullptr;
  return link != nullptr && link->IsOpen() ? link->GetPortName() : std::string();
}

std::string TZelMgr::GetPortInfo() {
  std::lock_guard lock(linkMutex_);
  const int entry = current_.load(std::memory_order_acquire);
  TConduit* link = entry != 0 ? links_[entry].get() : nullptr;
  return link != nullptr && link->IsOpen() ? link->GetPortInfo() : std::string();
}

}  // namespace tola
