/**
 * @file TolaNotify.h
 * @brief Private entries of libTOLA.so for the RP1210A library only, not part of the public
 * interface (TOLA.h): one lets a reader sleep until its connection has a message instead of polling
 * TOLA_GetMessage, one sends without TOLA_PutMessage's wait, one tells of a lost address with a
 * context, so a library serving several clients knows whose it was, and one tells how far a
 * connection's sending has come, so a disconnect can let its transfers end first. Exported under
 * their own symbol version, TOLA_PRIVATE_1.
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

/**
 * TOLA_PutMessage for a caller that keeps messages back itself and offers them again later: it
 * never waits. A long J1939 message to a node that a transfer still runs to is refused at once
 * (TOLA_PutMessage waits 25 ms and asks once more), and so is a J1939 single frame to a node that
 * a transfer of this connection still runs to, so a caller that offers each node's messages
 * oldest first gets them to the node in that order. Messages to all (destination 255, or PF >=
 * 240) are never held behind a transfer.
 * @param[in] handle  the connection
 * @param[in] message a TApiMessage, as for TOLA_PutMessage
 * @param[in] length  its length
 * @returns what TOLA_PutMessage returns; TOLA_TRANSPORT_BUSY for either refusal above.
 */
uint32_t TOLA_PutMessageInOrder(TOLA_HANDLE handle, const uint8_t* message, int16_t length);

/**
 * Called on the connection's receive thread when the connection loses a claimed address, at the
 * point TOLA_RegAddressLostCallback's callback is called (just before it): the claim has ended,
 * and so have the connection's transfers from and to that address. It must return quickly and call
 * no TOLA_ function.
 * @param[in] address the lost address in the low eight bits
 */
typedef void (*TOLA_AddressLostNotify)(void* context, uint32_t address);

/**
 * Installs (null removes) the connection's lost-address notification, beside the application's
 * callback. When it returns, a call of the notification it replaced has ended, and that one is
 * never called again; none is called after TOLA_Disconnect.
 * @param[in] handle  the connection
 * @param[in] notify  the notification, or null
 * @param[in] context passed to every call
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE (not a live connection).
 */
uint32_t TOLA_SetAddressLostNotify(TOLA_HANDLE handle, TOLA_AddressLostNotify notify,
                                   void* context);

/** How far a connection's sending has come (TOLA_GetSendProgress). */
typedef struct TOLA_SendProgress {
  /** Its multi-packet transfers still running; each ends by itself (completed, ended by the peer,
      or by the transport protocol's time-outs) unless TOLA_Disconnect stops it first. */
  uint32_t Transfers;
  /** Where the server's reading of the connection's requests stands: it changes whenever the
      server reads one, and only then. */
  uint32_t ReadPosition;
  /** Where the transfers of every connection of the process stand (a connection's transfer may
      wait behind another's to the same node): it changes when the server has read requests of a
      connection that runs one since the last call of any connection, and only then. A transfer
      that starts, fails or ends changes nothing by itself. */
  uint32_t TransfersRead;
} TOLA_SendProgress;

/**
 * Tells how far the connection's sending has come, without waiting. A caller that lets the
 * connection's transfers end before it disconnects looks again now and then: TOLA_Disconnect
 * stops any that still run. A stall these calls saw (requests waiting, none read) counts toward
 * TOLA_Disconnect's own limit from when they first saw it, so a caller that gave up on a stalled
 * server is not kept waiting the whole limit a second time.
 * @param[in]  handle   the connection
 * @param[out] progress filled in
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE (not a live connection, or a null progress).
 */
uint32_t TOLA_GetSendProgress(TOLA_HANDLE handle, TOLA_SendProgress* progress);

#ifdef __cplusplus
}
#endif

#endif /* TOLA_NOTIFY_H */
