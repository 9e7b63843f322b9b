/**
 * @brief Everything the client library keeps for its process: the live connections by handle and
 * the running transport threads.
 *
 * A handle is a connection id that is never reused, so a stale handle can never reach another
 * connection. The exports resolve a handle under the list's lock and then work on the connection
 * outside it; a Disconnect meanwhile waits for operations in progress to finish.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "client/Clientobj.h"
#include "client/Tpthread.h"
#include "platform/Tick.h"

namespace tola {

class TLibraryState {
 public:
  TLibraryState();
  /// Stops every transfer, then closes every connection.
  ~TLibraryState();
  TLibraryState(const TLibraryState&) = delete;
  TLibraryState& operator=(const TLibraryState&) = delete;

  /// Opens a connection. @returns its handle, or 0 when none could be opened.
  uintptr_t Connect();
  /// The live connection of `handle`, or null.
  std::shared_ptr<TTolaClient> Find(uintptr_t handle);
  /// Closes and forgets a connection. @returns false when `handle` is not live, or when called from
  /// that connection's own lost-address callback (the connection then stays open).
  bool Disconnect(uintptr_t handle);
  /// Closes every connection (library unload).
  void DisconnectAll();

  size_t ConnectionCount();
  TTransportList& Transports() { return transports_; }

 private:
  TSystemTickSource ticks_;
  TTransportList transports_;
  std::mutex lock_;
  std::map<uintptr_t, std::shared_ptr<TTolaClient>> connections_;
  uintptr_t nextHandle_ = 1;
};

}  // namespace tola
