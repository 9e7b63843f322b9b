#include "client/ServerStart.h"

#include <vector>

#include "platform/LibraryPath.h"
#include "platform/ProcessStart.h"
#include "platform/Tick.h"
#include "server/Zelipc.h"

namespace tola {

bool StartServer(const TServerStartHooks& hooks) {
  if (hooks.ServerRunning()) return true;
  if (hooks.Environment("TOLA_NO_AUTOSTART") == "1") return false;
  std::optional<std::string> program = hooks.Environment("TOLA_SERVER");
  if (!program || program->empty()) program = hooks.FindServer();
  if (!program || !hooks.Start(*program)) return false;
  for (int look = 0; look < kServerStartLooks; ++look) {
    hooks.Sleep(kServerStartLookMs);
    if (hooks.ServerRunning()) return true;
  }
  return false;
}

TServerStartHooks SystemServerStartHooks(const void* libraryAddress) {
  TServerStartHooks hooks;
  hooks.ServerRunning = [] {
    try {
      uint32_t server = 0;
      return tola::ServerRunning(server);
    } catch (...) {
      return false;
    }
  };
  hooks.Environment = [](const char* name) { return EnvironmentValue(name); };
  hooks.FindServer = [libraryAddress]() -> std::optional<std::string> {
    std::vector<std::string> directories;
    if (auto library = LoadedObjectDirectory(libraryAddress)) directories.push_back(*library);
    if (auto executable = ExecutableDirectory()) directories.push_back(*executable);
    return FindProgram(kServerProgramName, directories);
  };
  hooks.Start = [](const std::string& path) { return StartDetachedProcess(path); };
  hooks.Sleep = [](uint32_t ms) { SleepMs(ms); };
  return hooks;
}

}  // namespace tola
