/**
 * @file RP1210.h
 * @brief libTL121032.so: the RP1210A application interface to the vehicle-network adapter, over the
 * client library libTOLA.so (loaded at run time, which starts the adapter server when none runs).
 *
 * A client connects to one protocol on one channel and gets a client id 0..127. Its messages and
 * records (multi-byte fields big-endian unless stated):
 *
 *   sent (RP1210_SendMessage)                       read (RP1210_ReadMessage)
 *   J1708: priority, MID, data                      stamp, [echo], MID, data
 *   J1939: PGN (3 bytes, least significant first),  stamp, [echo], PGN (3 bytes, least significant
 *          priority (bit 7 = broadcast transfer),          first), priority, source, destination,
 *          source, destination, data (0..1785)             data
 *   CAN:   0, identifier (2 bytes), data (0..8)     stamp, [echo], 0, identifier (2 bytes), data
 *          1, identifier (4 bytes), data (0..8)     stamp, [echo], 1, identifier (4 bytes), data
 *
 * A sent CAN identifier lies within its length: at most 0x7FF after type 0 (11-bit), at most
 * 0x1FFFFFFF after type 1 (29-bit); no other type byte is taken. A sent J1708 message carries at
 * least one data byte after its MID.
 *
 * stamp: 4 bytes, the millisecond tick when the message was received. echo: present only while
 * echo is on (command RP1210_CMD_SET_ECHO): 0 for a received message, 1 for the copy of one this
 * client sent. Example, J1939 PGN 0xFEF1, priority 6, from 0x00 to all, echo off:
 *   00 12 D6 87  F1 FE 00  06  00  FF  d0 .. d7      (18 bytes)
 *
 * Results are 0 or an error number (RP1210_ERR_...), 128..162; RP1210_ReadMessage returns the
 * negated error number. Every function may be called from any thread. Settings come from the
 * vendor file TL121032.INI, looked for in TOLA_INI_DIR when that is set; else in the etc/ beside
 * the library's own lib/ (so a moved install tree keeps its file; in the build tree, the etc/
 * beside bin/); else in the configuration directory of the install (/etc for a /usr install,
 * <prefix>/etc for others). With TOLA_DEBUG set, the library says which file it read.
 */
#ifndef RP1210_H
#define RP1210_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The application's window: an opaque pointer-sized value, passed back to the message sink. */
typedef void* RP1210_HWND;

/** Error numbers (RP1210_GetErrorMsg gives their texts). */
#define RP1210_ERR_DLL_NOT_INITIALIZED 128
#define RP1210_ERR_INVALID_CLIENT_ID 129
#define RP1210_ERR_CLIENT_ALREADY_CONNECTED 130
#define RP1210_ERR_CLIENT_AREA_FULL 131
#define RP1210_ERR_FREE_MEMORY 132
#define RP1210_ERR_NOT_ENOUGH_MEMORY 133
#define RP1210_ERR_INVALID_DEVICE 134
#define RP1210_ERR_DEVICE_IN_USE 135
#define RP1210_ERR_INVALID_PROTOCOL 136
#define RP1210_ERR_TX_QUEUE_FULL 137
#define RP1210_ERR_TX_QUEUE_CORRUPT 138
#define RP1210_ERR_RX_QUEUE_FULL 139
#define RP1210_ERR_RX_QUEUE_CORRUPT 140
#define RP1210_ERR_MESSAGE_TOO_LONG 141
#define RP1210_ERR_HARDWARE_NOT_RESPONDING 142
#define RP1210_ERR_COMMAND_NOT_SUPPORTED 143
#define RP1210_ERR_INVALID_COMMAND 144
#define RP1210_ERR_TXMESSAGE_STATUS 145
#define RP1210_ERR_ADDRESS_CLAIM_FAILED 146
#define RP1210_ERR_CANNOT_SET_PRIORITY 147
#define RP1210_ERR_CLIENT_DISCONNECTED 148
#define RP1210_ERR_CONNECT_NOT_ALLOWED 149
#define RP1210_ERR_CHANGE_MODE_FAILED 150
#define RP1210_ERR_BUS_OFF 151
#define RP1210_ERR_COULD_NOT_TX_ADDRESS_CLAIMED 152
#define RP1210_ERR_ADDRESS_LOST 153
#define RP1210_ERR_CODE_NOT_FOUND 154
#define RP1210_ERR_BLOCK_NOT_ALLOWED 155
#define RP1210_ERR_MULTIPLE_CLIENTS_CONNECTED 156
#define RP1210_ERR_ADDRESS_NEVER_CLAIMED 157
#define RP1210_ERR_WINDOW_HANDLE_REQUIRED 158
#define RP1210_ERR_MESSAGE_NOT_SENT 159
#define RP1210_ERR_MAX_NOTIFY_EXCEEDED 160
#define RP1210_ERR_MAX_FILTERS_EXCEEDED 161
#define RP1210_ERR_HARDWARE_STATUS_CHANGE 162

/** Commands of RP1210_SendCommand, with the data each takes. */
#define RP1210_CMD_RESET_DEVICE 0             /**< none; only while this is the one connection */
#define RP1210_CMD_SET_ALL_FILTERS_PASS 3     /**< none */
#define RP1210_CMD_SET_J1939_FILTERS 4        /**< 7-byte entries (see RP1210_SendCommand) */
#define RP1210_CMD_SET_CAN_FILTERS 5          /**< 9-byte entries */
#define RP1210_CMD_SET_J1708_FILTERS 7        /**< one MID per byte */
#define RP1210_CMD_SET_J1708_MODE 15          /**< 1 byte: 0 raw J1708 mode on, other values off */
#define RP1210_CMD_SET_ECHO 16                /**< 1 byte: 1 on, 0 off */
#define RP1210_CMD_SET_ALL_FILTERS_DISCARD 17 /**< none */
#define RP1210_CMD_SET_MESSAGE_RECEIVE 18     /**< 1 byte: 1 on, 0 off */
#define RP1210_CMD_PROTECT_J1939_ADDRESS 19   /**< 10 bytes: address, NAME (8), 0, 1 or 2 */
#define RP1210_CMD_SET_ALL_FILTERS_DISCARD_ALT 201 /**< as 17 */
#define RP1210_CMD_RELEASE_KEEP_ALIVE 300          /**< with an id that is not connected */
#define RP1210_CMD_CREATE_KEEP_ALIVE 301           /**< with an id that is not connected */

/**
 * Connects a client to one protocol.
 * @param[in] window        the application's window, given to the message sink with every post;
 *                          null for no posts
 * @param[in] deviceId      not used
 * @param[in] protocol      "J1708", "J1939" or "CAN", or "J1939:Channel=N" / "CAN:Channel=N" with
 *                          N 1 or 2 (any case)
 * @param[in] txBufferSize  bytes of the transmit queue: 0 gives 8192, others are held to
 *                          1024..32768 (and never less than one largest message)
 * @param[in] rxBufferSize  bytes of the receive queue, as txBufferSize
 * @param[in] appPacketizes J1939: 1 makes the server deliver transport-protocol frames as they are
 *                          instead of whole messages; only while this is the one connection
 * @returns the client id 0..127; or RP1210_ERR_INVALID_PROTOCOL, RP1210_ERR_DLL_NOT_INITIALIZED
 * (libTOLA.so could not be bound), RP1210_ERR_CLIENT_AREA_FULL, RP1210_ERR_NOT_ENOUGH_MEMORY,
 * RP1210_ERR_HARDWARE_NOT_RESPONDING (no adapter within 5 s; or, for the first CAN client, which
 * sets the vendor file's CAN bit rate once the link is up, that request was not taken),
 * RP1210_ERR_CONNECT_NOT_ALLOWED.
 */
int16_t RP1210_ClientConnect(RP1210_HWND window, int16_t deviceId, const char* protocol,
                             int32_t txBufferSize, int32_t rxBufferSize, int16_t appPacketizes);

/**
 * Disconnects a client; a read blocked on it returns -RP1210_ERR_CLIENT_DISCONNECTED. Every
 * message RP1210_SendMessage accepted is sent first, and the multi-packet messages among them run
 * to their end (completed, or ended by the peer or by the transport protocol's time-outs): the
 * call waits for that as long as the server keeps reading the client's messages, or those of
 * the other clients of the process whose multi-packet messages to the same node go first (one
 * runs to a node at a time, and every broadcast goes to all). A message that was refused or whose
 * transfer failed is no progress. The call gives up, dropping what is left, once nothing has
 * moved for 2 s (one limit for the whole call, the connection's close included, plus at most the
 * time-out of a transfer that was running), or at once when the link or the server is gone.
 * Meanwhile RP1210_SendMessage on the client answers RP1210_ERR_HARDWARE_NOT_RESPONDING.
 * @param[in] clientId the client
 * @returns 0, or RP1210_ERR_INVALID_CLIENT_ID.
 */
int16_t RP1210_ClientDisconnect(int16_t clientId);

/**
 * Queues a message for sending (see the file comment for its layout) and returns at once.
 * @param[in] clientId the client
 * @param[in] message  the message
 * @param[in] length   its length: J1708 3..506, J1939 6..1791, CAN 3..11 (11-bit) or 5..13
 * @param[in] notify   not used
 * @param[in] blocking not used
 * @returns 0; RP1210_ERR_INVALID_CLIENT_ID (also for a null message),
 * RP1210_ERR_HARDWARE_NOT_RESPONDING (link down or client reset), RP1210_ERR_MESSAGE_TOO_LONG,
 * RP1210_ERR_INVALID_COMMAND (negative or too short; a CAN type byte other than 0 and 1, or an
 * identifier beyond its length), RP1210_ERR_ADDRESS_NEVER_CLAIMED (a directed J1939 message of
 * more than 8 data bytes without RP1210_CMD_PROTECT_J1939_ADDRESS), RP1210_ERR_ADDRESS_LOST
 * (another node took the address RP1210_CMD_PROTECT_J1939_ADDRESS protected: every send answers so
 * until an address is protected again, and a message from the lost address until that address is
 * protected again; messages still queued from it are dropped, as is a transfer from it that runs,
 * and that says nothing of an address protected since), RP1210_ERR_TX_QUEUE_FULL.
 */
int16_t RP1210_SendMessage(int16_t clientId, const char* message, int16_t length, int16_t notify,
                           int16_t blocking);

/**
 * Takes the oldest record (see the file comment).
 * @param[in]  clientId   the client
 * @param[out] buffer     receives the record
 * @param[in]  bufferSize bytes available in buffer
 * @param[in]  blocking   1 waits for a record, the client's disconnect, or the link's end (the
 *                        server gone or not connected to the adapter: found within about 0.5 s);
 *                        others return at once
 * @returns the record's length; 0 when none is queued; -RP1210_ERR_INVALID_CLIENT_ID (also for a
 * null buffer), -RP1210_ERR_HARDWARE_NOT_RESPONDING (link down and nothing queued; a later read
 * succeeds again once a server has the link up),
 * -RP1210_ERR_MESSAGE_TOO_LONG (the record stays queued), -RP1210_ERR_CLIENT_DISCONNECTED.
 */
int16_t RP1210_ReadMessage(int16_t clientId, char* buffer, int16_t bufferSize, int16_t blocking);

/**
 * Carries out a command (RP1210_CMD_...).
 * J1939 filter entries (7 bytes): flags (bit 0 PGN, 1 priority, 2 source, 3 destination; 0 is
 * refused), PGN (3 bytes, least significant first), priority, source, destination.
 * CAN filter entries (9 bytes): type (0 = 11-bit), mask (4 bytes), identifier (4 bytes).
 * @param[in] command  the command number
 * @param[in] clientId the client
 * @param[in] data     the command's data (may be null when it takes none)
 * @param[in] length   bytes of data
 * @returns 0; RP1210_ERR_INVALID_CLIENT_ID, RP1210_ERR_COMMAND_NOT_SUPPORTED,
 * RP1210_ERR_INVALID_COMMAND (missing or malformed data, wrong protocol),
 * RP1210_ERR_DLL_NOT_INITIALIZED (a filter change failed), RP1210_ERR_MAX_FILTERS_EXCEEDED,
 * RP1210_ERR_ADDRESS_CLAIM_FAILED (also while the link is not connected: a claim then would never
 * reach the bus), RP1210_ERR_CHANGE_MODE_FAILED,
 * RP1210_ERR_MULTIPLE_CLIENTS_CONNECTED; -1 when RP1210_CMD_CREATE_KEEP_ALIVE fails.
 */
int16_t RP1210_SendCommand(int16_t command, int16_t clientId, const char* data, int16_t length);

/**
 * The library's and the interface's version, one character each ('1' '0' '2' '0'); null pointers
 * are skipped.
 */
void RP1210_ReadVersion(char* dllMajor, char* dllMinor, char* apiMajor, char* apiMinor);

/**
 * The text of an error number.
 * @param[in]  errorCode 128..162
 * @param[out] buffer    at least 80 bytes; receives the text, zero-filled to 80 bytes
 * @returns 0; RP1210_ERR_INVALID_COMMAND for a null buffer, RP1210_ERR_CODE_NOT_FOUND.
 */
int16_t RP1210_GetErrorMsg(int16_t errorCode, char* buffer);

/**
 * The adapter's state, 16 bytes: [0] 4, plus 1 with the link connected; [1] connections; [2] CAN 1
 * (bit 0 available, 1 bit 2 of its status, 2 busy); [3] 1 for a J1939 client; [4] J1708 (bits 0,
 * 1); [5] 1 for a J1708 client; [6] = [2]; [7] 1 for a CAN client; [10] CAN 2 as [2]; others 0.
 * @param[in]  clientId   the client
 * @param[out] buffer     receives the status
 * @param[in]  bufferSize 16, or 2 for bytes 0 and 1 only
 * @param[in]  blocking   not used
 * @returns 0, or RP1210_ERR_INVALID_CLIENT_ID (also for a null buffer, another size, or a status
 * that cannot be read).
 */
int16_t RP1210_GetHardwareStatus(int16_t clientId, char* buffer, int16_t bufferSize,
                                 int16_t blocking);

/**
 * Receives the library's posts to an application window: message is the number registered for
 * the INI file's MessageString, wParam 0, lParam the length of the message received or echoed.
 * Called on a thread of the library, one post at a time, in order; it may call any RP1210_
 * function. A post to a window the sink does not know should be ignored.
 */
typedef void (*TL121032_MessageSink)(void* context, RP1210_HWND window, uint32_t message,
                                     uintptr_t wParam, intptr_t lParam);

/**
 * Installs the sink for window posts, standing in for the application's window message queue.
 * Without one, posts are dropped. When this returns the old sink is not running and is never
 * called again (called from inside the sink, it does not wait for that call to end).
 * @param[in] sink    the sink; null removes it
 * @param[in] context passed to every call of the sink
 */
void TL121032_SetMessageSink(TL121032_MessageSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* RP1210_H */
