#include "client/LibraryState.h"

#include <vector>

namespace tola {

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
    const uintptr_t handle = nextHandle_++;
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
  // Closed outside the lock: other connections stay usable while this one drains.
  const bool finished = client->Close();
  std::lock_guard lock(lock_);
  --closesUnderWay_;
  // Under the lock: an unload that waits for it may free the state as soon as it is released.
  closed_.notify_all();
  return finished ? rcSuccess : rcSendFailed;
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
  std::unique_lock lock(lock_);
  closed_.wait(lock, [this] { return closesUnderWay_ == 0; });
}

size_t TLibraryState::ConnectionCount() {
  std::lock_guard lock(lock_);
  return connections_.size();
}

}  // namespace tola
