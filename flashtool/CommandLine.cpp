/*
 * Keeps the arguments left after the toolkit's options, in order, and stops at the first dash
 * option other than -d or -D, recording it as unknown.
 */
#include "flashtool/CommandLine.h"

#include <cstring>

namespace tola::flash {

TCommandLine ReadCommandLine(int argc, const char* const* argv) {
  TCommandLine line;
  for (int i = 1; i < argc; ++i) {
    const bool trace = std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "-D") == 0;
    if (argv[i][0] == '-' && !trace) {
      line.unknownOption = QString::fromLocal8Bit(argv[i]);
      break;
    }
    line.arguments << QString::fromLocal8Bit(argv[i]);
  }
  return line;
}

}  // namespace tola::flash
