/*
 * The install check's RP1210A application: built against the installed RP1210.h and linked to the
 * installed tl121032.so. It connects a J1939 client (the library loads the installed libTOLA.so
 * beside it, which starts the installed server) and disconnects again. The library reads its vendor
 * file at the connect; with TOLA_DEBUG set it says which file that was.
 *
 * Exit status: 0 when the client connected, 1 otherwise.
 */
#include <RP1210.h>
#include <stdio.h>

int main(void) {
  const int16_t id = RP1210_ClientConnect(NULL, 0, "J1939", 0, 0, 0);
  if (id < 0 || id >= 128) {
    char text[80];
    RP1210_GetErrorMsg(id, text);
    fprintf(stderr, "No RP1210 client: %d, %s\n", id, text);
    return 1;
  }
  RP1210_ClientDisconnect(id);
  printf("RP1210 client %d connected\n", id);
  return 0;
}
