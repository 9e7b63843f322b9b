// tola-host: the server core and the simulated adapter in one headless process. The client
// library starts it through TOLA_SERVER as it would start the real server, so client tests run
// against a whole server without windows or serial ports.
//
// Environment:
//   TOLA_HOST_LOOPBACK=1     the adapter loops host frames back as bus traffic
//   TOLA_HOST_RATE=N         the adapter generates N J1939 frames per second on channel 1
//   TOLA_HOST_PEER_ECHO=1    the J1939 peer on channel 1 sends every multi-packet message back
//   TOLA_HOST_PEER_HOLD=1    it holds the first window of each RTS with a CTS for 0 packets
//   TOLA_HOST_PEER_ABORT=1   it aborts each RTS session after the first window
//   TOLA_HOST_PEER_CTS=N     packets it grants per CTS (default 16)
//   TOLA_HOST_PEER_GAP_MS=N  its pause between broadcast packets (default 50)
//   TOLA_HOST_PEER_STRICT=1  it sends its RTS windows 2 ms a packet and aborts on a CTS meanwhile
//   TOLA_HOST_PEER_DROP=N    packet N of its RTS transfers is lost on the way, once per transfer
//   TOLA_HOST_PEER_CONTEST=<NAME in hex>  it contests every address a client claims, with this NAME
// Ends on SIGTERM or SIGINT, and by itself 3 s after the last client process has gone, or 10 s
// after start when no client ever came.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/InstanceLock.h"
#include "platform/Tick.h"
#include "server/Reclaim.h"
#include "server/Serverobj.h"
#include "sim/J1939Peer.h"
#include "sim/SimConduit.h"
#include "tests/helpers/HelpOption.h"

namespace {

constexpr long kStatusPeriodMs = 400;
constexpr uint32_t kLastClientGraceMs = 3000;
constexpr uint32_t kNoClientLimitMs = 10000;

int EnvInt(const char* name, int fallback = 0) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

tola::sim::J1939Peer::Options PeerOptions() {
  tola::sim::J1939Peer::Options options;
  options.echo = EnvInt("TOLA_HOST_PEER_ECHO") == 1;
  options.holdFirstCts = EnvInt("TOLA_HOST_PEER_HOLD") == 1;
  options.abortAfterFirstWindow = EnvInt("TOLA_HOST_PEER_ABORT") == 1;
  options.packetsPerCts = EnvInt("TOLA_HOST_PEER_CTS", options.packetsPerCts);
  options.bamGap = std::chrono::milliseconds(EnvInt("TOLA_HOST_PEER_GAP_MS", 50));
  if (EnvInt("TOLA_HOST_PEER_STRICT") == 1) {
    options.strictSender = true;
    options.packetGap = std::chrono::milliseconds(2);
  }
  options.dropPacket = EnvInt("TOLA_HOST_PEER_DROP");
  if (const char* name = std::getenv("TOLA_HOST_PEER_CONTEST")) {
    options.contestClaims = true;
    options.name = std::strtoull(name, nullptr, 16);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "tola-host",
          "usage: tola-host [--help] [--version]\n"
          "The server core and the simulated adapter in one headless process, for tests.\n"
          "Settings come from the environment (TOLA_HOST_*); see tests/host/HostMain.cpp.\n",
          TOLA_VERSION)) {
    return *status;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so only the wait below ever takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto instance = tola::InstanceLock::TryAcquire("Global\\TOLA_Server_Lock");
  if (!instance) return 0;  // a server already runs

  auto adapter = std::make_shared<tola::sim::SimAdapter>();
  adapter->SetLoopback(EnvInt("TOLA_HOST_LOOPBACK") == 1);
  tola::sim::J1939Peer peer(adapter, PeerOptions());
  tola::TLinkTable links;
  links[1].Create = [adapter] { return std::make_unique<tola::sim::SimConduit>(adapter); };

  try {
    tola::TTolaServer server(std::move(links));
    if (const int rate = EnvInt("TOLA_HOST_RATE"); rate > 0) adapter->StartTraffic(rate);

    const uint32_t start = tola::GetTickCount();
    bool clientSeen = false;
    uint32_t lastClient = start;
    const timespec period{0, kStatusPeriodMs * 1000000L};
    for (;;) {
      if (sigtimedwait(&stopSignals, nullptr, &period) > 0) break;
      // A client process killed outright must not keep the host alive.
      tola::ReclaimDeadProcesses(server.Queue());
      if (server.GetProcessCount() > 0) {
        clientSeen = true;
        lastClient = tola::GetTickCount();
      } else if (clientSeen ? tola::TicksSince(lastClient) >= kLastClientGraceMs
                            : tola::TicksSince(start) >= kNoClientLimitMs) {
        break;
      }
    }
    adapter->StopTraffic();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tola-host: %s\n", error.what());
    return 1;
  }
  return 0;
}
