// The simulated adapter on a pseudo-terminal, in-process and as the adapter-sim program.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/PtyAdapter.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/sim/SimTestSupport.h"
#include "wire/MessageTable.h"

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

// adapter-sim with `arguments` as a child process; only its standard output is read.
class SimProcess : public tola::test::SpawnedProcess {
 public:
  explicit SimProcess(std::vector<std::string> arguments)
      : SpawnedProcess(WithProgram(std::move(arguments)), Stderr::Discarded) {}

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tola::test::BinDirectory() + "/adapter-sim");
    return arguments;
  }
};

TEST(AdapterSimProgram, ServesItsLinkUntilSigterm) {
  tola::test::TempDirectory dir;
  ASSERT_FALSE(dir.Path().empty());
  const fs::path link = dir.File("adapter");
  SimProcess sim({"--link", link.string(), "--loopback"});
  ASSERT_GT(sim.Pid(), 0);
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
  EXPECT_EQ(sim.Wait(5s), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(AdapterSimProgram, GeneratesTrafficUntilSigint) {
  SimProcess sim({"--rate", "500"});
  ASSERT_GT(sim.Pid(), 0);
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
  EXPECT_EQ(sim.Wait(5s), 0);
}

TEST(AdapterSimProgram, BadArgumentsEndWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--rate"},     {"--rate", "0"},         {"--rate", "12x"},
      {"--link"},  {"--link", ""}, {"--loopback", "extra"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    SimProcess sim(arguments);
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(sim.FirstLine(), std::nullopt);  // no terminal was served
    EXPECT_EQ(sim.Wait(5s), 2);
  }
}

}  // namespace
}  // namespace tola::sim
