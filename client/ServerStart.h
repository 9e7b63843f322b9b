/**
 * @brief Starting the server when a process loads the client library and none runs.
 *
 * The program is TOLA_SERVER when set, else TOLAserver found beside the loaded library, then beside
 * the executable, then on PATH. TOLA_NO_AUTOSTART=1 turns the start off. After a start the server
 * gets up to 50 looks, 100 ms apart, to publish itself; the outcome is never reported (loading the
 * library always succeeds).
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tola {

/// What the start rule needs from the system, so tests can run it on fakes.
struct TServerStartHooks {
  std::function<bool()> ServerRunning;
  std::function<std::optional<std::string>(const char* name)> Environment;
  std::function<std::optional<std::string>()> FindServer;
  std::function<bool(const std::string& path)> Start;
  std::function<void(uint32_t ms)> Sleep;
};

inline constexpr int kServerStartLooks = 50;
inline constexpr uint32_t kServerStartLookMs = 100;

/**
 * Runs the start rule.
 * @returns true when a server runs afterwards.
 */
bool StartServer(const TServerStartHooks& hooks);

/// The hooks of the real system; `libraryAddress` is any address inside the loaded library.
TServerStartHooks SystemServerStartHooks(const void* libraryAddress);

}  // namespace tola
