/*
 * Implements the client-id table: every method takes the one mutex, Insert hands out the lowest
 * free entry, and Remove and TakeAll empty entries so their ids can be reused.
 */
#include "rp1210/ClientTable.h"

namespace tola {

std::shared_ptr<ClientContext> ClientTable::ContextOf(int id) const {
  if (id < 0 || id >= kClients) return nullptr;
  std::lock_guard lock(lock_);
  return entries_[id];
}

int ClientTable::Insert(std::shared_ptr<ClientContext> context) {
  std::lock_guard lock(lock_);
  for (int id = 0; id < kClients; ++id) {
    if (entries_[id]) continue;
    entries_[id] = std::move(context);
    return id;
  }
  return -1;
}

bool ClientTable::Remove(int id, const ClientContext* context) {
  if (id < 0 || id >= kClients) return false;
  std::lock_guard lock(lock_);
  // Comparing the pointer keeps a late disconnect from freeing an id that a newer Insert already
  // reused.
  if (entries_[id].get() != context || context == nullptr) return false;
  entries_[id].reset();
  return true;
}

std::vector<std::shared_ptr<ClientContext>> ClientTable::TakeAll() {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<ClientContext>> all;
  for (auto& entry : entries_) {
    if (entry) all.push_back(std::move(entry));
    entry.reset();
  }
  return all;
}

}  // namespace tola
