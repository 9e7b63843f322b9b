/*
 * The install check's application: built against the installed TOLA.h with the flags pkg-config
 * gives for "tola", linked to the installed libTOLA.so. Loading the library starts the server (the
 * installed one: no TOLA_SERVER); the program waits for the link to the adapter and prints the
 * adapter's version.
 *
 * Exit status: 0 when the version came back (the simulated adapter's: 1.00 boot, 2.05
 * application), 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <TOLA.h>
#include <stdio.h>
#include <time.h>

int main(void) {
  TOLA_HANDLE handle = TOLA_Connect();
  if (handle == NULL) {
    fprintf(stderr, "No connection to the server.\n");
    return 1;
  }
  /* The server needs a few seconds to find the adapter among the serial ports. */
  uint32_t status = TOLA_GetStatus(handle);
  for (int tries = 0; tries < 300 && status != 0x10102; ++tries) {
    const struct timespec pause = {0, 100000000L};
    nanosleep(&pause, NULL);
    status = TOLA_GetStatus(handle);
  }
  uint8_t version[6] = {0};
  const int got = status == 0x10102 && TOLA_GetAdapterVersion(handle, version) == TOLA_SUCCESS &&
                  version[0] != 0xFF;
  TOLA_Disconnect(handle);
  if (!got) {
    fprintf(stderr, "No adapter version (link status 0x%X).\n", (unsigned)status);
    return 1;
  }
  printf("Adapter: boot %u.%02u, application %u.%02u\n", version[0], version[1], version[2],
         version[3]);
  return 0;
}
