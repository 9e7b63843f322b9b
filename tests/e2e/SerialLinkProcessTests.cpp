// The real TOLAserver finds adapter-sim on a pseudo-terminal through its serial link, among ports
// that do not answer, switches the line rate, carries frames both ways for an application, loses
// the adapter when it is pulled and finds it again when it comes back behind the same link.
// Every test has its own object prefix, an empty sysfs tree (the candidates come only through
// TOLA_EXTRA_PORTS) and its own configuration folders; no process outlives a test.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ObjectName.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/SharedMemory.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/e2e/SerialLinkFixture.h"
#include "tests/helpers/PrivateFolders.h"
#include "tests/helpers/Rp1210Library.h"
#include "tests/helpers/ServerKill.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/helpers/TolaLibrary.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

// The gaps (ms) before each packet of the broadcast of `size` bytes of PGN 0xFEF1 from 0x80, as
// the peer's line brought them and adapter-sim told them; none before its line is written whole.
// The peer drops a broadcast with a gap past 750 ms.
std::optional<std::vector<long>> ToldBroadcastGaps(const std::string& output, int size) {
  const std::string told =
      "peer received PGN 0x0FEF1, " + std::to_string(size) + " bytes from 0x80 by BAM, frames ";
  const size_t at = output.find(told);
  const size_t end = at == std::string::npos ? at : output.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  // "<smallest> to <largest> ms apart: <gap> <gap> ..."
  std::istringstream line(output.substr(at + told.size(), end - at - told.size()));
  std::string words;
  for (int i = 0; i < 5; ++i) line >> words;
  std::vector<long> gaps;
  for (long gap; line >> gap;) gaps.push_back(gap);
  return gaps;
}

// How often `text` occurs in `output`.
size_t Occurrences(const std::string& output, const std::string& text) {
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
    ++count;
  return count;
}

// Counts the probe frames (the set-baud frame for 115200 bit/s, sent twice at the first rate of
// every probe) that reach the master side of a terminal; reads all it gets and answers nothing.
class ProbeCounter {
 public:
  explicit ProbeCounter(int master)
      : thread_([this, master](std::stop_token stop) { Run(master, stop); }) {}
  int Frames() const { return frames_.load(); }

 private:
  void Run(int master, const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "probe-counter");
    static const std::string frame = "\x7E\xA5\x03\x04\xF9\x7E\xA6";
    std::string seen;
    while (!stop.stop_requested()) {
      pollfd ready{master, POLLIN, 0};
      char buffer[256];
      const ssize_t count = poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0
                                ? read(master, buffer, sizeof buffer)
                                : 0;
      if (count <= 0) {
        // No slave side open (between probes) reads as a hang-up: nothing to wait on.
        if ((ready.revents & POLLHUP) != 0) std::this_thread::sleep_for(10ms);
        continue;
      }
      seen.append(buffer, static_cast<size_t>(count));
      frames_.store(static_cast<int>(Occurrences(seen, frame)));
    }
  }

  std::atomic<int> frames_{0};
  std::jthread thread_;
};

// With TOLA_DEBUG set, a server that finds no adapter names each port it passed over with its
// reason, once however many passes it makes, and later where it connected; an application that
// finds it still searching says where to look.
TEST_F(SerialLinkProcessTest, SearchNamesEachPortWithItsReasonOnceAndWhereItConnected) {
  ProbeCounter probes(silentMaster);
  setenv("TOLA_DEBUG", "1", 1);
  Child server({BinDirectory() + "/TOLAserver"});
  unsetenv("TOLA_DEBUG");
  ASSERT_NE(server.Pid(), 0);
  servers.insert(static_cast<uint32_t>(server.Pid()));
  // The holder's library would start a server of its own if this one had not published itself.
  ASSERT_TRUE(WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server.Pid()); },
                        kFindLimit))
      << server.Output();
  holder = std::make_unique<Child>(
      std::vector<std::string>{BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_TRUE(WaitUntil([&] { return holder->OutputHas("connected\n"); }, 10s));
  Child application({BinDirectory() + "/j1939-request", "1"});

  const std::string silent = (folder / "silent").string() + ": no answer at any rate";
  const std::string missing = (folder / "nothing").string() + ": no such file";
  int framesWhenSaid = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        framesWhenSaid = probes.Frames();
        return server.OutputHas(silent) && server.OutputHas(missing);
      },
      kFindLimit))
      << server.Output();
  // Said within the pass that first probed it (the next pass's probe may have begun: two frames
  // a probe).
  EXPECT_LE(framesWhenSaid, 4) << server.Output();
  // Two more passes have probed the silent terminal again; nothing was said again.
  ASSERT_TRUE(WaitUntil([&] { return probes.Frames() >= 6; }, kFindLimit));
  std::string output = server.Output();
  EXPECT_EQ(Occurrences(output, silent), 1u) << output;
  EXPECT_EQ(Occurrences(output, missing), 1u) << output;
  EXPECT_EQ(Occurrences(output, (folder / "adapter").string() + ": no such file"), 1u) << output;

  EXPECT_EQ(application.Wait(), 1);
  const std::string told = application.Output();
  EXPECT_NE(told.find("Link: searching"), std::string::npos) << told;
  for (const char* hint : {"TOLA_DEBUG=1 TOLAserver", "TOLA_EXTRA_PORTS", "\"Permissions\""})
    EXPECT_NE(told.find(hint), std::string::npos) << hint << "\n" << told;

  PlugAdapter({"--baud", "115200"});
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.OutputHas("Link: connected through Serial Device (" + adapterLink + " : ");
      },
      kFindLimit))
      << server.Output();
  EXPECT_TRUE(server.OutputHas("Serial search: the adapter answered on " + adapterLink))
      << server.Output();
}

// A port the user may not open is named with what would help: here, whose group may not open it
// either, its mode. Root opens any node, so the case is left out when the test runs as root.
TEST_F(SerialLinkProcessTest, PortThatMayNotBeOpenedIsNamedWithItsMode) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open any node";
  const std::string node = ptsname(silentMaster);
  ASSERT_EQ(chmod(node.c_str(), 0), 0);
  struct stat info {};
  ASSERT_EQ(stat(node.c_str(), &info), 0);
  const group* owner = getgrgid(info.st_gid);
  const std::string groupName =
      owner != nullptr ? std::string(owner->gr_name) : std::to_string(info.st_gid);
  const passwd* user = getpwuid(info.st_uid);
  const std::string userName =
      user != nullptr ? std::string(user->pw_name) : std::to_string(info.st_uid);
  setenv("TOLA_DEBUG", "1", 1);
  Child server({BinDirectory() + "/TOLAserver"});
  unsetenv("TOLA_DEBUG");
  ASSERT_NE(server.Pid(), 0);
  servers.insert(static_cast<uint32_t>(server.Pid()));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.OutputHas((folder / "silent").string() + ": permission denied: " + node +
                                " has mode 0000 (owner " + userName + ", group " + groupName +
                                "): its group may not open it");
      },
      kFindLimit))
      << server.Output();
}

// The search names a port given without a path with the device it was looked up as, gives a
// folder the search's own reason, and probes a port named twice (previous port and extra port)
// once a pass; TOLA_DEBUG=0 or empty keeps the server silent.
TEST_F(SerialLinkProcessTest, SearchSaysWhereRelativeNamesLeadAndTriesEachPortOnce) {
  const fs::path folderPort = folder / "a-folder";
  fs::create_directory(folderPort);
  setenv("TOLA_EXTRA_PORTS", ((folder / "silent").string() + ":" + folderPort.string()).c_str(), 1);
  {
    TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
    ASSERT_TRUE(key.WriteString("DevicePort", "ttyTOLAnone"));
    ASSERT_TRUE(key.WriteString("PreviousPort", (folder / "silent").string()));
  }
  for (const char* quiet : {"0", ""}) {
    SCOPED_TRACE(std::string("TOLA_DEBUG=\"") + quiet + "\"");
    setenv("TOLA_DEBUG", quiet, 1);
    Child server({BinDirectory() + "/TOLAserver"});
    unsetenv("TOLA_DEBUG");
    ASSERT_NE(server.Pid(), 0);
    servers.insert(static_cast<uint32_t>(server.Pid()));
    ASSERT_TRUE(WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server.Pid()); },
                          kFindLimit));
    ProbeCounter probes(silentMaster);
    ASSERT_TRUE(WaitUntil([&] { return probes.Frames() >= 2; }, kFindLimit));  // it searches
    StopServer(static_cast<uint32_t>(server.Pid()));
    EXPECT_EQ(server.Wait(kStopLimit), 0);
    EXPECT_EQ(server.Output(), "");
  }

  setenv("TOLA_DEBUG", "1", 1);
  Child server({BinDirectory() + "/TOLAserver"});
  unsetenv("TOLA_DEBUG");
  ASSERT_NE(server.Pid(), 0);
  servers.insert(static_cast<uint32_t>(server.Pid()));
  const std::string relative = "ttyTOLAnone (looked up as /dev/ttyTOLAnone)";
  const std::string inFolder = folderPort.string() + ": not a serial port: a folder";
  ASSERT_TRUE(WaitUntil(
      [&] { return server.OutputHas(relative + ": no such file") && server.OutputHas(inFolder); },
      kFindLimit))
      << server.Output();
  // The previous port, also an extra port, stands once in the pass.
  EXPECT_TRUE(server.OutputHas("Serial search: ports to try: " + relative + ", " +
                               (folder / "silent").string() + ", " + folderPort.string() + "\n"))
      << server.Output();
}

// A server started by hand whose diagnostics go to a reader that stops after one line (`| head
// -1`) goes on without them, finds the adapter and ends cleanly when asked, its objects gone.
TEST_F(SerialLinkProcessTest, ServerOutlivesTheReaderOfItsDiagnostics) {
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  const std::string program = BinDirectory() + "/TOLAserver";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  setenv("TOLA_DEBUG", "1", 1);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  unsetenv("TOLA_DEBUG");
  posix_spawn_file_actions_destroy(&actions);
  close(errors[1]);
  ASSERT_EQ(spawned, 0);
  servers.insert(static_cast<uint32_t>(pid));
  for (char c = 0; c != '\n';) ASSERT_EQ(read(errors[0], &c, 1), 1);
  close(errors[0]);  // as `head -1` does after its line

  PlugAdapter({"--baud", "115200"});  // the search and the link-up have more to say
  int status = 0;
  const auto ended = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  ASSERT_TRUE(WaitUntil([&] { return ended() || LinkState() == lsConnected; }, kFindLimit));
  ASSERT_EQ(LinkState(), lsConnected) << "ended with status " << status;
  kill(pid, SIGTERM);
  ASSERT_TRUE(WaitUntil(ended, kStopLimit));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const char* prefix = getenv("TOLA_OBJECT_PREFIX");
  EXPECT_EQ(test::ListSharedObjects(prefix != nullptr ? prefix : ""), "");
}

// An application whose address another application holds with a lower NAME is told so.
TEST_F(SerialLinkProcessTest, ExampleSaysWhenItsAddressIsHeldByAnother) {
  PlugAdapter({"--baud", "115200"});
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE holderOfTheAddress = app.Connect();
  ASSERT_NE(holderOfTheAddress, nullptr);
  servers.insert(PublishedServer());
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  const uint8_t lowerName[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(app.ClaimAddress(holderOfTheAddress, 2, 0x80, lowerName), TOLA_SUCCESS);

  auto [status, output] = RunExample();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Address 0x80 on CAN 1 is held by another node or application"),
            std::string::npos)
      << output;
  app.Unload();
}

TEST_F(SerialLinkProcessTest, FindsSwitchesLosesAndFindsTheAdapterAgain) {
  {
    TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
    ASSERT_TRUE(key.WriteInteger("MaxBaudRate", 57600));
  }
  Child& first = PlugAdapter();

  holder = std::make_unique<Child>(
      std::vector<std::string>{BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_TRUE(WaitUntil([&] { return holder->OutputHas("connected\n"); }, 10s));
  const uint32_t server = PublishedServer();
  ASSERT_NE(server, 0u);
  servers.insert(server);

  // Found among the silent terminal and the missing path, at 19200, then switched to 57600.
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  EXPECT_TRUE(first.OutputHas("line rate 57600 bit/s")) << first.Output();
  EXPECT_EQ(TRegistryKey(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA")
                .ReadString("PreviousPort")
                .value_or(""),
            adapterLink);
  ExpectTrafficBothWays();

  // Pulled: its terminal goes away with it, and the link drops. A hang-up is a removal: noticed
  // at once, not after the 12 s silence limit.
  first.Terminate();
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsSearching; }, kHangUpLimit));

  // Back on a new terminal behind the same link: found again and switched again.
  Child& second = PlugAdapter();
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  EXPECT_TRUE(second.OutputHas("line rate 57600 bit/s")) << second.Output();
  ExpectTrafficBothWays();
  EXPECT_EQ(PublishedServer(), server);  // the same server throughout
}

// Frames a client sent while no link was up never reach the adapter found later: the new link
// carries the version request first, and the looped-back traffic holds only what came after.
// The example (and with it the demo) passes only on J1939 answers from another node and says in
// words what each message was; with nobody on the bus it fails with a sentence that says so, even
// though the server's acknowledgement of its filter command arrived.
TEST_F(SerialLinkProcessTest, ExamplePassesOnlyWhenAnotherNodeAnswers) {
  Child& alone = PlugAdapter({"--baud", "115200"}, false);
  auto [status, output] = RunExample();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Link: connected"), std::string::npos) << output;
  EXPECT_NE(output.find("Server: the J1939 filter is set"), std::string::npos) << output;
  EXPECT_NE(output.find("No other J1939 node answered within 2 s"), std::string::npos) << output;
  // Pulled the way that takes its link away with it (a killed one leaves the link, and the next
  // plug would not wait for its own), and seen gone by a server that still runs: an example
  // started before that would find the link up and talk to nobody.
  alone.Terminate();
  EXPECT_EQ(alone.Wait(), 0);
  ASSERT_TRUE(WaitUntil([] { return LinkState() != lsConnected; }, kHangUpLimit));

  PlugAdapter({"--baud", "115200"});
  std::tie(status, output) = RunExample();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Node 0xF9 claims its address"), std::string::npos) << output;
  EXPECT_NE(output.find("Node 0xF9 answers the request for PGN 0x0EF00 with 1785 bytes"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("No other J1939 node answered"), std::string::npos) << output;
}

// The server sends nothing that reached it while no link was up (the next link starts with an
// empty transmit queue): so a put is refused while the link is not connected, before the adapter
// is first found, after it was pulled, and while a killed server's successor looks for it; and
// every frame a put was taken for goes out on the line. The application puts a numbered frame
// every millisecond throughout and never reads the status; it pauses only while the test pulls
// the adapter or kills the server, since what waits unread when a link goes is lost with it.
TEST_F(SerialLinkProcessTest, PutsAreRefusedWhileNoLinkIsUpAndEveryFrameTakenGoesOut) {
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE sender = app.Connect(), reader = app.Connect();
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(reader, nullptr);
  servers.insert(PublishedServer());
  TFilterRequest passAll{1, 2, {}};
  ASSERT_EQ(app.ConfigFilter(reader, &passAll), TOLA_SUCCESS);
  LoopedBack looped(app, reader, 0xD2);
  uint16_t next = 0;
  std::set<uint16_t> taken;
  // Puts for `span`, or until `enough` were taken when given; the numbers taken meanwhile.
  auto putFor = [&](std::chrono::milliseconds span, size_t enough = SIZE_MAX) {
    std::set<uint16_t> now;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && now.size() < enough) {
      if (app.SendNumbered(sender, 0xD2, next)) now.insert(next);
      ++next;
      std::this_thread::sleep_for(1ms);
    }
    taken.insert(now.begin(), now.end());
    return now;
  };
  auto plug = [&] {
    sims.push_back(std::make_unique<Child>(std::vector<std::string>{
        BinDirectory() + "/adapter-sim", "--link", adapterLink, "--baud", "115200", "--loopback"}));
  };

  ASSERT_EQ(LinkState(), lsSearching);
  EXPECT_TRUE(putFor(500ms).empty()) << "taken before any link was up";
  // Found while the application puts: the puts are taken once the link is connected.
  plug();
  EXPECT_FALSE(putFor(kFindLimit, 500).empty()) << "never taken once the link was up";
  EXPECT_TRUE(looped.Await(taken, 10s)) << looped.Missing(taken);

  // Pulled: refused while the server looks for it; taken again once it is back.
  ASSERT_NO_FATAL_FAILURE(Pull(*sims.back()));
  EXPECT_TRUE(putFor(500ms).empty()) << "taken while the link was down";
  plug();
  EXPECT_FALSE(putFor(kFindLimit, 500).empty()) << "never taken once the link was back";
  EXPECT_TRUE(looped.Await(taken, 10s)) << looped.Missing(taken);

  // The server killed: the puts start its successor, and are taken only once its link is up.
  // (Taken while the killed one unwinds, they would be lost with it as with a pulled link.)
  const uint32_t first = PublishedServer();
  kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(
      WaitUntil([&] { return !ProcessExists(first) && test::ThreadsOf(first) <= 1; }, kStopLimit));
  EXPECT_FALSE(putFor(kFindLimit, 500).empty()) << "never taken by the next server";
  servers.insert(PublishedServer());
  EXPECT_TRUE(looped.Await(taken, 10s)) << looped.Missing(taken);
  app.Unload();
}

// A stray write moves the read position of a reader's reply ring back to its first record, the
// acknowledgement of its filter command: the ring never looks empty again, so the server never
// signals it (it signals a record that lands in an empty ring), and a polling reader takes only
// plain frames itself. The receive thread looks at the ring now and then all the same: the reader
// receives again.
TEST_F(SerialLinkProcessTest, ReaderWhoseRingPositionWasScribbledReceivesAgain) {
  PlugAdapter({"--baud", "115200", "--loopback"}, false);
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE reader = app.Connect();
  ASSERT_NE(reader, nullptr);
  servers.insert(PublishedServer());
  const std::optional<TSharedHeader> header = ReadHeader();
  ASSERT_TRUE(header);
  ASSERT_EQ(header->SlotMask, 1);  // the reader holds slot 0
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  TFilterRequest passAll{1, 2, {}};
  ASSERT_EQ(app.ConfigFilter(reader, &passAll), TOLA_SUCCESS);  // the ring's first record
  ASSERT_TRUE(WaitUntil([&] { return app.GetStatus(sender) == 0x10102u; }, kFindLimit));
  LoopedBack before(app, reader, 0xD3);
  for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(app.SendNumbered(sender, 0xD3, i));
  ASSERT_TRUE(before.Await(Numbers(0, 5), 10s));

  {
    auto area =
        SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedArea));
    ASSERT_TRUE(area);
    TMessageRing& ring = static_cast<TSharedArea*>(area->Data())->Slots[0].ReplyRing;
    ASSERT_EQ(std::atomic_ref<uint16_t>(ring.ReadIndex).load(),
              std::atomic_ref<uint16_t>(ring.WriteIndex).load());
    std::atomic_ref<uint16_t>(ring.ReadIndex).store(0);
  }
  LoopedBack after(app, reader, 0xD4);
  uint16_t next = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (next < 100) app.SendNumbered(sender, 0xD4, next++);
        after.Read();
        return !after.Seen().empty();
      },
      10s))
      << "nothing received after the stray write";
  app.Unload();
}

// A connection offers plain frames past the line's rate (a refused one is offered again at the
// next turn), so its request ring stays full, and every 700 ms a transfer. A transfer's frames
// take their turn behind what the connection queued before them: the connection's frames wait
// while one of them does. Every transfer the library took arrives at the peer.
TEST_F(SerialLinkProcessTest, TransfersTakenFromAConnectionThatFloodsItsRingArrive) {
  Child& sim = PlugAtLineRate();
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE handle = app.Connect();
  ASSERT_NE(handle, nullptr);
  ASSERT_NO_FATAL_FAILURE(ReadyForTransfers(app, handle, {handle}));
  struct Case {
    const char* what;
    test::Bytes message;
    std::string arrival;  // what adapter-sim tells of each transfer its peer received
  };
  const Case cases[] = {
      {"directed, 300 bytes", test::J1939Message(2, 0x00EF00, 6, 0x80, 0xF9, test::Payload(300)),
       "peer received PGN 0x0EF00, 300 bytes from 0x80 to 0xF9"},
      {"broadcast, 100 bytes", test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, test::Payload(100)),
       "peer received PGN 0x0FEF1, 100 bytes from 0x80 by BAM"},
  };
  constexpr int kOfferedPerSecond = 900;  // the line carries about 600
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto arrived = [&] {
      const std::string output = sim.Output();
      int count = 0;
      for (size_t at = output.find(c.arrival); at != std::string::npos;
           at = output.find(c.arrival, at + 1)) {
        ++count;
      }
      return count;
    };
    const int before = arrived();
    std::atomic<bool> offering{true};
    std::atomic<int> framesTaken{0};
    std::thread flood([&] {
      const auto start = std::chrono::steady_clock::now();
      uint16_t i = 0;
      for (int turn = 0; offering.load(); ++turn) {
        std::this_thread::sleep_until(
            start + turn * std::chrono::microseconds(1'000'000 / kOfferedPerSecond));
        const uint8_t frame[] = {2, 0xF2, 0xFE, 0, 6, 0x80, 0xFF, uint8_t(i), uint8_t(i >> 8)};
        if (app.PutMessage(handle, frame, sizeof frame) == TOLA_SUCCESS) {
          ++i;
          ++framesTaken;
        }
      }
    });
    std::this_thread::sleep_for(1s);  // the ring is full before the first transfer
    int taken = 0;
    for (int turn = 0; turn < 8; ++turn) {
      if (app.PutMessage(handle, c.message.data(), static_cast<int16_t>(c.message.size())) ==
          TOLA_SUCCESS) {
        ++taken;
      }
      std::this_thread::sleep_for(700ms);
    }
    offering.store(false);
    flood.join();
    EXPECT_GT(framesTaken.load(), 0);
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(WaitUntil([&] { return arrived() - before >= taken; }, 30s))
        << arrived() - before << " of " << taken << " arrived: " << sim.Output();
  }
  app.Unload();
}

// The server killed outright under an application that only sends (it never reads its status):
// its puts start a new server, which finds the adapter again; no put meanwhile reports a frame
// sent while no server ran.
TEST_F(SerialLinkProcessTest, AnApplicationThatOnlySendsIsServedAgainAfterTheServerIsKilled) {
  PlugAdapter({"--baud", "115200"});
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE sender = app.Connect(), reader = app.Connect();
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(reader, nullptr);
  TFilterRequest passAll{1, 2, {}};
  ASSERT_EQ(app.ConfigFilter(reader, &passAll), TOLA_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));
  ASSERT_TRUE(app.Send(sender, 0x01));
  const std::vector<uint8_t> before = app.Collect(reader, 1s);
  ASSERT_NE(std::find(before.begin(), before.end(), 0x01), before.end());

  // The new server finds the adapter on its known port at once (measured about 150 ms).
  test::ExpectServedAgain(test::KillServerUnderTraffic(app, sender, reader, kFindLimit),
                          test::kServedAgainLimit);
  servers.insert(PublishedServer());
  app.Unload();
}

// An adapter that stops reading while a client sends: the server's writes stall, the link drops
// within the silence limit, and SIGTERM still ends the server at once.
TEST_F(SerialLinkProcessTest, WedgedAdapterIsDroppedAndTheServerStillEndsAtOnce) {
  Child& adapter = PlugAdapter();
  Application app;
  ASSERT_TRUE(app.Load());
  TOLA_HANDLE sender = app.Connect();
  ASSERT_NE(sender, nullptr);
  const uint32_t server = PublishedServer();
  ASSERT_NE(server, 0u);
  servers.insert(server);
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsConnected; }, kFindLimit));

  kill(adapter.Pid(), SIGUSR1);  // stops reading; its terminal stays open
  // Far more than the terminal holds; refusals of a full request ring do not matter.
  const auto wedged = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000 && LinkState() == lsConnected; ++i) {
    app.Send(sender, uint8_t(i));
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(WaitUntil([] { return LinkState() != lsConnected; }, kWedgeLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - wedged, kWedgeLimit);

  const auto stopping = std::chrono::steady_clock::now();
  kill(static_cast<pid_t>(server), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(server); }, kStopLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, kStopLimit);
  app.Unload();
}

TEST_F(SerialLinkProcessTest, BroadcastKeepsItsTimingBesideTwoDirectedTransfersOnALineRateLink) {
  // The peer takes transfers at two addresses and grants whole windows of 255.
  Child& sim = PlugAtLineRate({"--peer-cts", "255", "--peer-second", "250"});
  test::TolaLibrary tola;
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = tola.Connect();
  ASSERT_NE(handle, nullptr);
  ASSERT_NO_FATAL_FAILURE(ReadyForTransfers(tola, handle, {handle}));

  // 255 packets to each of the peer's addresses, then a broadcast of 15 packets while they flow.
  for (const uint8_t to : {uint8_t{0xF9}, uint8_t{0xFA}}) {
    const test::Bytes directed = test::J1939Message(2, 0x00EF00, 6, 0x80, to, test::Payload(1785));
    ASSERT_EQ(tola.PutMessage(handle, directed.data(), static_cast<int16_t>(directed.size())),
              TOLA_SUCCESS);
  }
  const test::Bytes broadcast = test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, test::Payload(100));
  ASSERT_EQ(tola.PutMessage(handle, broadcast.data(), static_cast<int16_t>(broadcast.size())),
            TOLA_SUCCESS);

  std::vector<long> gaps;
  ASSERT_TRUE(WaitUntil(
      [&] {
        gaps = ToldBroadcastGaps(sim.Output(), 100).value_or(std::vector<long>{});
        return !gaps.empty();
      },
      30s))
      << sim.Output();
  const std::string output = sim.Output();
  ASSERT_EQ(gaps.size(), 15u) << output;  // before each of the 15 packets
  const long largest = *std::max_element(gaps.begin(), gaps.end());
  std::printf("broadcast gaps on the line: %ld to %ld ms:",
              *std::min_element(gaps.begin(), gaps.end()), largest);
  for (const long gap : gaps) std::printf(" %ld", gap);
  std::printf("\n");
  // 50 to 200 ms between the announcement and each packet. The server writes them at least 55 ms
  // apart (checked on its own against its clock), a packet may wait behind the directed ones'
  // frames in the transmit queue, and the line moves a frame by at most the serial link's 10 ms
  // lead, so the gaps here are 50 to 90 ms on a quiet machine. But adapter-sim takes
  // the time when it reads a frame from its terminal, and a machine loaded far past its cores stops
  // it for up to 300 ms: the frame it reads late shows a gap that long and the next one a gap near
  // 0. So the lower bound is checked where one late frame cannot move it: the median gap and the
  // whole transfer's span, which packets sent back to back or early fail. The upper bound leaves
  // room for the loaded machine while staying under the 750 ms after which receivers give up.
  std::vector<long> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_GE(sorted[sorted.size() / 2], 50) << output;
  long span = 0;
  for (const long gap : gaps) span += gap;
  EXPECT_GE(span, 50 * static_cast<long>(gaps.size())) << output;
  EXPECT_LE(largest, 600) << output;
  for (const char* to : {"0xF9", "0xFA"}) {
    const std::string line =
        std::string("peer received PGN 0x0EF00, 1785 bytes from 0x80 to ") + to;
    EXPECT_TRUE(WaitUntil([&] { return sim.OutputHas(line); }, 30s)) << sim.Output();
  }
  tola.Unload();
}

// On a line nothing else uses, a broadcast's packets reach the adapter 50 to 60 ms apart: the gap
// J1939-21 asks for is kept once, not the sender's and the server's added together.
TEST_F(SerialLinkProcessTest, BroadcastOnAFreeLineGoesAtFiftyToSixtyMsAPacket) {
  Child& sim = PlugAtLineRate();
  test::TolaLibrary tola;
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = tola.Connect();
  ASSERT_NE(handle, nullptr);
  ASSERT_NO_FATAL_FAILURE(ReadyForTransfers(tola, handle, {handle}));

  constexpr int kPackets = 40;
  const test::Bytes broadcast =
      test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, test::Payload(7 * kPackets));
  ASSERT_EQ(tola.PutMessage(handle, broadcast.data(), static_cast<int16_t>(broadcast.size())),
            TOLA_SUCCESS);
  std::vector<long> gaps;
  ASSERT_TRUE(WaitUntil(
      [&] {
        gaps = ToldBroadcastGaps(sim.Output(), 7 * kPackets).value_or(std::vector<long>{});
        return !gaps.empty();
      },
      60s))
      << sim.Output();
  const std::string output = sim.Output();
  ASSERT_EQ(gaps.size(), static_cast<size_t>(kPackets)) << output;
  std::vector<long> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  long span = 0;
  for (const long gap : gaps) span += gap;
  std::printf(
      "broadcast gaps on a free line: %ld to %ld ms, median %ld, mean %.1f:", sorted.front(),
      sorted.back(), sorted[sorted.size() / 2], static_cast<double>(span) / kPackets);
  for (const long gap : gaps) std::printf(" %ld", gap);
  std::printf("\n");
  // adapter-sim times a frame when it reads it, and a machine loaded past its cores stops it now
  // and then: a frame read late shows a long gap and the next a short one. So the bounds are on
  // the median gap and on the whole transfer, which one late frame moves by little; on a quiet
  // machine every gap is 50 to 60 ms. The upper bounds leave a loaded machine room while staying
  // well under the 80 ms and more that two gates added together give.
  EXPECT_GE(sorted[sorted.size() / 2], 50) << output;
  EXPECT_LE(sorted[sorted.size() / 2], 64) << output;
  EXPECT_GE(span, 50L * kPackets) << output;
  EXPECT_LE(span, 70L * kPackets) << output;
  tola.Unload();
}

// Two connections each send plain frames at half a 115200 bit/s line's capacity, so the line is
// full, while a third sends a broadcast of 1785 bytes and a directed transfer of 200 to the peer:
// both transfers arrive, the broadcast's packets keep their 50 to 200 ms on the line, and every
// plain frame the library accepted reaches the connection whose filter passes it, in order.
TEST_F(SerialLinkProcessTest, TransfersAndEveryAcceptedFrameGetThroughALineKeptFull) {
  Child& sim = PlugAtLineRate();
  test::TolaLibrary tola;
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE transfers = tola.Connect(), reader = tola.Connect();
  TOLA_HANDLE senders[2] = {tola.Connect(), tola.Connect()};
  for (TOLA_HANDLE handle : {transfers, reader, senders[0], senders[1]}) ASSERT_NE(handle, nullptr);
  ASSERT_NO_FATAL_FAILURE(ReadyForTransfers(tola, transfers, {transfers, reader}));

  // Numbered frames from sources 0x81 and 0x82; each sender keeps the numbers the library took.
  constexpr int kFramesPerSecond = 320;  // a 115200 bit/s line carries about 640
  std::atomic<bool> sending{true};
  std::vector<uint16_t> accepted[2];
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      const auto start = std::chrono::steady_clock::now();
      for (uint16_t i = 0; sending.load(); ++i) {
        std::this_thread::sleep_until(start +
                                      i * std::chrono::microseconds(1'000'000 / kFramesPerSecond));
        const test::Bytes frame =
            test::J1939Message(2, 0x00FEF1, 6, static_cast<uint8_t>(0x81 + s), 0xFF,
                               {uint8_t(i), uint8_t(i >> 8), 0, 0, 0, 0, 0, 0});
        if (tola.PutMessage(senders[s], frame.data(), static_cast<int16_t>(frame.size())) ==
            TOLA_SUCCESS) {
          accepted[s].push_back(i);
        }
      }
    });
  }
  std::vector<uint16_t> seen[2];
  std::mutex seenMutex;
  std::atomic<bool> reading{true};
  std::thread readerThread([&] {
    uint8_t buffer[TOLA_MAX_MESSAGE];
    while (reading.load()) {
      const uint32_t length = tola.GetMessage(reader, buffer, sizeof buffer);
      if (length == 0) {
        std::this_thread::sleep_for(1ms);
      } else if (buffer[0] == 2 && length == 15 && (buffer[5] == 0x81 || buffer[5] == 0x82)) {
        std::lock_guard lock(seenMutex);
        seen[buffer[5] - 0x81].push_back(static_cast<uint16_t>(buffer[7] | buffer[8] << 8));
      }
    }
  });

  std::this_thread::sleep_for(1s);  // the line is full before the transfers start
  const test::Bytes broadcast = test::J1939Message(2, 0x00FEF1, 6, 0x80, 0xFF, test::Payload(1785));
  const test::Bytes directed = test::J1939Message(2, 0x00EF00, 6, 0x80, 0xF9, test::Payload(200));
  EXPECT_EQ(tola.PutMessage(transfers, broadcast.data(), static_cast<int16_t>(broadcast.size())),
            TOLA_SUCCESS);
  EXPECT_EQ(tola.PutMessage(transfers, directed.data(), static_cast<int16_t>(directed.size())),
            TOLA_SUCCESS);

  // 255 packets at 50 to 200 ms take 13 to 51 s.
  std::vector<long> gaps;
  const bool broadcastArrived = WaitUntil(
      [&] {
        gaps = ToldBroadcastGaps(sim.Output(), 1785).value_or(std::vector<long>{});
        return !gaps.empty();
      },
      90s);
  sending.store(false);
  for (std::thread& thread : threads) thread.join();
  // Everything accepted reaches the reader within a few seconds of line once the senders stop.
  WaitUntil(
      [&] {
        std::lock_guard lock(seenMutex);
        return seen[0].size() >= accepted[0].size() && seen[1].size() >= accepted[1].size();
      },
      20s);
  reading.store(false);
  readerThread.join();

  ASSERT_TRUE(broadcastArrived) << sim.Output();
  EXPECT_TRUE(sim.OutputHas("peer received PGN 0x0EF00, 200 bytes from 0x80 to 0xF9"))
      << sim.Output();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_GT(accepted[s].size(), 1000u);
    EXPECT_EQ(seen[s], accepted[s]);
  }

  // The peer timed each frame as it read it from its line. A machine loaded far past its cores
  // stops it now and then, so a frame read late shows a long gap and the next a short one: the
  // protocol's bounds hold for all but a few gaps, and for every pair of neighbours together, but
  // where the peer was stopped for several frames and read them at once: there the stop (a gap
  // past 200 ms at most five back) and the short gaps after it keep 50 ms a packet together.
  const std::string output = sim.Output();
  ASSERT_EQ(gaps.size(), 255u) << output;
  const long largest = *std::max_element(gaps.begin(), gaps.end());
  std::printf("broadcast gaps on a full line: %ld to %ld ms\n",
              *std::min_element(gaps.begin(), gaps.end()), largest);
  const auto outside =
      std::count_if(gaps.begin(), gaps.end(), [](long gap) { return gap < 50 || gap > 200; });
  EXPECT_LE(outside, 12) << output;
  for (size_t i = 1; i < gaps.size(); ++i) {
    if (gaps[i - 1] + gaps[i] >= 100) continue;
    bool afterAStop = false;
    long sum = gaps[i - 1] + gaps[i];
    for (size_t j = i - 1; j-- > 0 && j + 5 >= i && !afterAStop;) {
      sum += gaps[j];
      afterAStop = gaps[j] > 200 && sum >= 50 * static_cast<long>(i - j + 1);
    }
    EXPECT_TRUE(afterAStop) << "gaps " << i - 1 << " and " << i << ": " << output;
  }
  EXPECT_LE(largest, 750) << output;  // receivers drop a broadcast past this
  tola.Unload();
}

// What the adapter said of its channels holds only while its link is up: once the adapter is lost
// the channels read unavailable, to RP1210A applications and in the shared header, until the next
// link's own status comes.
TEST_F(SerialLinkProcessTest, ChannelsReadUnavailableOnceTheAdapterIsLost) {
  Child& adapter = PlugAdapter({"--baud", "115200"});
  test::Rp1210Library rp;
  ASSERT_NO_FATAL_FAILURE(LoadRp1210(rp));
  const int16_t client = rp.Connect("J1939");
  ASSERT_TRUE(client >= 0 && client < 128) << client;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const test::Bytes info = rp.HardwareStatus(client);
        return !info.empty() && info[0] == 5 && (info[2] & 1) && (info[4] & 1) && (info[10] & 1);
      },
      10s));

  adapter.Terminate();
  EXPECT_EQ(adapter.Wait(), 0);
  ASSERT_TRUE(WaitUntil([] { return LinkState() == lsSearching; }, kHangUpLimit));
  const test::Bytes info = rp.HardwareStatus(client);
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(info[0], 4);   // no link
  EXPECT_EQ(info[2], 0);   // CAN 1
  EXPECT_EQ(info[4], 0);   // J1708
  EXPECT_EQ(info[6], 0);   // CAN 1 again
  EXPECT_EQ(info[10], 0);  // CAN 2
  const std::optional<TSharedHeader> header = ReadHeader();
  ASSERT_TRUE(header);
  for (uint8_t status : header->StatusBytes) EXPECT_EQ(status, 0);
  EXPECT_EQ(rp.ClientDisconnect(client), 0);
  rp.Unload();
}

}  // namespace
}  // namespace tola
