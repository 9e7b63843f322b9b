// The main-thread dispatch of a process with no event loop: tasks run at once on the poster, and
// one debugger line says so, once.
#include "platform/MainThreadDispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/helpers/TempDirectory.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

TEST(MainThreadDispatcherTest, WithoutAnEventLoopTasksRunAtOnceAndOneLineSaysSo) {
  test::TempDirectory folder;
  const std::string log = folder.File("stderr.txt");
  // A child of its own, so the line is the first of its process whatever ran before.
  test::ChildProcess child([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 1;
    setenv("TOLA_DEBUG", "1", 1);
    int ran = 0;
    for (int i = 0; i < 3; ++i) MainThreadDispatcher().Post([&ran] { ++ran; });
    return ran == 3 ? 0 : 2;
  });
  ASSERT_EQ(child.Wait(), 0);
  std::ifstream file(log);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("no application event loop"), std::string::npos) << text;
}

}  // namespace
}  // namespace tola
