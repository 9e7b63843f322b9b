// The real TOLAserver driving a simulated FT232R through the real libftdi1: a preload library
// (Ft232rPreload.cpp) carries the converter model and the simulated adapter into the server, whose
// converter entry umockdev plays. An endpoint that halts once has its halt cleared and the traffic
// goes on; one that stays halted, or writes that time out, take the link down, and the link is not
// left published as connected while nothing gets through, nor are failed transfers repeated every
// millisecond.
// Runs under umockdev-wrapper, never in sanitizer builds.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/Ft232rControl.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/FakeFt232rTestbed.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/Umockdev.h"
#include "tests/helpers/WaitUntil.h"

namespace tola {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kFindLimit;
using test::WaitUntil;
using test::ft232r::THalt;

// Bounds on waits for what must happen; never a measure of speed. The halt must take the link
// down well before the manager's 12 s silence limit would (the adapter's own traffic keeps it from
// ever firing while only the writes fail).
constexpr auto kDownLimit = 8s;
constexpr auto kTrafficLimit = 10s;
// How long a halt that stays is watched once the link is down.
constexpr auto kWatch = 3s;

class FtdiHaltProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::UnderUmockdevWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
    void* ftdi = dlopen("libftdi1.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (ftdi == nullptr) GTEST_SKIP() << "libftdi1 is not installed";
    dlclose(ftdi);
    test::ft232r::AddToTestbed(testbed_);

    test::UseFreshObjectPrefix();
    test::UsePrivateFolders(folder_);
    // The testbed's sysfs, where the converter is; no serial port is listed there.
    for (const char* name : {"TOLA_SYSFS_ROOT", "TOLA_SERVER", "TOLA_NO_AUTOSTART",
                             "TOLA_EXTRA_PORTS", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      unsetenv(name);
    }
    const fs::path controlFile = folder_ / "ft232r";
    const int fd = open(controlFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, sizeof(test::TFt232rControl)), 0);
    void* block =
        mmap(nullptr, sizeof(test::TFt232rControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(block, MAP_FAILED);
    control_ = new (block) test::TFt232rControl;

    const std::string ownPreload = std::getenv("LD_PRELOAD");
    setenv("LD_PRELOAD",
           (ownPreload + ":" + test::BinDirectory() + "/libtola_ft232r_preload.so").c_str(), 1);
    setenv("TOLA_TEST_FT232R_CONTROL", controlFile.c_str(), 1);
    setenv("TOLA_DEBUG", "1", 1);
    server_ = std::make_unique<test::SpawnedProcess>(
        std::vector<std::string>{test::BinDirectory() + "/TOLAserver"});
    setenv("LD_PRELOAD", ownPreload.c_str(), 1);
    unsetenv("TOLA_TEST_FT232R_CONTROL");
    unsetenv("TOLA_DEBUG");
    ASSERT_NE(server_->Pid(), 0);
    ASSERT_TRUE(WaitUntil([] { return test::LinkState() == lsConnected; }, kFindLimit))
        << server_->Output();
    ASSERT_TRUE(WaitUntil([&] { return control_->ToHost.load() > 0; }, kTrafficLimit));
  }

  void TearDown() override {
    for (uint32_t server = test::PublishedServer(); server != 0; server = test::PublishedServer())
      test::StopServer(server);
    server_.reset();
    if (control_ != nullptr) munmap(control_, sizeof(test::TFt232rControl));
  }

  /// Halts the endpoints as asked (the host's reads: IN) and waits until the converter has.
  void Halt(bool in, THalt halt) {
    control_->InHalt.store(static_cast<int32_t>(in ? halt : THalt::None));
    control_->OutHalt.store(static_cast<int32_t>(in ? THalt::None : halt));
    const uint32_t request = control_->Request.fetch_add(1) + 1;
    ASSERT_TRUE(WaitUntil([&] { return control_->Applied.load() == request; }, 10s));
  }
  uint64_t Stalls(bool in) const {
    return in ? control_->InStalls.load() : control_->OutStalls.load();
  }
  /// Bytes went both ways after this call: the server's keep-alive reached the adapter, and the
  /// adapter's answers and frames reached the server.
  bool TrafficGoesOn() const {
    const uint64_t from = control_->FromHost.load();
    const uint64_t to = control_->ToHost.load();
    return WaitUntil(
        [&] { return control_->FromHost.load() > from && control_->ToHost.load() > to; },
        kTrafficLimit);
  }

  const test::Testbed testbed_{umockdev_testbed_new()};
  const test::TempDirectory dir_;
  const fs::path folder_{dir_.Path()};
  test::TFt232rControl* control_ = nullptr;
  std::unique_ptr<test::SpawnedProcess> server_;
};

TEST_F(FtdiHaltProcessTest, SingleHaltOfEitherEndpointIsClearedAndTrafficGoesOn) {
  for (const bool in : {true, false}) {
    SCOPED_TRACE(in ? "IN endpoint" : "OUT endpoint");
    const uint64_t stalls = Stalls(in);
    const uint64_t clears = control_->Clears.load();
    Halt(in, THalt::Once);
    ASSERT_TRUE(WaitUntil([&] { return Stalls(in) > stalls && control_->Clears.load() > clears; },
                          kTrafficLimit))
        << server_->Output();
    EXPECT_TRUE(TrafficGoesOn());
    EXPECT_EQ(Stalls(in), stalls + 1);      // the transfer after the clear went through
    EXPECT_EQ(control_->Opens.load(), 1u);  // the link was never dropped
    EXPECT_EQ(test::LinkState(), lsConnected);
  }
}

TEST_F(FtdiHaltProcessTest, HaltThatStaysTakesTheLinkDownWithoutARetryStorm) {
  for (const bool in : {true, false}) {
    SCOPED_TRACE(in ? "IN endpoint" : "OUT endpoint");
    Halt(in, THalt::ForGood);
    ASSERT_TRUE(WaitUntil([] { return test::LinkState() != lsConnected; }, kDownLimit))
        << server_->Output();
    const std::string said =
        std::string(in ? "the read" : "the write") + " endpoint halted 3 times in a row";
    EXPECT_TRUE(WaitUntil([&] { return server_->OutputHas(said); }, kTrafficLimit))
        << server_->Output();

    // While the converter stays broken the link may be tried again now and then, but it is not
    // left up, and the failed transfers come a few a second, not one a millisecond.
    const uint64_t stalls = Stalls(in);
    const auto start = std::chrono::steady_clock::now();
    int samples = 0, connected = 0;
    while (std::chrono::steady_clock::now() - start < kWatch) {
      ++samples;
      if (test::LinkState() == lsConnected) ++connected;
      std::this_thread::sleep_for(10ms);
    }
    const uint64_t perSecond =
        (Stalls(in) - stalls) * 1000 /
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kWatch).count());
    std::printf("%s halted for good: %llu failed transfers a second, connected in %d of %d looks\n",
                in ? "IN" : "OUT", static_cast<unsigned long long>(perSecond), connected, samples);
    EXPECT_LE(perSecond, 20u);
    EXPECT_LE(connected * 2, samples);

    // Mended: the link comes back, and traffic flows.
    Halt(in, THalt::None);
    ASSERT_TRUE(WaitUntil([] { return test::LinkState() == lsConnected; }, kFindLimit))
        << server_->Output();
    EXPECT_TRUE(TrafficGoesOn());
  }
}

// A converter that stops taking bytes: every write times out having moved nothing. The link goes
// down once writes have moved nothing for a second in all, whatever one transfer's time-out (2 s):
// after the first transfer that timed out, not a second one, so frames are not taken for a link
// that reaches nothing.
TEST_F(FtdiHaltProcessTest, WritesThatTimeOutTakeTheLinkDownAfterASecond) {
  const uint64_t timeouts = control_->OutTimeouts.load();
  const auto start = std::chrono::steady_clock::now();
  control_->OutTimesOut.store(1);
  const uint32_t request = control_->Request.fetch_add(1) + 1;
  ASSERT_TRUE(WaitUntil([&] { return control_->Applied.load() == request; }, 10s));
  ASSERT_TRUE(WaitUntil([] { return test::LinkState() != lsConnected; }, kDownLimit))
      << server_->Output();
  const double down =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The converter publishes its counts every few milliseconds.
  ASSERT_TRUE(WaitUntil([&] { return control_->OutTimeouts.load() > timeouts; }, 10s));
  std::this_thread::sleep_for(100ms);
  const uint64_t timedOut = control_->OutTimeouts.load() - timeouts;
  std::printf("writes time out: link down after %.2f s and %llu timed-out transfers\n", down,
              static_cast<unsigned long long>(timedOut));
  EXPECT_EQ(timedOut, 1u);
  EXPECT_TRUE(WaitUntil([&] { return server_->OutputHas("writes have failed for"); }, 10s))
      << server_->Output();

  // Taking bytes again: the link comes back, and traffic flows.
  control_->OutTimesOut.store(0);
  control_->Request.fetch_add(1);
  ASSERT_TRUE(WaitUntil([] { return test::LinkState() == lsConnected; }, kFindLimit))
      << server_->Output();
  EXPECT_TRUE(TrafficGoesOn());
}

}  // namespace
}  // namespace tola
