// The debugger output: which values of TOLA_DEBUG switch it on, and a program that keeps running
// when the reader of its diagnostics has gone.
#include "platform/DebugOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/helpers/TempDirectory.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

// "0" and an empty value say "off" as plainly as an unset variable does.
TEST(DebugOutputTest, OnlyAValueOtherThanNothingOrZeroSwitchesItOn) {
  test::TempDirectory folder;
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},   {"0", false},
               {"1", true},           {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "TOLA_DEBUG=\"" + *c.value + "\"" : "TOLA_DEBUG unset");
    const std::string log = folder.File("stderr.txt");
    // A child of its own: the environment and stderr of the test program stay as they are.
    test::ChildProcess child([&] {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 1;
      if (c.value) {
        setenv("TOLA_DEBUG", c.value->c_str(), 1);
      } else {
        unsetenv("TOLA_DEBUG");
      }
      if (DebugOutputOn() != c.on) return 2;
      DebugOutput("a line");
      return 0;
    });
    ASSERT_EQ(child.Wait(), 0);
    std::ifstream file(log);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.on ? "a line\n" : "");
  }
}

// stderr on a pipe whose reader has gone: the line is lost, the process goes on.
TEST(DebugOutputTest, ProgramOutlivesTheReaderOfItsDiagnostics) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept running" : "default SIGPIPE");
    test::ChildProcess child([kept] {
      signal(SIGPIPE, SIG_DFL);
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) return 1;
      close(ends[0]);
      if (kept) KeepRunningWhenOutputCloses();
      setenv("TOLA_DEBUG", "1", 1);
      DebugOutput("nobody reads this");
      return 0;
    });
    EXPECT_EQ(child.Wait(), kept ? 0 : 128 + SIGPIPE);
  }
}

}  // namespace
}  // namespace tola
