// An application in a process of its own: loads libTOLA.so with dlopen (which starts the server
// when none runs), connects, reports "connected" on stdout, and holds the connection until its
// stdin closes. Each line "status" on stdin is answered with "status <hex>" (TOLA_GetStatus).
// Then it disconnects and exits normally, so the library's unload uncounts the process as an
// application's exit does.
//
// Usage: e2e-client <path of libTOLA.so>
// Exit status: 0 connected, 2 library not loaded, 3 no connection.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "client/TOLA.h"
#include "tests/helpers/HelpOption.h"

int main(int argc, char** argv) {
  if (const auto status = tola::test::AnsweredCommandLine(
          argc, argv, "e2e-client",
          "usage: e2e-client LIBRARY\n"
          "Loads LIBRARY (libTOLA.so), connects, prints \"connected\" and holds the connection "
          "until stdin closes;\n\"status\" on stdin is answered with the connection's status.\n",
          TOLA_VERSION)) {
    return *status;
  }
  if (argc != 2) return 64;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto connect = reinterpret_cast<decltype(&TOLA_Connect)>(dlsym(library, "TOLA_Connect"));
  auto disconnect = reinterpret_cast<decltype(&TOLA_Disconnect)>(dlsym(library, "TOLA_Disconnect"));
  auto status = reinterpret_cast<decltype(&TOLA_GetStatus)>(dlsym(library, "TOLA_GetStatus"));
  if (connect == nullptr || disconnect == nullptr || status == nullptr) return 2;
  TOLA_HANDLE handle = connect();
  if (handle == nullptr) return 3;
  std::printf("connected\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strcmp(line, "status\n") == 0) {
      std::printf("status %x\n", static_cast<unsigned>(status(handle)));
      std::fflush(stdout);
    }
  }
  disconnect(handle);
  dlclose(library);
  return 0;
}
