/**
 * @brief Starting the server when a process loads the client library, connects, or reads the
 * status, and none runs.
 *
 * The program is TOLA_SERVER when set, else TOLAserver found beside the loaded library, then in the
 * bin/ folder of the install tree the library is in, then beside the executable, then on PATH.
 * TOLA_NO_AUTOSTART=1 turns the start off. After a start the server gets up to 50 looks, 100 ms
 * apart, to publish itself; the outcome is never reported to the caller (loading the library always
 * succeeds), only told on the debug output (TOLA_DEBUG), with where the program was looked for.
 * A process that polls while no server can be started tries, and says so, once every
 * kServerRetryMs, not at every poll.
 *
 * A server ended on purpose (a stop signal, the user's Yes to the close question) leaves a mark in
 * the shared header: a process that had loaded the library before then starts no other server for
 * it (its connects, status reads, puts and reads find "no server"), so the user who ended it to
 * free the adapter keeps it free. A process that loads the library anew starts one as before (a
 * mark already there at its load does not hold it back), and the server it starts clears the mark.
 * A server that crashed or was killed leaves no mark, and the rule starts the next one.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tola {

/// What the start rule needs from the system, so tests can run it on fakes.
struct TServerStartHooks {
  std::function<bool()> ServerRunning;
  std::function<std::optional<std::string>(const char* name)> Environment;
  std::function<std::optional<std::string>()> FindServer;
  std::function<bool(const std::string& path)> Start;
  std::function<void(uint32_t ms)> Sleep;
  std::function<uint32_t()> Tick;  ///< the millisecond tick count
  /// The id of the server that last ended on purpose, 0 when it did not (ServerStoppedOnPurpose);
  /// empty: never.
  std::function<uint32_t()> StoppedServer;
};

inline constexpr int kServerStartLooks = 50;
inline constexpr uint32_t kServerStartLookMs = 100;
/// The shortest time between two tries of TServerStarter: the length of the wait for a started
/// server, so one that is on its way is never started twice.
inline constexpr uint32_t kServerRetryMs = kServerStartLooks * kServerStartLookMs;

/**
 * Runs the start rule.
 * @returns true when a server runs afterwards.
 */
bool StartServer(const TServerStartHooks& hooks);

/**
 * The start rule for a process: at load and at connect with its wait, at a status read, a put or
 * an empty read that finds no server without it, so the processes that survive a server recover
 * by themselves, whichever of these they use.
 */
class TServerStarter {
 public:
  /// Made when the process loads the library: a server that ended on purpose before then does not
  /// hold this process back.
  explicit TServerStarter(TServerStartHooks hooks);

  /**
   * The rule with its wait (StartServer); concurrent callers wait for one another. Skipped when a
   * try within kServerRetryMs started nothing: it would find the same and say it again; and when
   * the last server ended on purpose since the load.
   * @returns true when a server runs afterwards.
   */
  bool StartAndWait();
  /**
   * The rule without the wait: tries to start the server unless one runs, a try is in progress, or
   * one was made within kServerRetryMs, whatever its outcome (a started server may still be on its
   * way; a failed try would fail and be told again), unless a server has since been seen running
   * (StartAndWait, ServerSeen); never when the last server ended on purpose since the load.
   * Returns at once.
   */
  void StartWithoutWaiting();
  /**
   * A server was found running: whatever an earlier try started has arrived, so once that server
   * ends the next look may start another at once instead of after the retry time.
   */
  void ServerSeen();

 private:
  struct TTry {
    uint32_t tick;  // when it was made
    bool started;   // whether a program was started
  };
  /// The last try, when it lies within kServerRetryMs.
  std::optional<TTry> RecentTry() const;
  /// True when the last server ended on purpose after the load; says so once per such server.
  /// With mutex_ held.
  bool StoppedSinceLoad();

  TServerStartHooks hooks_;
  uint32_t stoppedAtLoad_ = 0;   // the mark found at the load
  std::mutex mutex_;             // held for one run of the rule
  std::optional<TTry> lastTry_;  // guarded by mutex_
  uint32_t stoppedTold_ = 0;     // guarded by mutex_: the mark last said on the debug output
};

/**
 * Where TOLAserver is looked for before PATH.
 * @param[in] library the loaded library's directory, e.g. "/opt/x/lib" or
 * "/usr/lib/x86_64-linux-gnu"
 * @param[in] executable the running program's directory
 * @returns library, then <library>/../bin ("/opt/x/lib" -> "/opt/x/bin"; for a multiarch
 * "/usr/lib/x86_64-linux-gnu" also "/usr/bin"), then executable; missing ones and repeats left out.
 */
std::vector<std::string> ServerSearchDirectories(const std::optional<std::string>& library,
                                                 const std::optional<std::string>& executable);

/// The hooks of the real system; `libraryAddress` is any address inside the loaded library.
TServerStartHooks SystemServerStartHooks(const void* libraryAddress);

}  // namespace tola
