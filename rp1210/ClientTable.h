/**
 * @brief The 128 client ids and the contexts they stand for, under one lock.
 *
 * Lookups hand out shared references, so a context taken out of the table by a disconnect lives on
 * until the last export still working with it has returned.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rp1210/ClientContext.h"

namespace tola {

class ClientTable {
 public:
  static constexpr int kClients = 128;

  /// The context of `id`; null for ids outside 0..127 and free entries.
  std::shared_ptr<ClientContext> ContextOf(int id) const;
  /// Stores the context in the first free entry; returns its id, or -1 when all are in use.
  int Insert(std::shared_ptr<ClientContext> context);
  /// Frees the entry of `id` if it still holds `context`; true when it did.
  bool Remove(int id, const ClientContext* context);
  /// Frees every entry and returns what they held.
  std::vector<std::shared_ptr<ClientContext>> TakeAll();

 private:
  mutable std::mutex lock_;
  std::array<std::shared_ptr<ClientContext>, kClients> entries_;
};

}  // namespace tola
