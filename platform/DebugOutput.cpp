#include "platform/DebugOutput.h"

#include <cstdio>
#include <cstdlib>

namespace tola {

void DebugOutput(std::string_view line) {
  if (std::getenv("TOLA_DEBUG") == nullptr) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace tola
