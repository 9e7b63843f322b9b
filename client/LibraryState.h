/**
 * @brief Everything the client library keeps for its process: the live connections by handle and
 * the running transport threads.
 *
 * A handle is a connection id that is never reused in the process's life, across unloads and loads
 * of the library too, so a stale handle can never reach another connection. The process is counted
 * in the shared area from the load (or, when no area existed then, from the first connect or status
 * read that finds one) to the unload, and holds that area meanwhile, so its count survives a
 * server's end and reaches the next server. A connect, and a status read, a put or an empty read
 * that finds no server, start one as the load does. The exports resolve a handle under the list's
 * lock and then work on the connection outside it; a Disconnect meanwhile waits for operations in
 * progress to finish, and from its start every call on the handle answers rcBadHandle. A Disconnect
 * never waits for a receive thread that runs the application's lost-address callback (which may be
 * waiting for it in turn): a thread of its own closes that connection once the callback has
 * returned. The unload closes every connection with one wait for all of them, and waits for the
 * Disconnects under way and those closing threads as well.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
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
   * Closes and forgets a connection (TTolaClient::Close); one whose receive thread runs the
   * lost-address callback is closed by a thread of its own once the callback returns.
   * @returns rcSuccess when everything the connection accepted reached the server and its slot is
   * free (or, for a close left to its own thread, when that close has begun); rcSendFailed when the
   * close could not finish (the rest was dropped, or the slot was given up for the server to free),
   * the connection closed all the same; rcBadHandle when `handle` is not live, or when called from
   * that connection's own lost-address callback (the connection then stays open).
   */
  uint32_t Disconnect(uintptr_t handle);
  /// Closes every connection, all at once, and waits for the Disconnects under way (library
  /// unload).
  void DisconnectAll();

  size_t ConnectionCount();
  TTransportList& Transports() { return transports_; }

 private:
  struct TLateClose;

  void NoServerSeen();
  /// A handle never given before in this process. Under lock_.
  uintptr_t NewHandleLocked();
  /// Closes `client` on a thread of its own.
  void CloseLater(std::shared_ptr<TTolaClient> client);
  /// A Disconnect's close has ended; `done` is that closing thread's mark, when it has one.
  void CloseEnded(bool* done = nullptr);

  TSystemTickSource ticks_;
  std::optional<TServerStarter> starter_;
  TProcessCounting counting_;
  TTransportList transports_;
  std::mutex lock_;
  std::map<uintptr_t, std::shared_ptr<TTolaClient>> connections_;
  uintptr_t lastHandle_ = 0;
  int closesUnderWay_ = 0;  // Disconnects whose connection has left the list but not closed yet
  std::condition_variable closed_;
  std::list<std::unique_ptr<TLateClose>> lateCloses_;
};

}  // namespace tola
