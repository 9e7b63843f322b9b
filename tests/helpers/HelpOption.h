// --help, --version and unknown options for the helper programs that tests and benchmarks start,
// answered as the installed programs answer them.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tola::test {

/**
 * Answers the options every program takes: --help prints `usage` ("usage: NAME ..."), --version
 * prints "NAME VERSION", and an argument that starts with '-' and is neither of those nor one of
 * `known` is named on stderr.
 *   AnsweredCommandLine(2, {"tola-host", "--bogus"}, ...) -> 2, stderr
 *   "tola-host: unknown option --bogus (try --help)"
 * @param[in] known the program's own options (their values, if any, never start with '-')
 * @returns the exit status when the command line was answered here (0 for help and version, 2
 * for an unknown option), nothing when the program runs on.
 */
inline std::optional<int> AnsweredCommandLine(int argc, char** argv, const char* name,
                                              const char* usage, const char* version,
                                              std::initializer_list<std::string_view> known = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", name, version);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with('-')) continue;
    bool own = false;
    for (std::string_view option : known) own = own || arg == option;
    if (!own) {
      std::fprintf(stderr, "%s: unknown option %s (try --help)\n", name, argv[i]);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace tola::test
