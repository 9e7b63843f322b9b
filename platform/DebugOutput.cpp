/*
 * Writes debug lines to stderr while TOLA_DEBUG asks for them, and ignores SIGPIPE on request.
 */
#include "platform/DebugOutput.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tola {

bool DebugOutputOn() {
  const char* value = std::getenv("TOLA_DEBUG");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

void DebugOutput(std::string_view line) {
  if (!DebugOutputOn()) return;
  // %.*s prints exactly line.size() bytes, since a string_view need not end in a null.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void KeepRunningWhenOutputCloses() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tola
