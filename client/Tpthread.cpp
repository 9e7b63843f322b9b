#include "client/Tpthread.h"

#include <algorithm>

#include "client/Clientthread.h"

namespace tola {

TTransportThread::TTransportThread(TClientThread& client, const uint8_t* message, int length,
                                   const TTickSource& ticks, TRequestProgress progress)
    : client_(client),
      sender_(
          message, length,
          [this, &client](const TNetworkFrame& frame) {
            // Refused once the address is lost: the loop then ends the transfer.
            return !addressLost_.load() && client.SendNetwork(frame);
          },
          client.Handshakes(), ticks, std::move(progress)),
      destination_(sender_.Destination()),
      thread_("tola-client-tp", [this](Thread&) { Execute(); }) {}

TTransportThread::~TTransportThread() {
  Stop();
}

void TTransportThread::Start() {
  thread_.Start();
}

void TTransportThread::Stop() {
  stop_.store(true);
  client_.Handshakes().Wake();
  thread_.WaitFor();
  // The loop has ended, so the sender is ours again; a transfer still running is aborted, unless
  // its address is lost.
  if (addressLost_.load()) {
    sender_.Drop();
  } else {
    sender_.Cancel();
  }
}

void TTransportThread::AddressLost(int channel, uint8_t address) {
  if (sender_.Channel() != channel || sender_.Source() != address) return;
  addressLost_.store(true);
  client_.Handshakes().Wake();
}

void TTransportThread::Execute() {
  THandshakeList& handshakes = client_.Handshakes();
  while (!stop_.load()) {
    const uint64_t seen = handshakes.Version();
    // Looked at before each step, so an answer recorded after the loss (an EndOfMsgAck) never
    // counts.
    if (addressLost_.load()) {
      sender_.Drop();
      break;
    }
    const TTransportSender::TStep step = sender_.Step();
    waiting_.store(!step.Done && sender_.Waiting());
    if (step.Done) break;
    if (step.WaitMs > 0) handshakes.WaitForChange(seen, step.WaitMs, stop_);
  }
  outcome_.store(sender_.Outcome());
  waiting_.store(false);
  finished_.store(true);
}

TTransportList::~TTransportList() {
  StopAll();
}

bool TTransportList::BusyLocked(uint8_t destination, const TClientThread* owner) const {
  return std::any_of(threads_.begin(), threads_.end(), [&](const auto& thread) {
    return !thread->Finished() && thread->Destination() == destination &&
           (owner == nullptr || thread->Owner() == owner);
  });
}

void TTransportList::ReapLocked() {
  // A finished thread has left its loop, so joining it here is immediate.
  threads_.remove_if([](const auto& thread) { return thread->Finished(); });
}

bool TTransportList::StartIfIdle(std::unique_ptr<TTransportThread>& transport) {
  std::lock_guard lock(lock_);
  ReapLocked();
  if (BusyLocked(transport->Destination())) return false;
  transport->Start();
  threads_.push_back(std::move(transport));
  return true;
}

bool TTransportList::Busy(uint8_t destination, const TClientThread* owner) {
  std::lock_guard lock(lock_);
  return BusyLocked(destination, owner);
}

TTransferHold TTransportList::HoldOf(const TClientThread* owner) {
  std::lock_guard lock(lock_);
  TTransferHold hold = TTransferHold::thNone;
  for (const auto& thread : threads_) {
    if (thread->Owner() != owner || thread->Finished()) continue;
    if (thread->Waiting()) return TTransferHold::thWaiting;
    hold = TTransferHold::thRunning;
  }
  return hold;
}

void TTransportList::StopOwnedBy(const TClientThread* owner) {
  std::list<std::unique_ptr<TTransportThread>> stopping;
  std::unique_lock lock(lock_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if ((*it)->Owner() == owner) stopping.splice(stopping.end(), threads_, it);
    it = next;
  }
  // Joined outside the lock, so other connections can start transfers meanwhile.
  lock.unlock();
  stopping.clear();
  lock.lock();
  // The owner is freed once this returns, and a transfer being stopped still wakes its handshakes.
  stopped_.wait(lock, [&] {
    return std::find(stopping_.begin(), stopping_.end(), owner) == stopping_.end();
  });
}

void TTransportList::EndFrom(const TClientThread* owner, int channel, uint8_t address) {
  std::lock_guard lock(lock_);
  for (const auto& thread : threads_) {
    if (thread->Owner() == owner) thread->AddressLost(channel, address);
  }
}

void TTransportList::StopAll() {
  std::list<std::unique_ptr<TTransportThread>> stopping;
  {
    std::lock_guard lock(lock_);
    for (const auto& thread : threads_) stopping_.push_back(thread->Owner());
    stopping.swap(threads_);
  }
  while (!stopping.empty()) {
    const TClientThread* owner = stopping.front()->Owner();
    stopping.pop_front();
    {
      std::lock_guard lock(lock_);
      stopping_.erase(std::find(stopping_.begin(), stopping_.end(), owner));
    }
    stopped_.notify_all();
  }
}

size_t TTransportList::Running(const TClientThread* owner) {
  std::lock_guard lock(lock_);
  return std::count_if(threads_.begin(), threads_.end(), [owner](const auto& thread) {
    return !thread->Finished() && (owner == nullptr || thread->Owner() == owner);
  });
}

// A connection's transfer moves as the server reads the connection's requests, which its frames
// are among; one that starts or ends is no read, so the set of connections changing counts for
// nothing.
uint32_t TTransportList::ReadProgress() {
  std::lock_guard lock(lock_);
  std::map<const TClientThread*, uint16_t> seen;
  for (const auto& thread : threads_) {
    // A running transfer's connection is open: its close stops the transfer first.
    if (thread->Finished() || seen.contains(thread->Owner())) continue;
    const uint16_t read = thread->Owner()->RequestsRead();
    const auto before = readSeen_.find(thread->Owner());
    if (before != readSeen_.end() && before->second != read) ++readProgress_;
    seen.emplace(thread->Owner(), read);
  }
  readSeen_ = std::move(seen);
  return readProgress_;
}

}  // namespace tola
