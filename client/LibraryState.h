/**
 * @brief Everything the client library keeps for its process: the live connections by handle and
 * the running transport threads.
 *
 * A handle is a connection id that is never reused, so a stale handle can never reach another
 * connection. The process is counted in the shared area from the load (or, when no area existed
 * then, from the first connect or status read that finds one) to the unload, and holds that area
 * meanwhile, so its count survives a server's end and reaches the next server. A connect, and a
 * status read, a put or an empty read that finds no server, start one as the load does. The exports
 * resolve a handle under the list's lock and then work on the connection outside it; a Disconnect
 * meanwhile waits for operations in progress to finish. The unload closes every connection with
 * one wait for all of them, and waits for the Disconnects under way on other threads as well.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "client/Clientobj.h"
#include "client/ServerStart.h"
#include "client/Tpthread.h"
#include "platform/Tick.h"

namespace tola {

class TLibraryState {
 public:
  /// @param[in] hooks the server start rule's; empty ones start nothing
  explicit TLibraryState(TServerStartHooks hooks = {});
  /// Stops every transfer, closes every connection, then uncounts the process.
  ~TLibraryState();
  TLibraryState(const TLibraryState&) = delete;
  TLibraryState& operator=(const TLibraryState&) = delete;

  /// The library's load: starts the server when none runs, then counts the process.
  void Load();
  /// Opens a connection, starting the server first when none runs. @returns its handle, or 0 when
  /// none could be opened.
  uintptr_t Connect();
  /// The live connection of `handle`, or null.
  std::shared_ptr<TTolaClient> Find(uintptr_t handle);
  /**
   * Closes and forgets a connection (TTolaClient::Close).
   * @returns rcSuccess when everything the connection accepted reached the server and its slot is
   * free; rcSendFailed when the close could not finish (the rest was dropped, or the slot was
   * given up for the server to free), the connection closed all the same; rcBadHandle when
   * `handle` is not live, or when called from that connection's own lost-address callback (the
   * connection then stays open).
   */
  uint32_t Disconnect(uintptr_t handle);
  /// Closes every connection, all at once, and waits for the Disconnects under way (library
  /// unload).
  void DisconnectAll();

  size_t ConnectionCount();
  TTransportList& Transports() { return transports_; }

 private:
  void NoServerSeen();

  TSystemTickSource ticks_;
  std::optional<TServerStarter> starter_;
  TProcessCounting counting_;
  TTransportList transports_;
  std::mutex lock_;
  std::map<uintptr_t, std::shared_ptr<TTolaClient>> connections_;
  uintptr_t nextHandle_ = 1;
  int closesUnderWay_ = 0;  // Disconnects whose connection has left the list but not closed yet
  std::condition_variable closed_;
};

}  // namespace tola
