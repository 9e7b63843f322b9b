/*
 * A small application of the client library: it connects to the server (loading the library
 * starts one when none runs), waits for the adapter, claims a J1939 address, asks the node at
 * 0xF9 for its address claim and for a proprietary group, and prints what comes back from the bus.
 *
 * Usage: j1939-request [seconds to listen, default 3]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "client/TOLA.h"

enum { kOurAddress = 0x80, kPeerAddress = 0xF9, kJ1939Channel1 = 2 };

static void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static const char* LinkState(uint32_t status) {
  switch (status & 0xFF) {
    case 0: return "stopped";
    case 1: return "searching";
    case 2: return "connected";
    default: return "no server";
  }
}

/* A J1939 request (PGN 0xEA00) for `pgn`, sent to `destination`. */
static uint32_t Request(TOLA_HANDLE handle, uint8_t destination, uint32_t pgn) {
  const uint8_t message[] = {kJ1939Channel1, 0x00, 0xEA, 0x00, 6, kOurAddress, destination,
                             (uint8_t)pgn, (uint8_t)(pgn >> 8), (uint8_t)(pgn >> 16)};
  return TOLA_PutMessage(handle, message, (int16_t)sizeof message);
}

static void PrintMessage(const uint8_t* message, uint32_t length) {
  if (length >= 7 && (message[0] == 2 || message[0] == 5)) {
    const uint32_t pgn = (uint32_t)message[3] << 16 | (uint32_t)message[2] << 8 | message[1];
    printf("J1939 PGN 0x%05X priority %u from 0x%02X to 0x%02X, %u bytes:", (unsigned)pgn,
           message[4] & 7u, message[5], message[6], (unsigned)(length - 7));
    for (uint32_t i = 7; i < length && i < 7 + 16; ++i) printf(" %02X", message[i]);
    printf("%s\n", length > 7 + 16 ? " ..." : "");
  } else {
    printf("kind 0x%02X, %u bytes\n", message[0], (unsigned)length);
  }
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  TOLA_HANDLE handle = TOLA_Connect();
  if (handle == NULL) {
    fprintf(stderr, "No connection to the server.\n");
    return 1;
  }

  uint32_t status = TOLA_GetStatus(handle);
  for (int tries = 0; tries < 100 && (status & 0xFF) != 2; ++tries) {
    SleepMs(100);
    status = TOLA_GetStatus(handle);
  }
  printf("Link: %s\n", LinkState(status));
  if ((status & 0xFF) != 2) {
    TOLA_Disconnect(handle);
    return 1;
  }
  uint8_t version[6];
  if (TOLA_GetAdapterVersion(handle, version) == TOLA_SUCCESS) {
    printf("Adapter: boot %u.%02u, application %u.%02u\n", version[0], version[1], version[2],
           version[3]);
  }

  const TFilterRequest passAll = {1, kJ1939Channel1, {0}};
  const uint8_t name[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  if (TOLA_ConfigFilter(handle, &passAll) != TOLA_SUCCESS ||
      TOLA_ClaimAddress(handle, kJ1939Channel1, kOurAddress, name) != TOLA_SUCCESS) {
    fprintf(stderr, "The filter or the address claim failed.\n");
    TOLA_Disconnect(handle);
    return 1;
  }
  printf("Claimed address 0x%02X on CAN 1\n", kOurAddress);

  Request(handle, 0xFF, 0x00EE00); /* who is there? every node answers with its claim */
  Request(handle, kPeerAddress, 0x00EF00);

  uint8_t message[TOLA_MAX_MESSAGE];
  int received = 0;
  for (int waited = 0; waited < seconds * 1000; waited += 10) {
    uint32_t length;
    while ((length = TOLA_GetMessage(handle, message, sizeof message)) > 0 &&
           length != TOLA_BAD_HANDLE) {
      PrintMessage(message, length);
      ++received;
    }
    SleepMs(10);
  }
  printf("%d messages received\n", received);
  TOLA_Disconnect(handle);
  return received > 0 ? 0 : 1;
}
