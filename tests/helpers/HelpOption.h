// --help for the helper programs that tests and benchmarks start.
#pragma once

#include <cstdio>
#include <cstring>

namespace tola::test {

/// Prints `usage` and returns true when the command line asks for help.
inline bool PrintedHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace tola::test
