/**
 * @brief The serial-link process tests' fixture: the real TOLAserver finds adapter-sim on a
 * pseudo-terminal among ports that do not answer, and applications of this process reach it
 * through libTOLA.so. Every test has its own object prefix, an empty sysfs tree (the candidates
 * come only through TOLA_EXTRA_PORTS) and its own configuration folders; no process outlives a
 * test. Included by one test file per executable.
 */
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/Rp1210Library.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/TolaLibrary.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::kFindLimit;
using test::LinkState;
using test::PublishedServer;
using test::ReadHeader;
using test::StopServer;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds on waits for what must happen; never a measure of speed. A pulled adapter is noticed by
// the server's 12 s silence limit, well within kFindLimit.
// A hang-up drops the link within 100 ms; a wedged adapter within the 12 s silence limit; a
// server ends within 1 s of SIGTERM in any state. The hang-up's bound stays under the silence
// limit, so a hang-up that went unnoticed until the silence fails it; the stop's catches a server
// that never ends. Both leave a machine loaded far past its cores seconds to spare.
constexpr auto kHangUpLimit = 8s;
constexpr auto kWedgeLimit = 20s;
constexpr auto kStopLimit = 10s;

using Child = test::SpawnedProcess;

class SerialLinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshObjectPrefix();
    test::UsePrivateFolders(folder);
    test::UseDefaultServerStart();
    // A terminal whose master nobody reads or answers.
    silentMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(silentMaster, 0);
    ASSERT_EQ(grantpt(silentMaster), 0);
    ASSERT_EQ(unlockpt(silentMaster), 0);
    fs::create_symlink(ptsname(silentMaster), folder / "silent");
    adapterLink = (folder / "adapter").string();
    const std::string ports =
        (folder / "silent").string() + ":" + (folder / "nothing").string() + ":" + adapterLink;
    setenv("TOLA_EXTRA_PORTS", ports.c_str(), 1);
  }

  void TearDown() override {
    holder.reset();
    for (uint32_t server = PublishedServer(); server != 0; server = PublishedServer())
      StopServer(server);
    for (uint32_t server : servers) StopServer(server);
    sims.clear();
    if (silentMaster >= 0) close(silentMaster);
    unsetenv("TOLA_EXTRA_PORTS");
    unsetenv("TOLA_INI_DIR");
  }

  /// adapter-sim behind the adapter link, starting at 19200 bit/s unless `more` says otherwise,
  /// with a J1939 node on CAN 1 unless `peer` is false.
  Child& PlugAdapter(std::vector<std::string> more = {"--baud", "19200"}, bool peer = true) {
    std::vector<std::string> arguments{BinDirectory() + "/adapter-sim", "--link", adapterLink};
    if (peer) arguments.push_back("--peer");
    arguments.insert(arguments.end(), more.begin(), more.end());
    sims.push_back(std::make_unique<Child>(std::move(arguments)));
    EXPECT_TRUE(WaitUntil([&] { return fs::is_symlink(adapterLink); }, 10s));
    return *sims.back();
  }

  /// adapter-sim at the real 115200 bit/s of its line, with its peer on CAN 1 and `more` options.
  Child& PlugAtLineRate(const std::vector<std::string>& more = {}) {
    {
      TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
      EXPECT_TRUE(key.WriteInteger("MaxBaudRate", 115200));
    }
    std::vector<std::string> arguments{"--baud", "115200", "--line-rate"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return PlugAdapter(arguments);
  }

  /// libTL121032.so loaded into `rp` with no vendor file (its defaults), which starts the server
  /// unless one runs, and the link up.
  void LoadRp1210(test::Rp1210Library& rp) {
    setenv("TOLA_INI_DIR", folder.c_str(), 1);  // no vendor file: its defaults
    ASSERT_TRUE(rp.Load()) << dlerror();
    servers.insert(PublishedServer());
    ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  }

  /// Waits until the link is up to the connection `handle` of `tola` (its status reads connected)
  /// and the adapter reports channel 1 on; the server is stopped at the test's end.
  void AwaitLinkWithChannel1(test::TolaLibrary& tola, TOLA_HANDLE handle) {
    servers.insert(PublishedServer());
    ASSERT_TRUE(WaitUntil([&] { return tola.GetStatus(handle) == 0x10102u; }, kFindLimit));
    ASSERT_TRUE(WaitUntil(
        [&] {
          uint8_t status[6] = {};
          tola.GetAdapterStatus(handle, status);
          return (status[2] & 1) != 0;
        },
        10s));
  }

  /// Once the link is up and channel 1 on: `claimant` claims 0x80 and every one of `listeners`
  /// passes all J1939 traffic (transfers need it for their peer's answers).
  void ReadyForTransfers(test::TolaLibrary& tola, TOLA_HANDLE claimant,
                         std::initializer_list<TOLA_HANDLE> listeners) {
    ASSERT_NO_FATAL_FAILURE(AwaitLinkWithChannel1(tola, claimant));
    const uint8_t name[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};
    ASSERT_EQ(tola.ClaimAddress(claimant, 2, 0x80, name), TOLA_SUCCESS);
    const TFilterRequest passAll{1, 2, {}};
    for (TOLA_HANDLE handle : listeners)
      ASSERT_EQ(tola.ConfigFilter(handle, &passAll), TOLA_SUCCESS);
  }

  /// An application asks the peer for its address claim and a 1785-byte group; the answers come
  /// back through the server, so frames went both ways.
  void ExpectTrafficBothWays() {
    Child application({BinDirectory() + "/j1939-request", "2"});
    EXPECT_EQ(application.Wait(), 0) << application.Output();
    EXPECT_TRUE(application.OutputHas("Link: connected")) << application.Output();
    EXPECT_TRUE(application.OutputHas("J1939 PGN 0x0EE00 priority 6 from 0xF9 to 0xFF"))
        << application.Output();
    EXPECT_TRUE(application.OutputHas("J1939 PGN 0x0EF00 priority 7 from 0xF9 to 0x80, 1785 bytes"))
        << application.Output();
  }

  /// The adapter `sim` pulled: adapter-sim ends, its terminal with it, and the server drops the
  /// link.
  void Pull(Child& sim) {
    sim.Terminate();
    ASSERT_EQ(sim.Wait(), 0);
    ASSERT_TRUE(WaitUntil([] { return LinkState() != lsConnected; }, kHangUpLimit));
  }

  /// The example application's output and exit status against the adapter plugged now.
  std::pair<int, std::string> RunExample() {
    Child application({BinDirectory() + "/j1939-request", "2"});
    const int status = application.Wait();
    return {status, application.Output()};
  }

  test::TempDirectory dir;
  const fs::path folder{dir.Path()};
  int silentMaster = -1;
  std::string adapterLink;
  std::vector<std::unique_ptr<Child>> sims;
  std::unique_ptr<Child> holder;  // an application that keeps the server up throughout
  std::set<uint32_t> servers;
};

// Connections of this process, through libTOLA.so as an application loads it.
struct Application : test::TolaLibrary {
  bool Load() { return TolaLibrary::Load(BinDirectory()); }
  bool Send(TOLA_HANDLE handle, uint8_t data) {
    const uint8_t message[] = {2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, data};  // J1939 1, PGN 0xFEF1
    return PutMessage(handle, message, sizeof message) == TOLA_SUCCESS;
  }
  /// The last data byte of every J1939 message that arrives within `limit`.
  std::vector<uint8_t> Collect(TOLA_HANDLE handle, std::chrono::milliseconds limit) {
    std::vector<uint8_t> seen;
    uint8_t buffer[TOLA_MAX_MESSAGE];
    WaitUntil(
        [&] {
          while (uint32_t length = GetMessage(handle, buffer, sizeof buffer)) {
            if (buffer[0] == 2 && length > 7) seen.push_back(buffer[length - 1]);
          }
          return false;
        },
        limit);
    return seen;
  }
};

// The numbers of the frames marked `marker` that the adapter's loop brings back to a reader (from
// 0xF9, as adapter-sim's --loopback sends them): each of those went out on the line.
class LoopedBack {
 public:
  LoopedBack(Application& app, TOLA_HANDLE reader, uint8_t marker)
      : app_(app), reader_(reader), marker_(marker) {}

  /// Reads until every number of `expected` has come back or `limit` has passed.
  /// @returns whether all came back.
  bool Await(const std::set<uint16_t>& expected, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          Read();
          return std::includes(seen_.begin(), seen_.end(), expected.begin(), expected.end());
        },
        limit);
  }
  /// Takes what has arrived so far.
  void Read() {
    uint8_t buffer[TOLA_MAX_MESSAGE];
    while (const uint32_t length = app_.GetMessage(reader_, buffer, sizeof buffer)) {
      const std::optional<uint16_t> number = Application::Numbered(buffer, length, marker_);
      if (number && buffer[5] == 0xF9) seen_.insert(*number);
    }
  }
  const std::set<uint16_t>& Seen() const { return seen_; }
  /// What of `expected` has not come back, for a failure's message.
  std::string Missing(const std::set<uint16_t>& expected) const {
    std::string missing;
    int count = 0;
    for (const uint16_t n : expected) {
      if (seen_.count(n) == 0 && ++count <= 20) missing += " " + std::to_string(n);
    }
    return std::to_string(count) + " of " + std::to_string(expected.size()) + " missing:" + missing;
  }

 private:
  Application& app_;
  TOLA_HANDLE reader_;
  uint8_t marker_;
  std::set<uint16_t> seen_;
};

// The numbers from `from` up to `to` (not included).
std::set<uint16_t> Numbers(uint16_t from, uint16_t to) {
  std::set<uint16_t> numbers;
  for (uint16_t n = from; n < to; ++n) numbers.insert(n);
  return numbers;
}
}  // namespace
}  // namespace tola
