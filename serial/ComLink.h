/**
 * @brief A record of handlers through which another component follows a serial port without
 * taking the port's own handlers (a terminal, a signal LED, a packet splitter).
 *
 * The link's owner fills it, registers it with one port, unregisters it and frees it; the port
 * never owns a link. Handlers run on the thread the port dispatches its events on, except the
 * connection and line-signal calls of Open and Close (the opening or closing thread) and
 * OnTx(true), OnTxBuf and OnRx(false) (the thread that wrote or read).
 */
#pragma once

#include <cstdint>

#include "serial/ComTypes.h"

namespace tola {

enum TComLinkEvent : uint8_t {
  leConn,
  leCTS,
  leDSR,
  leRLSD,
  leRing,
  leRx,
  leTx,
  leTxEmpty,
  leRxFlag
};

struct TComLink {
  TComSignalEvent OnConn;        ///< true after the port opened, false after it closed
  TRxBufEvent OnRxBuf;           ///< the bytes the port read on a receive event
  TRxBufEvent OnTxBuf;           ///< a copy of the bytes of each completed write
  TNotifyEvent OnTxEmpty;        ///< the transmit queue ran empty
  TNotifyEvent OnRxFlag;         ///< the event character arrived
  TComSignalEvent OnCTSChange;   ///< the CTS state
  TComSignalEvent OnDSRChange;   ///< the DSR state
  TComSignalEvent OnRLSDChange;  ///< the carrier-detect state
  TNotifyEvent OnRing;           ///< the ring indicator
  TComSignalEvent OnTx;          ///< true when a write started, false when the queue ran empty
  TComSignalEvent OnRx;          ///< true when data waits, false when a read left none
};

}  // namespace tola
