/*
 * Decides whether and how to start the server program: it checks whether one runs, picks a program
 * from TOLA_SERVER or from a search of directories near the library and the executable, starts it
 * detached and polls until it publishes itself. TServerStarter runs these tries one at a time
 * under a mutex, starts nothing once the server was ended on purpose after the load, and holds off
 * for kServerRetryMs after a try that started no program. Every system action goes through
 * TServerStartHooks, and SystemServerStartHooks supplies the real ones.
 */
#include "client/ServerStart.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/LibraryPath.h"
#include "platform/ProcessStart.h"
#include "platform/Tick.h"
#include "wire/Zelipc.h"

namespace tola {

namespace {

// Starts the program the rule names. @returns its path, or nothing when none was started.
std::optional<std::string> StartProgram(const TServerStartHooks& hooks) {
  // Only the exact value "1" turns starting off; any other value, or none, lets it go on.
  if (hooks.Environment("TOLA_NO_AUTOSTART") == "1") {
    DebugOutput("No server runs, and TOLA_NO_AUTOSTART=1: none is started");
    return std::nullopt;
  }
  std::optional<std::string> program = hooks.Environment("TOLA_SERVER");
  // An unset or empty TOLA_SERVER falls back to the directory search.
  if (!program || program->empty()) program = hooks.FindServer();
  if (!program || !hooks.Start(*program)) return std::nullopt;
  return program;
}

// Waits for a started program to publish itself. @returns whether it did.
bool WaitForServer(const TServerStartHooks& hooks, const std::string& program) {
  // Sleeps before each look, so the wait lasts at most kServerStartLooks times kServerStartLookMs
  // and sees even a quick server only after one sleep.
  for (int look = 0; look < kServerStartLooks; ++look) {
    hooks.Sleep(kServerStartLookMs);
    if (hooks.ServerRunning()) return true;
  }
  DebugOutput("Started " + program + ", but it published no server within " +
              std::to_string(kServerStartLooks * kServerStartLookMs) + " ms");
  return false;
}

}  // namespace

bool StartServer(const TServerStartHooks& hooks) {
  if (hooks.ServerRunning()) return true;
  const std::optional<std::string> program = StartProgram(hooks);
  return program && WaitForServer(hooks, *program);
}

TServerStarter::TServerStarter(TServerStartHooks hooks) : hooks_(std::move(hooks)) {
  // The stop found at construction is the one that came before this load, so it never blocks a
  // start.
  if (hooks_.StoppedServer) stoppedAtLoad_ = hooks_.StoppedServer();
}

bool TServerStarter::StoppedSinceLoad() {
  const uint32_t stopped = hooks_.StoppedServer ? hooks_.StoppedServer() : 0;
  // Zero means no stop on purpose; a new pid is logged once, then each later call answers true
  // silently.
  if (stopped == 0 || stopped == stoppedAtLoad_) return false;
  if (stopped != stoppedTold_) {
    stoppedTold_ = stopped;
    DebugOutput("The server (pid " + std::to_string(stopped) +
                ") was ended on purpose: none is started until a process loads the library anew");
  }
  return true;
}

std::optional<TServerStarter::TTry> TServerStarter::RecentTry() const {
  // A try counts only for kServerRetryMs after it was made.
  if (!lastTry_ || TicksBetween(lastTry_->tick, hooks_.Tick()) >= kServerRetryMs) {
    return std::nullopt;
  }
  return lastTry_;
}

bool TServerStarter::StartAndWait() {
  std::lock_guard lock(mutex_);
  if (hooks_.ServerRunning()) {
    lastTry_.reset();
    return true;
  }
  if (StoppedSinceLoad()) return false;
  // A recent try that could start no program blocks new ones until it ages out; a try whose
  // program started but never published itself is made again.
  if (const auto recent = RecentTry(); recent && !recent->started) return false;
  const std::optional<std::string> program = StartProgram(hooks_);
  lastTry_ = TTry{hooks_.Tick(), program.has_value()};
  if (!program || !WaitForServer(hooks_, *program)) return false;
  lastTry_.reset();  // it arrived: when it ends, the next look may start another at once
  return true;
}

void TServerStarter::StartWithoutWaiting() {
  // When another thread holds the lock this returns at once, and any recent try, started or not,
  // also stops it.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || hooks_.ServerRunning() || RecentTry() || StoppedSinceLoad()) return;
  const bool started = StartProgram(hooks_).has_value();
  lastTry_ = TTry{hooks_.Tick(), started};
}

void TServerStarter::ServerSeen() {
  // A run of the rule in progress records its own outcome.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) lastTry_.reset();
}

std::vector<std::string> ServerSearchDirectories(const std::optional<std::string>& library,
                                                 const std::optional<std::string>& executable) {
  std::vector<std::string> directories;
  const auto add = [&directories](const std::filesystem::path& directory) {
    const std::string text = directory.lexically_normal().string();
    // Paths are compared after lexical normalisation, so the same directory reached two ways is
    // searched once, in first-found order.
    if (std::find(directories.begin(), directories.end(), text) == directories.end()) {
      directories.push_back(text);
    }
  };
  if (library) {
    const std::filesystem::path lib(*library);
    add(lib);
    // An installed tree keeps the library in lib/ and the server in bin/; a multiarch library
    // directory (lib/x86_64-linux-gnu) is one level deeper.
    add(lib / ".." / "bin");
    // For a library in /usr/lib/x86_64-linux-gnu the list gets that directory, /usr/lib/bin and,
    // as the parent is "lib", /usr/bin.
    const std::string parent = lib.parent_path().filename().string();
    if (parent == "lib" || parent == "lib64") add(lib / ".." / ".." / "bin");
  }
  if (executable) add(*executable);
  return directories;
}

TServerStartHooks SystemServerStartHooks(const void* libraryAddress) {
  TServerStartHooks hooks;
  hooks.ServerRunning = [] {
    try {
      uint32_t server = 0;
      // An exception while looking counts as no server running.
      return tola::ServerRunning(server);
    } catch (...) {
      return false;
    }
  };
  hooks.Environment = [](const char* name) { return EnvironmentValue(name); };
  hooks.FindServer = [libraryAddress]() -> std::optional<std::string> {
    const std::vector<std::string> directories =
        ServerSearchDirectories(LoadedObjectDirectory(libraryAddress), ExecutableDirectory());
    std::optional<std::string> found = FindProgram(kServerProgramName, directories);
    if (!found) {
      std::string looked;
      for (const std::string& directory : directories) looked += directory + ", ";
      DebugOutput(std::string("No ") + kServerProgramName + " to start: looked in " + looked +
                  "then on PATH; TOLA_SERVER names the program to start");
    }
    return found;
  };
  hooks.Start = [](const std::string& path) { return StartDetachedProcess(path); };
  hooks.Sleep = [](uint32_t ms) { SleepMs(ms); };
  hooks.Tick = [] { return GetTickCount(); };
  hooks.StoppedServer = [] {
    try {
      return ServerStoppedOnPurpose();
    } catch (...) {
      return uint32_t{0};
    }
  };
  return hooks;
}

}  // namespace tola
