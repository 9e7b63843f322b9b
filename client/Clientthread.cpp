#include "client/Clientthread.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/ApiMessage.h"
#include "platform/DebugOutput.h"
#include "platform/HopTrace.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

// The shortest record of each type that can be handled; shorter ones are dropped unread.
int MinimumLength(uint8_t type) {
  switch (type) {
    case mtCan:
    case mtJ1939:
      return 5;
    case mtJ1939Network:
      return 13;
    case mtJ1708:
      return 3;
    default:
      return 0;
  }
}

// The records a reader's own thread may take from the ring: they only become messages.
bool IsPlainFrame(uint8_t type) {
  return type == mtCan || type == mtJ1939 || type == mtJ1708;
}

// Set on a thread while it drains, so a notification run from the drain that reads messages does
// not try to drain again under its own lock.
thread_local bool tDraining = false;

}  // namespace

TClientThread::TClientThread(TZelQueue& channel, const TTickSource& ticks, size_t queueCapacity)
    : channel_(channel),
      slot_(channel.GetSlot(channel.SlotIndex())),
      ticks_(ticks),
      replyBuffer_(std::make_unique<TMessageRecord>()),
      messageBuffer_(std::make_unique<uint8_t[]>(kMaxApiMessage)),
      lastTimeoutCheck_(ticks.Now()),
      queue_(queueCapacity),
      receiver_(
          slot_->Claim, [this](const TNetworkFrame& frame) { return SendNetwork(frame); },
          [this](const uint8_t* message, int length) { PushMessage(message, length); }, ticks),
      claimer_(
          slot_->Claim, [this](const TNetworkFrame& frame) { return SendNetwork(frame); },
          [this](int lostOn, uint8_t address) { EndTransfersOn(lostOn, address); }),
      thread_("tola-client-rx", [this](Thread& self) { Execute(self); }) {}

TClientThread::~TClientThread() {
  Stop();
}

void TClientThread::Start() {
  thread_.Start();
}

void TClientThread::Stop() {
  thread_.Terminate();
  // Ends the wait now, not at its time-out. Only this thread waits on the slot's event.
  channel_.SignalClient(channel_.SlotIndex());
  thread_.WaitFor();
}

void TClientThread::Execute(Thread& self) {
  lastTimeoutCheck_ = ticks_.Now();
  for (;;) {
    // The ticket is taken before the ring is read, so a signal during the drain is not lost; and
    // before the end is looked at, so Stop's signal, which follows its request to end, either
    // comes after the ticket (the wait ends) or before the look (the loop ends).
    const uint32_t ticket = channel_.DataTicket();
    if (self.Terminated()) return;
    Step();
    if (channel_.WaitForData(ticket, NextWait())) MarkHop(THop::hpReaderWake);
  }
}

uint32_t TClientThread::NextWait() const {
  if (receiver_.SessionCount() == 0) return kRingLookMs;  // no time-out to check
  const uint32_t elapsed = TicksBetween(lastTimeoutCheck_, ticks_.Now());
  return elapsed >= kTimeoutCheckMs ? 0 : kTimeoutCheckMs - elapsed;
}

int TClientThread::Step() {
  int handled = 0;
  {
    std::lock_guard lock(drainLock_);
    handled = DrainReplies();
  }
  const uint32_t now = ticks_.Now();
  if (TicksBetween(lastTimeoutCheck_, now) >= kTimeoutCheckMs) {
    receiver_.CheckTimeouts();
    lastTimeoutCheck_ = now;
  }
  claimer_.TellLosses();
  return handled;
}

void TClientThread::ServeHere(uint32_t ms) {
  // Taken before the turn, so a record that arrives during it ends the sleep.
  const uint32_t ticket = channel_.DataTicket();
  if (Step() > 0) return;
  channel_.WaitForData(ticket, std::min(ms, NextWait()));
}

void TClientThread::DrainFramesHere() {
  if (tDraining || !TZelQueue::LooksNonEmpty(slot_->ReplyRing)) return;
  std::unique_lock lock(drainLock_, std::try_to_lock);
  if (!lock) return;  // the receive thread is at it
  MarkHop(THop::hpReaderWake);
  DrainReplies(IsPlainFrame);
}

// The caller holds drainLock_.
int TClientThread::DrainReplies(bool (*takes)(uint8_t type)) {
  tDraining = true;
  struct Unmark {
    ~Unmark() { tDraining = false; }
  } unmark;
  // Until the ring stays empty: records that arrive during a batch are taken by the next.
  int total = 0;
  for (;;) {
    int bytes = 0;
    const int handled = channel_.Drain(
        &slot_->ReplyRing, *replyBuffer_,
        [this, &bytes](const TMessageRecord& record) {
          bytes += kRecordHeaderSize + record.Length;
          try {
            Dispatch(record);
          } catch (const std::exception& error) {
            // Removed all the same: a record that cannot be handled must not block the ring for
            // ever.
            DebugOutput(std::string("Reply dropped: ") + error.what());
          }
        },
        takes);
    // The server holds records aside while a ring is full. Once it was, one of the two batches
    // that emptied it held at least half a ring: the server then hears that there is room.
    if (bytes >= kBacklogHintBytes) channel_.SignalServer();
    if (handled == 0) return total;
    total += handled;
  }
}

void TClientThread::Dispatch(const TMessageRecord& record) {
  if (record.Length > kMaxRecordData || record.Length < MinimumLength(record.Type)) return;
  if (record.Type == mtAck && record.Length >= 2) {
    {
      std::lock_guard lock(ackLock_);
      if (ackPending_ && ackType_ == record.Data[0]) {
        ackStatus_ = record.Data[1];
        ackPending_ = false;
      }
    }
    ackArrived_.notify_all();
  }
  if (record.Type == mtJ1939Network) {
    HandleNetwork(record);
    return;
  }
  const int length = ReplyToApiMessage(record, messageBuffer_.get());
  if (length > 0) {
    PushMessage(messageBuffer_.get(), length);
    MarkHop(THop::hpQueued);
  }
}

void TClientThread::HandleNetwork(const TMessageRecord& record) {
  TNetworkFrame frame;
  std::memcpy(frame.data(), record.Data, frame.size());
  switch (frame[3]) {
    case kPfTransportData:
      receiver_.OnDataTransfer(frame);
      break;
    case kPfTransportControl:
      if (frame[5] == kTpCts || frame[5] == kTpEndOfMsgAck || frame[5] == kTpAbort) {
        handshakes_.Update(frame);
      }
      receiver_.OnConnectionManagement(frame);
      break;
    case kPfAddressClaimed: {
      // The application sees every claim on the bus as an ordinary J1939 message.
      const int length = J1939FrameToApiMessage(record.Data, record.Length, messageBuffer_.get());
      PushMessage(messageBuffer_.get(), length);
      claimer_.OnAddressClaimed(frame);
      break;
    }
    default:
      break;
  }
}

void TClientThread::EndTransfersOn(int channel, uint8_t address) {
  receiver_.EndSessionsOn(channel, address);
  if (endSending_) endSending_(channel, address);
}

bool TClientThread::SendNetwork(const TNetworkFrame& frame) {
  TMessageRecord record;
  record.Type = mtJ1939Network;
  record.Length = static_cast<uint16_t>(frame.size());
  std::memcpy(record.Data, frame.data(), frame.size());
  const bool queued = channel_.Put(&slot_->RequestRing, &record);
  channel_.SignalServer();
  return queued;
}

void TClientThread::ArmAck(uint8_t type) {
  std::lock_guard lock(ackLock_);
  ackType_ = type;
  ackStatus_ = 0;
  ackPending_ = true;
}

std::optional<uint8_t> TClientThread::WaitAck(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(ackLock_);
  if (claimer_.InCallback()) {
    // Acknowledgements come through this thread, which is in the application's callback.
    while (ackPending_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      lock.unlock();
      ServeHere(static_cast<uint32_t>(left.count()));
      lock.lock();
    }
  } else {
    ackArrived_.wait_until(lock, deadline, [this] { return !ackPending_; });
  }
  if (ackPending_) {
    ackPending_ = false;
    return std::nullopt;
  }
  return ackStatus_;
}

}  // namespace tola
