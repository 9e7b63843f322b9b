// adapter-sim: serves the simulated adapter on a pseudo-terminal until SIGTERM or SIGINT.
//
// The first line of standard output is the terminal's path alone, so a script or test can read it
// and open the port. Diagnostics go to standard error.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sim/J1939Peer.h"
#include "sim/PtyAdapter.h"

namespace {

// Zero in peerCts, peerSecond and rate, and an empty link, mean the option was not given.
struct Options {
  std::string link;
  bool loopback = false;
  bool peer = false;
  bool lineRate = false;
  int peerCts = 0;
  int peerSecond = 0;
  int rate = 0;
  int baud = tola::sim::PtyAdapter::kDefaultBaudRate;
};

constexpr char kUsage[] =
    "usage: adapter-sim [--link PATH] [--loopback] [--peer] [--rate N] [--baud N] [--line-rate]\n"
    "                   [--peer-cts N] [--peer-second N]\n"
    "Serves a simulated vehicle-network adapter on a pseudo-terminal until SIGTERM or SIGINT.\n"
    "The first line of its output is the terminal's path alone; the server scans it as a serial\n"
    "port when the path is in TOLA_EXTRA_PORTS (colon-separated), for example:\n"
    "  adapter-sim --link /tmp/adapter &  TOLA_EXTRA_PORTS=/tmp/adapter TOLAserver\n"
    "  --link PATH  keep a symbolic link PATH to the terminal while running\n"
    "  --loopback   send every frame the host sends back as bus traffic: J1939 frames\n"
    "               from the simulated node's own address 0xF9, so they are told apart\n"
    "               from the host's own; CAN and J1708 frames as they are\n"
    "  --peer       put a second J1939 node (address 0xF9) on CAN 1: it answers\n"
    "               requests for Address Claimed and for PGN 0xEF00, and tells on standard\n"
    "               error of each multi-packet message it receives (a broadcast with\n"
    "               the shortest and longest time between its frames, then each)\n"
    "  --peer-cts N packets the node allows per CTS (default 16)\n"
    "  --peer-second N\n"
    "               the node also takes transfers sent to address N (1 to 253), so two\n"
    "               transfers from one application can run at once\n"
    "  --rate N     send N generated J1939 frames per second\n"
    "  --baud N     the adapter's starting line rate in bit/s (default 115200)\n"
    "  --line-rate  move bytes no faster than a serial line at the adapter's rate would\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit\n"
    "SIGUSR1 makes the adapter stop reading from the host (a wedged adapter: the terminal\n"
    "stays open, nothing is drained); SIGUSR2 makes it read again.\n";

// What the command line asks for: a run with options, or an exit with a status.
struct Parsed {
  // When set, main returns this status without running: 0 after --help or --version, 2 after a bad
  // argument.
  Options options;
  std::optional<int> exitStatus;
};

// Only the whole text as a positive decimal int passes: "12x", "0", "-3", "+5" and values past
// int's range all give nullopt.
std::optional<int> ParsePositive(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

Parsed ParseArguments(int argc, char** argv) {
  Parsed parsed;
  Options& options = parsed.options;
  // Prints the message, sets status 2 and returns a copy of `parsed`, so the caller can return it
  // at once.
  const auto fail = [&parsed](const char* what, std::string_view arg) {
    std::fprintf(stderr, "adapter-sim: %s %.*s (try --help)\n", what, static_cast<int>(arg.size()),
                 arg.data());
    parsed.exitStatus = 2;
    return parsed;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A value option given last falls through to the missing-value branch further down.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      parsed.exitStatus = 0;
      return parsed;
    } else if (arg == "--version") {
      std::printf("adapter-sim %s\n", TOLA_VERSION);
      parsed.exitStatus = 0;
      return parsed;
    } else if (arg == "--loopback") {
      options.loopback = true;
    } else if (arg == "--peer") {
      options.peer = true;
    } else if (arg == "--line-rate") {
      options.lineRate = true;
    } else if (arg == "--peer-cts" && hasValue) {
      // The pre-increment takes the value so the loop does not read it as an option. A repeated
      // option overrides the earlier one.
      const std::optional<int> packets = ParsePositive(argv[++i]);
      if (!packets || *packets > 255) return fail("--peer-cts needs 1 to 255, not", argv[i]);
      options.peerCts = *packets;
    } else if (arg == "--peer-second" && hasValue) {
      const std::optional<int> address = ParsePositive(argv[++i]);
      // The second address must differ from the node's own address, kNodeAddress.
      if (!address || *address > 253 || *address == tola::sim::SimAdapter::kNodeAddress) {
        return fail("--peer-second needs an address of 1 to 253 besides the node's own, not",
                    argv[i]);
      }
      options.peerSecond = *address;
    } else if (arg == "--baud" && hasValue) {
      const std::optional<int> baud = ParsePositive(argv[++i]);
      if (!baud) return fail("--baud needs a positive number, not", argv[i]);
      options.baud = *baud;
    } else if (arg == "--link" && hasValue && argv[i + 1][0] != '\0') {
      options.link = argv[++i];
    } else if (arg == "--rate" && hasValue) {
      const std::optional<int> rate = ParsePositive(argv[++i]);
      if (!rate) return fail("--rate needs a positive number, not", argv[i]);
      options.rate = *rate;
    } else if (arg == "--baud" || arg == "--link" || arg == "--rate" || arg == "--peer-cts" ||
               arg == "--peer-second") {
      return fail("a value is missing after", arg);
    } else {
      return fail("unknown option", arg);
    }
  }
  return parsed;
}

// Points `link` at `target`, replacing an older symbolic link but never another kind of file.
bool MakeLink(const std::string& link, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status does not follow the link, so a dangling link still counts as a symbolic link
  // and gets replaced. A path that does not exist gives a status for which exists is false.
  const fs::file_status status = fs::symlink_status(link, error);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    std::fprintf(stderr, "adapter-sim: %s exists and is not a symbolic link\n", link.c_str());
    return false;
  }
  // Made beside it and renamed over it, so the link never names nothing while it is replaced.
  const std::string temporary = link + ".tmp" + std::to_string(getpid());
  // Clears a leftover temporary from an earlier failure; its error is ignored.
  fs::remove(temporary, error);
  fs::create_symlink(target, temporary, error);
  // The rename runs only when the symbolic link was made. On POSIX it replaces the old link in one
  // step.
  if (!error) fs::rename(temporary, link, error);
  if (error) {
    std::fprintf(stderr, "adapter-sim: cannot link %s: %s\n", link.c_str(),
                 error.message().c_str());
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

// Removes `link` only while it still names our terminal, so a newer instance's link survives.
void RemoveLink(const std::string& link, const std::string& target) {
  std::error_code error;
  // A link that cannot be read, or that names another path, is left alone.
  if (std::filesystem::read_symlink(link, error) == target) {
    std::filesystem::remove(link, error);
  }
}

}  // namespace

// Parses the options, blocks the handled signals, builds the terminal adapter and optional peer,
// prints the path and waits for signals; the work itself runs on threads those objects start.
int main(int argc, char** argv) {
  const Parsed parsed = ParseArguments(argc, argv);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const Options* options = &parsed.options;

  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
  // ever takes these signals.
  sigset_t handledSignals;
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGINT);
  sigaddset(&handledSignals, SIGUSR1);
  sigaddset(&handledSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  // A reader of standard output that went away must not end the simulation.
  signal(SIGPIPE, SIG_IGN);

  try {
    // The peer is declared after pty, so it is destroyed first when this block ends.
    tola::sim::PtyAdapter pty(nullptr, options->baud);
    pty.Adapter().SetLoopback(options->loopback);
    pty.HoldToLineRate(options->lineRate);
    std::optional<tola::sim::J1939Peer> peer;
    if (options->peer) {
      tola::sim::J1939Peer::Options peerOptions;
      // Zero keeps the peer's own default for packets per CTS.
      if (options->peerCts > 0) peerOptions.packetsPerCts = options->peerCts;
      // Zero means no second address, because the peer ignores a secondAddress of 0.
      peerOptions.secondAddress = static_cast<uint8_t>(options->peerSecond);
      // The peer calls this with its lock held, on the thread that delivered the last frame. It
      // prints one line, with the gaps between frames only for a broadcast.
      peerOptions.onReceived = [](const tola::sim::J1939Peer::Message& message) {
        std::fprintf(stderr, "adapter-sim: peer received PGN 0x%05X, %zu bytes from 0x%02X",
                     static_cast<unsigned>(message.pgn), message.data.size(), message.source);
        if (message.broadcast) {
          std::fprintf(stderr, " by BAM, frames %lld to %lld ms apart:",
                       static_cast<long long>(message.smallestGap.count()),
                       static_cast<long long>(message.largestGap.count()));
          for (const std::chrono::milliseconds gap : message.gaps) {
            std::fprintf(stderr, " %lld", static_cast<long long>(gap.count()));
          }
        } else {
          std::fprintf(stderr, " to 0x%02X", message.destination);
        }
        std::fprintf(stderr, "\n");
      };
      // The peer hooks the shared adapter's host messages as it is built.
      peer.emplace(pty.SharedAdapter(), std::move(peerOptions));
    }
    // Rate changes are news for whoever watches the diagnostics (tests, the demo).
    pty.SetOnRateChange([](int32_t rate) {
      std::fprintf(stderr, "adapter-sim: line rate %d bit/s\n", static_cast<int>(rate));
    });
    // A failed link ends the run with status 1 before any traffic starts or the path is printed.
    if (!options->link.empty() && !MakeLink(options->link, pty.SlavePath())) return 1;
    if (options->rate > 0) pty.Adapter().StartTraffic(options->rate);

    // Printed only once the link and traffic are set up, so a reader of this line finds the port
    // ready.
    std::printf("%s\n", pty.SlavePath().c_str());
    std::fflush(stdout);

    int received = 0;
    for (;;) {
      // A failed sigwait is simply retried.
      if (sigwait(&handledSignals, &received) != 0) continue;
      if (received == SIGUSR1 || received == SIGUSR2) {
        // SIGUSR2 resumes reading and SIGUSR1 stops it; neither ends the run.
        pty.SetReading(received == SIGUSR2);
        continue;
      }
      // Only SIGTERM or SIGINT get here.
      break;
    }
    // Generated traffic stops before the link goes; the peer and then pty are destroyed as the
    // block ends.
    pty.Adapter().StopTraffic();
    if (!options->link.empty()) RemoveLink(options->link, pty.SlavePath());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "adapter-sim: %s\n", error.what());
    return 1;
  }
  return 0;
}
