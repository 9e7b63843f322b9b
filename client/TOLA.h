/**
 * @file TOLA.h
 * @brief The client library libTOLA.so: connect to the adapter server, set receive filters, send
 * and receive CAN, J1939 and J1708 messages, claim J1939 addresses and read the adapter's status.
 *
 * Loading the library starts the server TOLAserver when none runs (TOLA_SERVER names another
 * program, TOLA_NO_AUTOSTART=1 turns the start off), and a later call that finds it gone (crashed,
 * killed) starts another. A server ended on purpose (a stop signal, the user's Yes to its close
 * question) is not replaced: TOLA_GetStatus reads 0x10103 until a process loads the library anew
 * and starts one. Every function may be called from any thread, and from inside the lost-address
 * callback (see TAddressLostCallback); in a process forked after the library was loaded, every
 * function fails (null or TOLA_BAD_HANDLE). Unloading the library waits for the calls under way on
 * other threads.
 *
 * Messages (TOLA_PutMessage, TOLA_GetMessage) are byte arrays whose first byte is the kind;
 * multi-byte fields are little-endian:
 *
 *   kind 1, 4 (CAN 1, 2, 29-bit id), 0x81, 0x84 (11-bit id): id u32, 0..8 data bytes   5..13 bytes
 *     01 F1 FE 00 18 AA BB        CAN 1, id 0x1800FEF1, data AA BB
 *     The id lies within its length: at most TOLA_CAN29_MAX_ID (0x1FFFFFFF) for kinds 1 and 4,
 *     TOLA_CAN11_MAX_ID (0x7FF) for 0x81 and 0x84; a larger one is refused (TOLA_BAD_LENGTH).
 *   kind 2, 5 (J1939 on CAN 1, 2): [1] PS (PGN byte 0), [2] PF, [3] data page (bit 0),
 *     [4] priority (bits 0-2; bit 7 set = send as a broadcast transfer), [5] source,
 *     [6] destination (255 = global), [7..] 0..1785 data bytes                        7..1792 bytes
 *     02 F1 FE 00 06 80 FF 11 22  PGN 0xFEF1, priority 6, from 0x80 to all, data 11 22
 *     Received messages carry 0 in [1] when PF < 240 and 255 in [6] when PF >= 240.
 *   kind 3 (J1708): [1] priority (sending) or 255 (received), [2] MID, [3..] data      4..507 bytes
 *     At least one data byte: a MID alone is refused (TOLA_BAD_LENGTH).
 *   kind 0x20: [1] server request type, [2..] its data (sending); the server's replies
 *     0x01 (acknowledgement) and 0x09 arrive the same way                             2..2050 bytes
 *     Raw frames meet their kinds' limits, else they are refused (TOLA_BAD_LENGTH): a CAN (type
 *     0x20) or J1939 (0x30, 0x35) frame carries its 5-byte head and at most 8 data bytes, a CAN
 *     id fits its length (data[0] bit 4 marks 29 bits); a J1708 message (0x40) has a data byte
 *     after its MID.
 *     20 20 11 F1 FE 00 18 AA BB  raw CAN 1 frame, id 0x1800FEF1, data AA BB
 *
 * A message with more than 8 J1939 data bytes travels by the J1939 transport protocol: as a
 * broadcast transfer when the destination is 255 or bit 7 of the priority byte is set, else as a
 * directed transfer, which needs an address claimed on this connection's channel of the message.
 * Received transfers are reassembled and delivered whole. Both ends need a J1939 filter on the
 * channel: the server hands transport frames only to connections whose J1939 filter there passes
 * something. A receiver's filter must pass the transported message (its PGN, priority, source and
 * destination as announced); a directed sender without one never hears its peer's answers (CTS,
 * EndOfMsgAck) and its transfer times out.
 *
 * Received messages wait in the connection's queue for TOLA_GetMessage, oldest first. The queue
 * holds at most 65,536 messages; while it is full, newly received messages are dropped (the ones
 * already waiting are kept), so an application reads its messages at least as fast as they come.
 *
 * J1939 addresses: each connection holds at most one claim per channel (kinds 2 and 5), and the
 * two channels' claims stand, are defended and are lost each on its own. Against other nodes, and
 * between two connections of this server, the lower NAME (read as a 64-bit number, byte 0 least
 * significant) keeps the address, whoever claimed first; the connection that loses is told with
 * the winner's NAME and gives the address up. Two connections with equal NAMEs: the one that
 * claimed later is told and decides as against a node on the bus (channel 1 gives up, channel 2
 * defends up to ten times). A node that lost its address sends nothing more from it: the loss
 * ends the connection's transfers on that address, both ways, without a frame more (no packet, no
 * answer, no Abort); a transfer of ours that was running has failed, whatever its receiver says
 * later, and one to us is not delivered. Of the transfer frames (TP.CM, TP.DT) from that address
 * queued before the loss was known, those still waiting in the connection's queue are dropped by
 * the server as it reads them, and so are those from an address the connection released; those
 * the server had already handed to the adapter's line go out, as from a CAN controller's transmit
 * queue (at most some 40 ms of line: 28 ms of the server's lead at 115200 bit/s and the link's).
 * Single frames the application put from the address before the loss go out as put. A claim is
 * sent only while the link is connected
 * (TOLA_GetStatus 0x10102): one made while it is not is refused with TOLA_CLAIM_FAILED, since the
 * server sends nothing that reached it while no link was up. Claims are not announced again by
 * themselves when a link comes up (only when a node asks for them with a global Request for
 * Address Claimed): after the adapter was lost, claim again once the link is connected.
 *
 * What the library does not do: a J1939 Request (PF 0xEA) or Acknowledgement (PF 0xE8) from the
 * bus reaches an application only while the server's transport mode is on (the RP1210A library's
 * application packetizing), never otherwise, whatever its filter; an application that holds a
 * claim on a channel receives each Address Claimed frame from the bus there twice when its filter
 * passes it too (once as it is handed to the claim's defence, once by the filter). A lost address
 * is given up without a "Cannot Claim", and a Request for Address Claimed from the bus is not
 * answered by the library.
 */
#ifndef TOLA_H
#define TOLA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A connection: an opaque value, never reused within a process, not even after the library was
    unloaded and loaded again. */
typedef struct TOLA_Connection* TOLA_HANDLE;

/** Result codes. Status reads return TOLA_SUCCESS OR the value read. */
#define TOLA_SUCCESS 0x10000u
#define TOLA_BAD_HANDLE 0xFFFFu        /**< not a live connection, or a required null pointer */
#define TOLA_CLAIM_BAD_ADDRESS 0x1101u /**< address 254 or 255 */
#define TOLA_CLAIM_FAILED 0x1102u      /**< not open, link not up, not queued, or lost in 250 ms */
#define TOLA_FILTER_BAD_ARGS 0x1201u   /**< protocol or operation outside the table */
#define TOLA_FILTER_NO_ACK 0x1202u     /**< not queued, or no acknowledgement within 1000 ms */
#define TOLA_FILTER_REFUSED 0x1203u    /**< the server acknowledged with a failure status */
#define TOLA_SEND_FAILED 0x2000u       /**< not sent or not started; a disconnect not finished */
#define TOLA_NOT_CLAIMED 0x2003u       /**< directed transport without a claimed address */
#define TOLA_TRANSPORT_BUSY 0x2004u    /**< a transport to that destination still runs */
#define TOLA_BAD_LENGTH 0x2005u        /**< length outside the range of the kind, or CAN id */

/** The largest CAN identifier of each length (kinds 0x81, 0x84 and kinds 1, 4). */
#define TOLA_CAN11_MAX_ID 0x7FFu
#define TOLA_CAN29_MAX_ID 0x1FFFFFFFu

/** Largest message TOLA_GetMessage delivers (a raw reply of 2048 data bytes). */
#define TOLA_MAX_MESSAGE 2050

/**
 * Argument of TOLA_ConfigFilter. Only the bytes the operation needs are read: none of Entry for
 * operations 1 and 2; for 3 and 4, 7 bytes (J1939), 8 (CAN) or 1 (J1708).
 *
 * Operation: 1 pass everything, 2 pass nothing, 3 pass what matches the entry, 4 stop passing it.
 * For CAN only the low four bits count, and bit 7 of operation 4 marks an 11-bit entry.
 * Protocol: low four bits 1 CAN 1, 2 J1939 on CAN 1, 3 J1708, 4 CAN 2, 5 J1939 on CAN 2;
 * bit 7 marks an 11-bit CAN entry for operation 3.
 * Entry: J1939: flags (bit 0 PGN, 1 priority, 2 source, 3 destination), PGN (3 bytes, least
 * significant first), priority, source, destination. CAN: mask u32, value u32 (little-endian).
 * J1708: the MID.
 */
typedef struct TFilterRequest {
  uint8_t Operation;
  uint8_t Protocol;
  uint8_t Entry[8];
} TFilterRequest;

/**
 * Called on the connection's receive thread when another node takes this connection's claimed
 * address, after the claim has ended: a TOLA_ClaimAddress waiting on that claim fails, the
 * connection's transfers on the address have ended, and a claim made from inside the callback
 * (another address, say) stands and is defended. A loss that comes while the callback runs is told
 * once it has returned.
 *
 * The callback may call any function, on its own connection or another, and gets the answer a call
 * from any other thread gets: on its own connection, TOLA_ConfigFilter gets the server's
 * acknowledgement and TOLA_ClaimAddress is defended and can be lost within its 250 ms, though
 * both come through the very thread the callback runs on (it takes them itself while it waits).
 * TOLA_Disconnect of another connection completes even when that connection's callback runs at
 * the same time (and disconnects this one, say): it does not wait for that callback, and the
 * connection is closed as TOLA_Disconnect says once the callback has returned. The one exception:
 * TOLA_Disconnect of its own connection is refused with TOLA_BAD_HANDLE (the connection stays
 * open); call it from another thread. While the callback runs, and waits in none of the calls
 * above, its connection handles nothing it receives but the plain frames TOLA_GetMessage takes:
 * transfers to it wait, and other threads' TOLA_ConfigFilter and TOLA_ClaimAddress on it answer as
 * if the server and the bus were silent. So a callback returns promptly.
 * @param[in] address the lost address in the low eight bits
 */
typedef void (*TAddressLostCallback)(uint32_t address);

/**
 * Opens a connection to the server through a free slot of the shared area.
 * @returns the handle, or null when all sixteen slots are taken or the shared area cannot be
 * opened.
 */
TOLA_HANDLE TOLA_Connect(void);

/**
 * Closes a connection: its filters are set to pass nothing, its transfers are stopped (a directed
 * transfer in progress, either way, ends with a TP.CM Abort to its peer), its unread messages are
 * dropped, and every message it accepted is handed to the server before the connection's slot is
 * given back. The call waits for that as long as the server keeps reading the connection's
 * messages (a full queue takes about a second of the adapter's line, longer while other
 * connections share it), and gives up once the server has read none of them for 2 s, counted from
 * its last read that this connection saw (a stall its refused sends already waited through is not
 * waited out again), or at once when no server runs or the adapter's link is not connected (what
 * waits then would never go out). While the connection's lost-address callback runs, the call
 * does not wait for it: the connection is closed that way once the callback has returned (the
 * call then answers TOLA_SUCCESS). Unloading the library (at process exit) closes every open
 * connection the same way, all of them in one wait, and waits as well for the TOLA_Disconnect
 * calls under way on other threads and the closes they left to a callback's return. The handle is
 * invalid from the moment the call begins, whatever the result: every call on it that comes
 * later, on any thread, answers TOLA_BAD_HANDLE (calls under way by then end first).
 *
 * When the disconnect cannot finish, the connection is closed all the same: the messages the
 * server had not read are dropped, and none of them goes out later. When another process holds
 * the shared area's lock for more than a second as the connection leaves, its slot is given up
 * rather than freed: the server frees it within about a second once the lock is free again, so no
 * slot is kept for the life of the process. A freed slot starts clean: every filter table of it
 * passes nothing and the adapter is told.
 * @param[in] handle a handle from TOLA_Connect
 * @returns TOLA_SUCCESS when every message the connection accepted reached the server and its slot
 * is free again; TOLA_SEND_FAILED when the disconnect could not finish (see above);
 * TOLA_BAD_HANDLE (also from the connection's own lost-address callback, which leaves it open).
 */
uint32_t TOLA_Disconnect(TOLA_HANDLE handle);

/**
 * Changes a receive filter and waits (at most 1000 ms) for the server's acknowledgement.
 * @param[in] handle  the connection
 * @param[in] request the filter command (TFilterRequest)
 * @returns TOLA_SUCCESS; TOLA_BAD_HANDLE (handle, or null request); TOLA_FILTER_BAD_ARGS,
 * TOLA_FILTER_NO_ACK or TOLA_FILTER_REFUSED.
 */
uint32_t TOLA_ConfigFilter(TOLA_HANDLE handle, const TFilterRequest* request);

/**
 * Takes the oldest received message, without waiting.
 * @param[in]  handle the connection
 * @param[out] buffer receives the message
 * @param[in]  size   bytes available in buffer; a longer message is taken and discarded
 * @returns the message's length; 0 when there is none (or it was discarded); TOLA_BAD_HANDLE
 * (handle, or null buffer).
 */
uint32_t TOLA_GetMessage(TOLA_HANDLE handle, uint8_t* buffer, uint16_t size);

/**
 * Queues a message for sending (see the file comment for the kinds). A J1939 message with more
 * than 8 data bytes starts a transfer in the background, whose outcome is not reported.
 * A message accepted goes out on the adapter's link unless that link is lost, or the server itself
 * ends (killed, crashed), meanwhile: what the server accepted but had not yet carried is then lost
 * without a report.
 * Messages for the adapter (frames, transfers and raw adapter requests; not the server's own filter
 * and mode requests) are refused with TOLA_SEND_FAILED while the link is not connected
 * (TOLA_GetStatus other than 0x10102): the server sends nothing that reached it while no link was
 * up. Frames are refused the same way while the connection's queue is full, and while one of its
 * transfers waits for its turn on the line (the transfer's frames queue behind the connection's
 * own; while a transfer runs, only a few frames wait at a time): offer a refused frame again later.
 * @param[in] handle  the connection
 * @param[in] message the message
 * @param[in] length  its length in bytes
 * @returns TOLA_SUCCESS; TOLA_BAD_HANDLE (handle, or null message); TOLA_SEND_FAILED,
 * TOLA_NOT_CLAIMED, TOLA_TRANSPORT_BUSY or TOLA_BAD_LENGTH.
 */
uint32_t TOLA_PutMessage(TOLA_HANDLE handle, const uint8_t* message, int16_t length);

/**
 * Claims a J1939 address with a NAME, and defends it against other nodes from then on (see the
 * file comment for who wins).
 * @param[in] handle  the connection
 * @param[in] kind    2 (CAN 1) or 5 (CAN 2)
 * @param[in] address 0..253
 * @param[in] name    the 8-byte NAME, in the byte order of the Address Claimed message
 * @returns TOLA_SUCCESS when the claim stood for 250 ms; TOLA_BAD_HANDLE (handle, or null name);
 * TOLA_CLAIM_BAD_ADDRESS; TOLA_CLAIM_FAILED (lost within 250 ms; and, with nothing claimed or
 * sent, for any other kind and while the link is not connected).
 */
uint32_t TOLA_ClaimAddress(TOLA_HANDLE handle, uint8_t kind, uint8_t address, const uint8_t* name);

/**
 * Gives up the address claimed on a channel; nothing is sent.
 * @param[in] handle the connection
 * @param[in] kind   2 (CAN 1) or 5 (CAN 2); any other kind changes nothing
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE.
 */
uint32_t TOLA_ReleaseAddress(TOLA_HANDLE handle, uint8_t kind);

/**
 * The state of the server's link to the adapter.
 * @param[in] handle the connection
 * @returns 0x10100 stopped, 0x10101 searching, 0x10102 connected, 0x10103 no server; or
 * TOLA_BAD_HANDLE.
 */
uint32_t TOLA_GetStatus(TOLA_HANDLE handle);

/**
 * The adapter's version bytes: boot major, boot minor, application major, application minor and
 * two further bytes (all 0xFF before the adapter first answered).
 * @param[in]  handle the connection
 * @param[out] buffer 6 bytes
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE (handle, or null buffer).
 */
uint32_t TOLA_GetAdapterVersion(TOLA_HANDLE handle, uint8_t* buffer);

/**
 * The adapter's status: [0] link state (0 stopped, 1 searching, 2 connected, 3 no server),
 * [1] connections in use, [2..5] status of CAN 1, CAN 2, J1708 and other.
 * @param[in]  handle the connection
 * @param[out] buffer 6 bytes
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE (handle, or null buffer).
 */
uint32_t TOLA_GetAdapterStatus(TOLA_HANDLE handle, uint8_t* buffer);

/**
 * Sets the function called when this connection loses its claimed address.
 * @param[in] handle   the connection
 * @param[in] callback the function; null removes it
 * @returns TOLA_SUCCESS, or TOLA_BAD_HANDLE.
 */
uint32_t TOLA_RegAddressLostCallback(TOLA_HANDLE handle, TAddressLostCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* TOLA_H */
