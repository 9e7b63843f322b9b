// The simulated adapter on a pseudo-terminal, in-process and as the adapter-sim program.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/MessageTable.h"
#include "sim/PtyAdapter.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/sim/SimTestSupport.h"

extern char** environ;

namespace tola::sim {
namespace {

namespace fs = std::filesystem;
using test::PortHost;
using namespace std::chrono_literals;

const SimMessage kVersionReply{mtVersion, {1, 0, 2, 5, 0, 0}};

// Bytes that a terminal left in cooked mode would eat, translate or act on: CR, LF, XON, XOFF,
// interrupt, end of file, erase; and the frame escape.
const SimMessage kControlBytes{
    mtJ1939, {1, 0x80, 0x00, 0xEF, 0x18, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0x7E}};
const SimMessage kControlBytesBack{
    mtJ1939, {1, 0xF9, 0x00, 0xEF, 0x18, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0x7E}};

TEST(PtyAdapter, AnswersAcrossHostReopensWithBytesUntouched) {
  PtyAdapter pty;
  pty.Adapter().SetLoopback(true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PortHost host(pty.SlavePath());
    ASSERT_TRUE(host.IsOpen());
    ASSERT_TRUE(host.Send(mtGetVersion));
    EXPECT_EQ(host.Next(), kVersionReply);  // the first thing read: the request is not echoed
    ASSERT_TRUE(host.Send(kControlBytes.type, kControlBytes.data));
    EXPECT_EQ(host.Next(), kControlBytesBack);
    EXPECT_EQ(host.Errors(), 0);
  }
  EXPECT_EQ(pty.Adapter().Counters().packetsReceived, 6u);
  EXPECT_EQ(pty.Adapter().Counters().checksumErrors, 0);
}

TEST(PtyAdapter, HeldToItsLineRateMovesBytesNoFasterThanTheLine) {
  // 19200 bit/s: 1920 bytes a second each way. Each frame here is at least 15 bytes on the line.
  PtyAdapter pty(nullptr, 19200);
  pty.Adapter().SetLoopback(true);
  pty.HoldToLineRate(true);
  PortHost host(pty.SlavePath());
  ASSERT_TRUE(host.IsOpen());
  constexpr int kFrames = 64;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(host.Send(kControlBytes.type, kControlBytes.data));
  // Each frame takes about 10 ms on the line; the bound only ends a test whose line has stalled.
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(host.Next(10s), kControlBytesBack) << i;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A lower bound only: the line may be slower on a loaded machine, never faster.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kFrames * 15 * 1000 / 1920 * 9 / 10));
  EXPECT_EQ(host.Errors(), 0);
}

fs::path SimProgram() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "adapter-sim";
}

// adapter-sim as a child process with its standard output on a pipe; killed if still running at
// the end of the test.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    readEnd_ = out[0];
    const std::string program = SimProgram();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) close(readEnd_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  /// The first line of standard output without its newline; nullopt at end of output or time-out.
  std::optional<std::string> FirstLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{readEnd_, POLLIN, 0};
      if (poll(&readable, 1, 10) <= 0) continue;
      char c = 0;
      if (read(readEnd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  void Signal(int signal) const { kill(pid_, signal); }

  /// The wait status once the process has ended; nullopt when it did not end in time.
  std::optional<int> WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  int readEnd_ = -1;
};

bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(AdapterSimProgram, ServesItsLinkUntilSigterm) {
  tola::test::TempDirectory dir;
  ASSERT_FALSE(dir.Path().empty());
  const fs::path link = dir.File("adapter");
  SimProcess sim({"--link", link.string(), "--loopback"});
  ASSERT_TRUE(sim.Started());
  const std::optional<std::string> path = sim.FirstLine();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::read_symlink(link), *path);

  {
    PortHost host(link.string());
    ASSERT_TRUE(host.IsOpen());
    ASSERT_TRUE(host.Send(mtGetVersion));
    EXPECT_EQ(host.Next(), kVersionReply);
    ASSERT_TRUE(host.Send(kControlBytes.type, kControlBytes.data));
    EXPECT_EQ(host.Next(), kControlBytesBack);  // --loopback took effect
  }

  sim.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(sim.WaitExit(), 0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(AdapterSimProgram, GeneratesTrafficUntilSigint) {
  SimProcess sim({"--rate", "500"});
  ASSERT_TRUE(sim.Started());
  const std::optional<std::string> path = sim.FirstLine();
  ASSERT_TRUE(path);

  PortHost host(*path);
  ASSERT_TRUE(host.IsOpen());
  std::optional<uint32_t> previous;
  for (int i = 0; i < 5; ++i) {
    const std::optional<SimMessage> frame = host.Next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, mtJ1939);
    ASSERT_EQ(frame->data.size(), 13u);
    EXPECT_EQ(frame->data[1], SimAdapter::kNodeAddress);
    const uint32_t sequence = frame->data[5] | frame->data[6] << 8 | frame->data[7] << 16 |
                              static_cast<uint32_t>(frame->data[8]) << 24;
    if (previous) {
      EXPECT_EQ(sequence, *previous + 1);
    }
    previous = sequence;
  }

  sim.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(sim.WaitExit(), 0));
}

TEST(AdapterSimProgram, BadArgumentsEndWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--rate"},     {"--rate", "0"},         {"--rate", "12x"},
      {"--link"},  {"--link", ""}, {"--loopback", "extra"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    SimProcess sim(arguments);
    ASSERT_TRUE(sim.Started());
    EXPECT_EQ(sim.FirstLine(), std::nullopt);  // no terminal was served
    EXPECT_TRUE(ExitedWith(sim.WaitExit(), 2));
  }
}

}  // namespace
}  // namespace tola::sim
