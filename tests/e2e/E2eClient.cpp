// An application in a process of its own: loads libTOLA.so with dlopen (which starts the server
// when none runs), connects, reports "connected" on stdout, and holds the connection until its
// stdin closes. Lines on stdin:
//   status   answered with "status <hex>" (TOLA_GetStatus);
//   send N   puts N numbered J1939 frames as fast as the library takes them (a refused put is
//            tried again a millisecond later), then answers "sent N"; frame i is PGN 0xFEF1 on
//            channel 1 from 0x81 to all, data D1 <i low> <i high>;
//   filter OP PROTOCOL
//            answered with "filter <hex>", the result of TOLA_ConfigFilter with that operation
//            and protocol (both decimal) and no entry;
//   open N   opens N more connections, then answers "opened N" (fewer when the slots ran out);
//   fill     puts frames on every connection until each refuses one (its queue is full), then
//            answers "filled N" with the number taken in all; PGN 0xFEF3 from 0x81, data D2;
//   flood    answers "flooding", then puts frames on the first connection as fast as the
//            library takes them until the next line or the end of stdin, and answers
//            "flooded N"; PGN 0xFEF2 from 0x82, data D3;
//   exit     ends the process at once with exit(0), the connections still open, as an
//            application that never disconnects ends: the library's unload closes them;
//   disconnect-exit
//            another thread disconnects the first connection, and once that call is under way
//            (the handle no longer valid) the process ends with exit(0);
//   cross-claims A B
//            opens a second connection; each sets a J1939 filter passing everything on channel 1,
//            registers a lost-address callback and claims A (the first) or B (the second) on
//            channel 1 with the NAME 01 00 00 00 00 00 00 10; answers "claimed <hex> <hex>".
//            Each callback sets that filter again on its own connection, waits (at most 10 s)
//            until the other callback has begun too, disconnects the other connection, and
//            answers "lost <address> filter <hex> disconnect <hex>" (all hex).
// At the end of stdin it disconnects and exits normally, so the library's unload uncounts the
// process as an application's exit does.
//
// Usage: e2e-client <path of libTOLA.so>
// Exit status: 0 connected, 2 library not loaded, 3 no connection.

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "tests/helpers/HelpOption.h"

namespace {

// The two connections of cross-claims, whose lost-address callbacks disconnect each other's.
struct CrossClaims {
  static inline decltype(&TOLA_ConfigFilter) filter = nullptr;
  static inline decltype(&TOLA_Disconnect) disconnect = nullptr;
  static inline TOLA_HANDLE handles[2] = {};
  static inline std::atomic<int> lost{0};
  static constexpr TFilterRequest kPassAll{1, 2, {}};

  template <int I>
  static void OnLost(uint32_t address) {
    const uint32_t filtered = filter(handles[I], &kPassAll);
    ++lost;
    for (int waited = 0; lost.load() < 2 && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t disconnected = disconnect(handles[1 - I]);
    std::printf("lost %x filter %x disconnect %x\n", static_cast<unsigned>(address),
                static_cast<unsigned>(filtered), static_cast<unsigned>(disconnected));
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "e2e-client",
          "usage: e2e-client LIBRARY\n"
          "Loads LIBRARY (libTOLA.so), connects, prints \"connected\" and holds the connection "
          "until stdin closes;\n\"status\" on stdin is answered with the connection's status, "
          "\"send N\" puts N numbered frames\nand answers \"sent N\", \"filter OP PROTOCOL\" sets "
          "a filter without an entry and answers\n\"filter\" with the result, \"open N\" opens N "
          "more connections, \"fill\" fills every connection's queue,\n\"flood\" sends until the "
          "next line, \"exit\" ends the process without disconnecting, \"disconnect-exit\"\n"
          "ends it while another thread disconnects, \"cross-claims A B\" claims A and B on two\n"
          "connections whose lost-address callbacks disconnect each other's.\n",
          TOLA_VERSION)) {
    return *status;
  }
  if (argc != 2) return 64;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto connect = reinterpret_cast<decltype(&TOLA_Connect)>(dlsym(library, "TOLA_Connect"));
  auto disconnect = reinterpret_cast<decltype(&TOLA_Disconnect)>(dlsym(library, "TOLA_Disconnect"));
  auto status = reinterpret_cast<decltype(&TOLA_GetStatus)>(dlsym(library, "TOLA_GetStatus"));
  auto put = reinterpret_cast<decltype(&TOLA_PutMessage)>(dlsym(library, "TOLA_PutMessage"));
  auto filter = reinterpret_cast<decltype(&TOLA_ConfigFilter)>(dlsym(library, "TOLA_ConfigFilter"));
  auto claim = reinterpret_cast<decltype(&TOLA_ClaimAddress)>(dlsym(library, "TOLA_ClaimAddress"));
  auto onLost = reinterpret_cast<decltype(&TOLA_RegAddressLostCallback)>(
      dlsym(library, "TOLA_RegAddressLostCallback"));
  if (connect == nullptr || disconnect == nullptr || status == nullptr || put == nullptr ||
      filter == nullptr || claim == nullptr || onLost == nullptr) {
    return 2;
  }
  TOLA_HANDLE handle = connect();
  if (handle == nullptr) return 3;
  std::vector<TOLA_HANDLE> handles{handle};
  std::printf("connected\n");
  std::fflush(stdout);
  // Whether a line (or the end) waits on stdin, without reading it.
  auto inputWaits = [] {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, 0) == 1;
  };
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned count = 0, operation = 0, protocol = 0, first = 0, second = 0;
    if (std::strcmp(line, "status\n") == 0) {
      std::printf("status %x\n", static_cast<unsigned>(status(handle)));
    } else if (std::sscanf(line, "send %u", &count) == 1) {
      for (unsigned i = 0; i < count; ++i) {
        const uint8_t frame[] = {2,    0xF1, 0xFE, 0,          6,
                                 0x81, 0xFF, 0xD1, uint8_t(i), uint8_t(i >> 8)};
        while (put(handle, frame, sizeof frame) != TOLA_SUCCESS) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      std::printf("sent %u\n", count);
    } else if (std::sscanf(line, "filter %u %u", &operation, &protocol) == 2) {
      const TFilterRequest request{
          static_cast<uint8_t>(operation), static_cast<uint8_t>(protocol), {}};
      std::printf("filter %x\n", static_cast<unsigned>(filter(handle, &request)));
    } else if (std::sscanf(line, "open %u", &count) == 1) {
      unsigned opened = 0;
      for (; opened < count; ++opened) {
        TOLA_HANDLE more = connect();
        if (more == nullptr) break;
        handles.push_back(more);
      }
      std::printf("opened %u\n", opened);
    } else if (std::strcmp(line, "fill\n") == 0) {
      unsigned taken = 0;
      for (TOLA_HANDLE each : handles) {
        const uint8_t frame[] = {2, 0xF3, 0xFE, 0, 6, 0x81, 0xFF, 0xD2};
        while (put(each, frame, sizeof frame) == TOLA_SUCCESS) ++taken;
      }
      std::printf("filled %u\n", taken);
    } else if (std::strcmp(line, "flood\n") == 0) {
      std::printf("flooding\n");
      std::fflush(stdout);
      const uint8_t frame[] = {2, 0xF2, 0xFE, 0, 6, 0x82, 0xFF, 0xD3};
      while (!inputWaits()) {
        if (put(handle, frame, sizeof frame) == TOLA_SUCCESS) {
          ++count;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      std::printf("flooded %u\n", count);
    } else if (std::strcmp(line, "exit\n") == 0) {
      std::exit(0);
    } else if (std::sscanf(line, "cross-claims %x %x", &first, &second) == 2) {
      TOLA_HANDLE other = connect();
      if (other == nullptr) return 3;
      CrossClaims::filter = filter;
      CrossClaims::disconnect = disconnect;
      CrossClaims::handles[0] = handle;
      CrossClaims::handles[1] = other;
      const uint8_t name[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};
      uint32_t claimed[2] = {};
      for (int i : {0, 1}) {
        filter(CrossClaims::handles[i], &CrossClaims::kPassAll);
        onLost(CrossClaims::handles[i], i == 0 ? CrossClaims::OnLost<0> : CrossClaims::OnLost<1>);
        claimed[i] =
            claim(CrossClaims::handles[i], 2, static_cast<uint8_t>(i == 0 ? first : second), name);
      }
      std::printf("claimed %x %x\n", static_cast<unsigned>(claimed[0]),
                  static_cast<unsigned>(claimed[1]));
    } else if (std::strcmp(line, "disconnect-exit\n") == 0) {
      std::thread([disconnect, handle] {
        pthread_setname_np(pthread_self(), "e2e-disconnect");
        disconnect(handle);
      }).detach();
      // The handle is invalid from the moment the call has taken the connection to close it.
      while (status(handle) != TOLA_BAD_HANDLE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::exit(0);
    }
    std::fflush(stdout);
  }
  for (TOLA_HANDLE each : handles) disconnect(each);
  dlclose(library);
  return 0;
}
