/*
 * A small application of the client library: it connects to the server (loading the library
 * starts one when none runs), waits for the adapter, claims a J1939 address, asks the node at
 * 0xF9 for its address claim and for a proprietary group, and says what comes back. Only J1939
 * messages from another node count as answers: the server's own replies (the acknowledgement of
 * the filter command) are shown but prove nothing about the bus.
 *
 * The library is loaded once the command line is read, so --help and a mistyped option never start
 * a server.
 *
 * Built against an installed tree exactly as any application is (README.md, "Install"):
 *   cc -o j1939-request examples/j1939_request.c $(pkg-config --cflags --libs tola) \
 *      -Wl,-rpath,$HOME/tola/lib
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <TOLA.h>

/* The example's own version, told by --version. */
static const char kVersion[] = "1.0";

static const char kUsage[] =
    "usage: j1939-request [SECONDS]\n"
    "Connects to the adapter server through libTOLA.so (loading the library starts a server when\n"
    "none runs), waits up to 10 s for the server's link to the adapter, claims J1939 address 0x80\n"
    "on CAN 1, asks every node for its address claim and the node at 0xF9 for PGN 0xEF00, and\n"
    "says what comes back for SECONDS (1 to 3600, default 3; given once).\n"
    "Exit status: 0 when another J1939 node answered, 1 otherwise, 2 for a wrong command line.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

/* What to do when the server does not reach the adapter, or does not start. */
static const char kSearchingHelp[] =
    "The server has not found the adapter. To see why, end it (it ends by itself 3 s after its\n"
    "last application) and start it by hand:\n"
    "  TOLA_DEBUG=1 TOLAserver\n"
    "names on standard error each serial port and USB device it tries and why it passed it over\n"
    "(no such file, permission denied, held by another program, no answer). A serial port it\n"
    "does not try can be named in TOLA_EXTRA_PORTS (colon-separated paths); for ports and USB\n"
    "devices your user may not open, see the section \"Permissions\" of README.md.\n";
static const char kNoServerHelp[] =
    "No server runs: libTOLA.so could not start TOLAserver. Run this program again with\n"
    "TOLA_DEBUG=1 to see where the library looked for it and why the start failed.\n";

/* The library's functions, bound after the load. */
static struct {
  __typeof__(&TOLA_Connect) Connect;
  __typeof__(&TOLA_Disconnect) Disconnect;
  __typeof__(&TOLA_GetStatus) GetStatus;
  __typeof__(&TOLA_GetAdapterVersion) GetAdapterVersion;
  __typeof__(&TOLA_ConfigFilter) ConfigFilter;
  __typeof__(&TOLA_ClaimAddress) ClaimAddress;
  __typeof__(&TOLA_PutMessage) PutMessage;
  __typeof__(&TOLA_GetMessage) GetMessage;
} api;

/* Loads libTOLA.so (beside this program, else by the loader's search) and binds its functions.
 * The folder is found through /proc rather than left to the program's run path, which a
 * dlopen wrapped by another library (a sanitizer's, say) does not apply. */
static int LoadLibrary(void) {
  char path[4096];
  void* library = NULL;
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (slash != NULL && (size_t)(slash - path) + sizeof "/libTOLA.so.1" <= sizeof path) {
      strcpy(slash, "/libTOLA.so.1");
      library = dlopen(path, RTLD_NOW);
    }
  }
  if (library == NULL) library = dlopen("libTOLA.so.1", RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "Cannot load libTOLA.so: %s\n", dlerror());
    return 0;
  }
#define BIND(name) (*(void**)& api.name = dlsym(library, "TOLA_" #name)) != NULL
  return BIND(Connect) && BIND(Disconnect) && BIND(GetStatus) && BIND(GetAdapterVersion) &&
         BIND(ConfigFilter) && BIND(ClaimAddress) && BIND(PutMessage) && BIND(GetMessage);
#undef BIND
}

enum { kOurAddress = 0x80, kPeerAddress = 0xF9, kJ1939Channel1 = 2 };

static void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static const char* LinkState(uint32_t status) {
  switch (status & 0xFF) {
    case 0:
      return "stopped";
    case 1:
      return "searching";
    case 2:
      return "connected";
    default:
      return "no server";
  }
}

/* A J1939 request (PGN 0xEA00) for `pgn`, sent to `destination`. */
static uint32_t Request(TOLA_HANDLE handle, uint8_t destination, uint32_t pgn) {
  const uint8_t message[] = {kJ1939Channel1,
                             0x00,
                             0xEA,
                             0x00,
                             6,
                             kOurAddress,
                             destination,
                             (uint8_t)pgn,
                             (uint8_t)(pgn >> 8),
                             (uint8_t)(pgn >> 16)};
  return api.PutMessage(handle, message, (int16_t)sizeof message);
}

enum { kPgnAddressClaimed = 0x00EE00, kPgnAsked = 0x00EF00, kAckType = 0x01, kJ1939Filter = 0x34 };

static void PrintBytes(const uint8_t* message, uint32_t length) {
  const uint32_t pgn = (uint32_t)message[3] << 16 | (uint32_t)message[2] << 8 | message[1];
  printf("  J1939 PGN 0x%05X priority %u from 0x%02X to 0x%02X, %u bytes:", (unsigned)pgn,
         message[4] & 7u, message[5], message[6], (unsigned)(length - 7));
  for (uint32_t i = 7; i < length && i < 7 + 16; ++i) printf(" %02X", message[i]);
  printf("%s\n", length > 7 + 16 ? " ..." : "");
}

/* Says what one message is. @returns 1 when it is a J1939 message from another node (an answer
 * from the bus), 0 otherwise. `lastClaim` holds the last address claim seen, to recognise the
 * second copy the server hands to a node that holds a claim. */
static int DescribeMessage(const uint8_t* message, uint32_t length, uint8_t lastClaim[15]) {
  if (message[0] == 0x20 && length >= 4 && message[1] == kAckType && message[2] == kJ1939Filter) {
    printf("Server: the J1939 filter is set (acknowledgement, status %u)\n", message[3]);
    return 0;
  }
  if (length < 7 || (message[0] != 2 && message[0] != 5)) {
    printf("Server message of kind 0x%02X, %u bytes (not from the bus)\n", message[0],
           (unsigned)length);
    return 0;
  }
  const uint32_t pgn = (uint32_t)message[3] << 16 | (uint32_t)message[2] << 8 | message[1];
  if (message[5] == kOurAddress) {
    printf("Our own message came back:\n");
    PrintBytes(message, length);
    return 0;
  }
  if (pgn == kPgnAddressClaimed && length == 15) {
    if (memcmp(lastClaim, message, 15) == 0) {
      /* Not counted: it is the copy of a message already counted. */
      printf(
          "The same claim again: an application that holds an address gets each claim twice,\n"
          "once for the defence of its own claim and once through its filter.\n");
      PrintBytes(message, length);
      return 0;
    } else {
      printf("Node 0x%02X claims its address (answer to the request for address claims):\n",
             message[5]);
      memcpy(lastClaim, message, 15);
    }
  } else if (pgn == kPgnAsked && message[6] == kOurAddress) {
    printf("Node 0x%02X answers the request for PGN 0x%05X with %u bytes%s:\n", message[5],
           (unsigned)pgn, (unsigned)(length - 7),
           length > 7 + 8 ? " (a multi-packet transfer)" : "");
  } else {
    printf("Node 0x%02X sends PGN 0x%05X:\n", message[5], (unsigned)pgn);
  }
  PrintBytes(message, length);
  return 1;
}

int main(int argc, char** argv) {
  int seconds = 3;
  int secondsGiven = 0;
  for (int i = 1; i < argc; ++i) {
    char* end = NULL;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("j1939-request %s\n", kVersion);
      return 0;
    }
    const long value = strtol(argv[i], &end, 10);
    if (argv[i][0] == '-' || *end != '\0' || end == argv[i] || value <= 0 || value > 3600) {
      fprintf(stderr, "j1939-request: %s %s (try --help)\n",
              argv[i][0] == '-' ? "unknown option" : "not a number of seconds:", argv[i]);
      return 2;
    }
    if (secondsGiven++ > 0) {
      fprintf(stderr, "j1939-request: SECONDS given twice: %s (try --help)\n", argv[i]);
      return 2;
    }
    seconds = (int)value;
  }
  if (!LoadLibrary()) return 1;

  TOLA_HANDLE handle = api.Connect();
  if (handle == NULL) {
    fprintf(stderr, "No connection to the server.\n");
    return 1;
  }

  uint32_t status = api.GetStatus(handle);
  for (int tries = 0; tries < 100 && (status & 0xFF) != 2; ++tries) {
    SleepMs(100);
    status = api.GetStatus(handle);
  }
  printf("Link: %s\n", LinkState(status));
  if ((status & 0xFF) == 1) fputs(kSearchingHelp, stderr);
  if ((status & 0xFF) > 2) fputs(kNoServerHelp, stderr);
  if ((status & 0xFF) != 2) {
    api.Disconnect(handle);
    return 1;
  }
  uint8_t version[6];
  if (api.GetAdapterVersion(handle, version) == TOLA_SUCCESS) {
    printf("Adapter: boot %u.%02u, application %u.%02u\n", version[0], version[1], version[2],
           version[3]);
  }

  const TFilterRequest passAll = {1, kJ1939Channel1, {0}};
  const uint8_t name[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  if (api.ConfigFilter(handle, &passAll) != TOLA_SUCCESS) {
    fprintf(stderr, "The server did not set the J1939 filter.\n");
    api.Disconnect(handle);
    return 1;
  }
  if (api.ClaimAddress(handle, kJ1939Channel1, kOurAddress, name) != TOLA_SUCCESS) {
    fprintf(stderr,
            "Address 0x%02X on CAN 1 is held by another node or application: the claim failed.\n",
            kOurAddress);
    api.Disconnect(handle);
    return 1;
  }
  printf("Claimed address 0x%02X on CAN 1\n", kOurAddress);

  Request(handle, 0xFF, 0x00EE00); /* who is there? every node answers with its claim */
  Request(handle, kPeerAddress, 0x00EF00);

  uint8_t message[TOLA_MAX_MESSAGE];
  uint8_t lastClaim[15] = {0};
  int answers = 0;
  for (int waited = 0; waited < seconds * 1000; waited += 10) {
    uint32_t length;
    while ((length = api.GetMessage(handle, message, sizeof message)) > 0 &&
           length != TOLA_BAD_HANDLE) {
      answers += DescribeMessage(message, length, lastClaim);
    }
    SleepMs(10);
  }
  api.Disconnect(handle);
  if (answers == 0) {
    printf(
        "No other J1939 node answered within %d s: nothing on the bus sent an address claim or "
        "the requested group.\n",
        seconds);
    return 1;
  }
  printf("%d J1939 messages from other nodes\n", answers);
  return 0;
}
