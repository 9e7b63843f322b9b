#include "client/LibraryState.h"

#include <algorithm>
#include <vector>

#include "platform/Thread.h"

namespace tola {

// Closes one connection whose receive thread was inside the lost-address callback.
struct TLibraryState::TLateClose {
  TLateClose(TLibraryState& state, std::shared_ptr<TTolaClient> closing)
      : client(std::move(closing)), thread("tola-client-cl", [this, &state](Thread&) {
          client->Close();  // waits for the callback to return
          client.reset();
          state.CloseEnded(&done);
        }) {}

  std::shared_ptr<TTolaClient> client;
  bool done = false;  // under the state's lock
  Thread thread;
};

TLibraryState::TLibraryState(TServerStartHooks hooks) {
  if (hooks.ServerRunning) starter_.emplace(std::move(hooks));
}

TLibraryState::~TLibraryState() {
  transports_.StopAll();
  // Connections close while the process is still counted, so the server is there to read their
  // last requests.
  DisconnectAll();
  counting_.Uncount();
}

void TLibraryState::Load() {
  if (starter_) starter_->StartAndWait();
  counting_.Count();
}

void TLibraryState::NoServerSeen() {
  if (starter_) starter_->StartWithoutWaiting();
  counting_.Count();
}

uintptr_t TLibraryState::Connect() {
  try {
    if (starter_) starter_->StartAndWait();
    auto client = std::make_shared<TTolaClient>(transports_, ticks_);
    client->OnNoServer = [this] { NoServerSeen(); };
    client->OnServerSeen = [this] {
      if (starter_) starter_->ServerSeen();
    };
    if (!client->Open()) return 0;
    // The area exists now: a process that found none at its load is counted from here.
    counting_.Count();
    std::lock_guard lock(lock_);
    const uintptr_t handle = NewHandleLocked();
    connections_.emplace(handle, std::move(client));
    return handle;
  } catch (const std::exception&) {
    return 0;
  }
}

std::shared_ptr<TTolaClient> TLibraryState::Find(uintptr_t handle) {
  std::lock_guard lock(lock_);
  auto found = connections_.find(handle);
  return found == connections_.end() ? nullptr : found->second;
}

// Nothing of the library outlives its unload, yet a handle kept from an earlier load must not name
// a connection of a later one: a handle is the monotonic clock's nanoseconds when it is made (one
// past the last one, should two come within a nanosecond). A connect takes microseconds, so the
// handles of one load stay below the clock, and every handle of a later load lies above them.
uintptr_t TLibraryState::NewHandleLocked() {
  static_assert(sizeof(uintptr_t) >= sizeof(int64_t), "a handle holds the clock's nanoseconds");
  lastHandle_ = std::max(static_cast<uintptr_t>(MonotonicNs()), lastHandle_ + 1);
  return lastHandle_;
}

uint32_t TLibraryState::Disconnect(uintptr_t handle) {
  std::shared_ptr<TTolaClient> client = Find(handle);
  // Refused from the connection's own lost-address callback: its receive thread would have to
  // wait for its own end.
  if (!client || client->InOwnCallback()) return rcBadHandle;
  {
    std::lock_guard lock(lock_);
    auto found = connections_.find(handle);
    if (found == connections_.end())
      return rcBadHandle;  // another thread disconnected it meanwhile
    connections_.erase(found);
    ++closesUnderWay_;
  }
  // A call that found the connection before has it still: it answers rcBadHandle from now on.
  client->BeginClose();
  // Its callback may be waiting for this very call (two callbacks that disconnect each other's
  // connection): the close waits for it on a thread of its own. The caller's callback, if it runs
  // one, is marked before it called, so of two such callbacks at least one sees the other's.
  if (client->CallbackRunning()) {
    CloseLater(std::move(client));
    return rcSuccess;
  }
  // Closed outside the lock: other connections stay usable while this one drains.
  const bool finished = client->Close();
  CloseEnded();
  return finished ? rcSuccess : rcSendFailed;
}

void TLibraryState::CloseLater(std::shared_ptr<TTolaClient> client) {
  auto late = std::make_unique<TLateClose>(*this, std::move(client));
  std::list<std::unique_ptr<TLateClose>> ended;
  std::lock_guard lock(lock_);
  // Those that have ended are joined on the way out, after the lock.
  for (auto it = lateCloses_.begin(); it != lateCloses_.end();) {
    auto next = std::next(it);
    if ((*it)->done) ended.splice(ended.end(), lateCloses_, it);
    it = next;
  }
  late->thread.Start();
  lateCloses_.push_back(std::move(late));
}

void TLibraryState::CloseEnded(bool* done) {
  std::lock_guard lock(lock_);
  --closesUnderWay_;
  if (done != nullptr) *done = true;
  // Under the lock: an unload that waits for it may free the state as soon as it is released.
  closed_.notify_all();
}

void TLibraryState::DisconnectAll() {
  std::vector<std::shared_ptr<TTolaClient>> closing;
  {
    std::lock_guard lock(lock_);
    for (auto& [handle, client] : connections_) closing.push_back(std::move(client));
    connections_.clear();
  }
  std::vector<TTolaClient*> clients;
  for (const auto& client : closing) clients.push_back(client.get());
  TTolaClient::CloseAll(clients);
  // A connection that another thread is closing waits for the server meanwhile: the process must
  // not end under it (its requests would be dropped with its slot).
  std::list<std::unique_ptr<TLateClose>> ended;
  {
    std::unique_lock lock(lock_);
    closed_.wait(lock, [this] { return closesUnderWay_ == 0; });
    ended.swap(lateCloses_);
  }
}

size_t TLibraryState::ConnectionCount() {
  std::lock_guard lock(lock_);
  return connections_.size();
}

}  // namespace tola
