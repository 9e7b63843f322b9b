#include "flashtool/CommandLine.h"

#include <cstring>

namespace tola::flash {

TCommandLine ReadCommandLine(int argc, const char* const* argv) {
  TCommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      line.unknownOption = QString::fromLocal8Bit(argv[i]);
      break;
    }
    line.arguments << QString::fromLocal8Bit(argv[i]);
  }
  return line;
}

}  // namespace tola::flash
