/**
 * @file TolaNotify.h
 * @brief A private entry of libTOLA.so for the RP1210A library only, not part of the public
 * interface (TOLA.h): it lets a reader sleep until its connection has a message instead of polling
 * TOLA_GetMessage. Exported under its own symbol version, TOLA_PRIVATE_1.
 */
#ifndef TOLA_NOTIFY_H
#define TOLA_NOTIFY_H

#include <stdint.h>

#include "client/TOLA.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Called on the connection's receive thread after each message is queued for TOLA_GetMessage. It
 * must return quickly and call no TOLA_ function: wake the reader and return.
 */
typedef void (*TOLA_MessageNotify)(void* context);

/**
 * Installs (null removes) the connection's message notification. When it returns, a call of the
 * notification it replaced has ended, and that one is never called again; none is called after
 * TOLA_Disconnect.
 * @param[in] handle  the connection
 * @param[in] notify  the notification, or null
 * @param[in] context passed to every call
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE (not a live connection).
 */
uint32_t TOLA_SetMessageNotify(TOLA_HANDLE handle, TOLA_MessageNotify notify, void* context);

#ifdef __cplusplus
}
#endif

#endif /* TOLA_NOTIFY_H */
