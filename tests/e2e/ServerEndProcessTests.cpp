// The real TOLAserver ended on purpose while an application is connected through libTOLA.so: a stop
// signal ends it without a question, its window shown or not, and neither a stop signal nor the
// user's Yes to the close question is undone by the application's library starting another
// server. A process that loads the library anew starts one; a server killed outright is replaced
// as before. The window is shown, and the user played, by a preload library (WindowPreload.cpp);
// LD_PRELOAD does not mix with the sanitizers' run-time, so those cases skip there.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Process.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/e2e/ServerProcessFixture.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::ClientProcess;
using test::kExitLimit;
using test::kStartLimit;
using test::PublishedServer;
using test::ReadFile;
using test::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kNoServer = 0x10103;
// Long enough for the library to have started a server many times over: it used to within 0.2 s
// of finding the last one gone.
constexpr auto kNoServerSpan = 3s;

class ServerEndTest : public test::ServerProcessTest {
 protected:
  std::string Preload() const { return BinDirectory() + "/libtola_window_preload.so"; }
  bool PreloadBuilt() const { return access(Preload().c_str(), R_OK) == 0; }

  // Starts the server and waits until it has published itself; with `windowShown`, the preload
  // opens its window (and answers the close question with `answer`).
  pid_t StartServer(bool windowShown, const char* answer = nullptr) {
    errors = folder / "server-errors";
    if (windowShown) {
      setenv("LD_PRELOAD", Preload().c_str(), 1);
      if (answer != nullptr) setenv("TOLA_TEST_ANSWER", answer, 1);
    }
    const pid_t server = SpawnServer(errors);
    unsetenv("LD_PRELOAD");
    unsetenv("TOLA_TEST_ANSWER");
    EXPECT_TRUE(
        WaitUntil([&] { return PublishedServer() == static_cast<uint32_t>(server); }, kStartLimit));
    if (windowShown) {
      EXPECT_TRUE(ErrorsSay("window shown")) << ReadFile(errors);
    }
    return server;
  }

  bool ErrorsSay(const std::string& text) {
    return WaitUntil([&] { return ReadFile(errors).find(text) != std::string::npos; }, kStartLimit);
  }

  // Asks the client's status for a while: true when it said "no server" every time and no server
  // of this test ran meanwhile.
  bool NoServerComes(ClientProcess& client) {
    const auto end = std::chrono::steady_clock::now() + kNoServerSpan;
    while (std::chrono::steady_clock::now() < end) {
      const uint32_t status = client.Status();
      if (status != kNoServer || !ServerProcesses().empty()) {
        ADD_FAILURE() << "status " << std::hex << status << ", servers "
                      << ServerProcesses().size();
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  fs::path errors;
};

// A stop signal at a logout or shutdown finds the window shown and a client connected: the server
// ends in order at once, asks nothing, and the client's library starts no other.
TEST_F(ServerEndTest, StopSignalEndsTheServerWithItsWindowShownWithoutAQuestion) {
  if (!PreloadBuilt()) GTEST_SKIP() << "no window preload in this build";
  const pid_t server = StartServer(true);
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  ASSERT_NE(client.Status(), kNoServer);

  kill(server, SIGTERM);
  EXPECT_EQ(ServerExitStatus(server), 0) << "still running " << kExitLimit.count() << " s later";
  EXPECT_EQ(ReadFile(errors).find("question:"), std::string::npos) << ReadFile(errors);
  EXPECT_TRUE(NoServerComes(client));
}

// The user answers Yes to "Terminate the server?": it ends and stays ended while its client runs.
TEST_F(ServerEndTest, YesToTheCloseQuestionEndsTheServerForGood) {
  if (!PreloadBuilt()) GTEST_SKIP() << "no window preload in this build";
  const pid_t server = StartServer(true, "yes");
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  ASSERT_NE(client.Status(), kNoServer);

  kill(server, SIGUSR1);  // the tray menu's "Exit"
  EXPECT_TRUE(
      ErrorsSay("question: TOLA clients are still connected. Do you want to terminate the "
                "server?"));
  EXPECT_TRUE(ErrorsSay("answered Yes"));
  EXPECT_EQ(ServerExitStatus(server), 0);
  EXPECT_TRUE(NoServerComes(client));
}

// With the window hidden, as the server usually runs: a stop signal ends it for its clients until a
// process loads the library anew. The server that one starts serves the first client too, and once
// it is killed outright the first client's library replaces it, as after any crash.
TEST_F(ServerEndTest, StoppedServerIsReplacedOnlyByANewLoadAndKilledOneAsBefore) {
  const pid_t server = StartServer(false);
  ClientProcess client;
  ASSERT_TRUE(client.Connected());
  ASSERT_NE(client.Status(), kNoServer);

  kill(server, SIGTERM);
  ASSERT_EQ(ServerExitStatus(server), 0);
  EXPECT_TRUE(NoServerComes(client));

  ClientProcess newcomer;
  ASSERT_TRUE(newcomer.Connected());
  const uint32_t next = RunningServer();
  ASSERT_NE(next, 0u);
  EXPECT_TRUE(WaitUntil([&] { return client.Status() != kNoServer; }, kStartLimit));

  kill(static_cast<pid_t>(next), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessExists(next); }, kExitLimit));
  // The client's status reads find the server gone and start the next one.
  EXPECT_TRUE(WaitUntil(
      [&] {
        client.Status();
        const uint32_t now = RunningServer();
        return now != 0 && now != next;
      },
      kStartLimit));
}

}  // namespace
}  // namespace tola
