// A stand-in for the server in the library's start tests: publishes its process id in the shared
// area, reports the link as searching once it has seen the process count rise (a server reads
// stopped from its start), and leaves when the count falls back to zero (or on SIGTERM, or after
// 30 s), clearing its id as the server does.

#include <csignal>

#include "platform/Process.h"
#include "platform/Tick.h"
#include "tests/helpers/HelpOption.h"
#include "wire/Zelipc.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
}

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "client_fake_server",
          "usage: client_fake_server [--help] [--version]\n"
          "Stands in for the server in the library's start tests: publishes its id and leaves when "
          "the process count falls back to zero.\n",
          TOLA_VERSION)) {
    return *status;
  }
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  tola::TZelQueue queue(tola::TZelQueue::sdServer, tola::CurrentProcessId());
  bool counted = false;
  for (int turn = 0; turn < 6000 && !stopRequested; ++turn) {
    const uint16_t count = std::atomic_ref<uint16_t>(queue.Header().ProcessCount).load();
    if (count > 0 && !counted) {
      counted = true;
      // Tells the test it has seen the count, so an unload after this is noticed.
      std::atomic_ref<int16_t>(queue.Header().LinkState).store(tola::lsSearching);
    }
    if (counted && count == 0) break;
    tola::SleepMs(5);
  }
  return 0;
}
