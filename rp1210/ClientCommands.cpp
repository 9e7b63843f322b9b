// ClientContext's commands (RP1210_SendCommand) and hardware status (RP1210_GetHardwareStatus).

#include <algorithm>

#include "rp1210/ClientContext.h"
#include "rp1210/ErrorTexts.h"

namespace tola {
namespace {

// Raw requests reach the adapter through SendRaw as kRawRequest, a request byte, then any
// arguments.
constexpr uint8_t kRawRequest = 0x20;
constexpr uint8_t kResetRequest = 0x00;
constexpr uint8_t kJ1708ModeRequest = 0x45;
constexpr uint8_t kServerModeBit = 0x80;
// These index the 6-byte adapter status: the count of connected clients, and the byte that carries
// the J1708 server-mode bit.
constexpr int kConnections = 1;
constexpr int kJ1708Status = 4;
// The period between status reads while waiting for a mode change to show.
constexpr uint32_t kModePollMs = 150;

// TFilterRequest operations.
constexpr uint8_t kPassAll = 1;
constexpr uint8_t kPassNone = 2;
constexpr uint8_t kPassEntry = 3;
// Or-ed into the protocol byte of a CAN filter entry whose type byte is 0.
constexpr uint8_t kElevenBitEntry = 0x80;

// The bytes per entry in the caller's filter data for each filter command; the length must be a
// whole multiple of it.
constexpr int kJ1939EntrySize = 7;
constexpr int kCanEntrySize = 9;
constexpr int kJ1708EntrySize = 1;
constexpr int kProtectAddressSize = 10;

// Command numbers as received from the caller; two different numbers both discard everything.
enum Command : int {
  cmdReset = 0,
  cmdSetAllFiltersPass = 3,
  cmdSetJ1939Filters = 4,
  cmdSetCanFilters = 5,
  cmdSetJ1708Filters = 7,
  cmdSetJ1708Mode = 15,
  cmdSetEcho = 16,
  cmdSetAllFiltersDiscard = 17,
  cmdSetMessageReceive = 18,
  cmdProtectJ1939Address = 19,
  cmdSetAllFiltersDiscardAlt = 201,
};

// Maps a ConfigFilter result to the error returned. Any result not listed counts as success, so
// AddFilters goes on to the next entry.
int16_t FilterEntryResult(uint32_t result) {
  switch (result) {
    case TOLA_SUCCESS:
      return 0;
    case TOLA_FILTER_REFUSED:
      return errMaxFiltersExceeded;
    case TOLA_FILTER_BAD_ARGS:
    case TOLA_FILTER_NO_ACK:
      return errInvalidCommand;
    case TOLA_BAD_HANDLE:  // the connection went away under the command
      return errDllNotInitialized;
    default:
      return 0;
  }
}

// Folds an adapter status byte into hardware-status bits. Either low bit gives 0x01, bit 2 gives
// 0x02, and bit 3 gives 0x04 only with withBusy; e.g. 0x0E gives 0x07 with busy and 0x03 without.
uint8_t StatusBits(uint8_t status, bool withBusy) {
  uint8_t bits = 0;
  if (status & 0x03) bits |= 0x01;
  if (status & 0x04) bits |= 0x02;
  if (withBusy && (status & 0x08)) bits |= 0x04;
  return bits;
}

}  // namespace

int16_t ClientContext::Command(int command, const uint8_t* data, int32_t length) {
  // Commands, Connect and Disconnect all take commandLock_, so they run one at a time.
  std::lock_guard lock(commandLock_);
  if (!connected_.load()) return errInvalidClientId;
  switch (command) {
    case cmdReset:
      return Reset();
    case cmdSetAllFiltersPass:
      return SetAllFilters(kPassAll);
    case cmdSetJ1939Filters:
    case cmdSetCanFilters:
    case cmdSetJ1708Filters:
      return AddFilters(command, data, length);
    case cmdSetJ1708Mode:
      if (data == nullptr || length < 1) return errInvalidCommand;
      return SetJ1708Mode(data[0] == 0);
    case cmdSetEcho:
      if (const int16_t error = SetFlag(echo_, data, length)) return error;
      receiveRing_->Clear();  // records before and after the switch differ in layout
      return 0;
    case cmdSetAllFiltersDiscard:
    case cmdSetAllFiltersDiscardAlt:
      return SetAllFilters(kPassNone);
    case cmdSetMessageReceive:
      return SetFlag(receiveEnabled_, data, length);
    case cmdProtectJ1939Address:
      return ProtectAddress(data, length);
    default:
      return errCommandNotSupported;
  }
}

// Only a first byte of 0 or 1 is accepted. A null pointer, no data, or any other value is refused
// and leaves the flag unchanged.
int16_t ClientContext::SetFlag(std::atomic<bool>& flag, const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 1 || data[0] > 1) return errInvalidCommand;
  flag.store(data[0] == 1);
  return 0;
}

int16_t ClientContext::Reset() {
  uint8_t status[6];
  // Refused when the status cannot be read or when another client shares the adapter.
  if (!ReadAdapterStatus(status) || status[kConnections] > 1) return errMultipleClientsConnected;
  // The reset request gets no acknowledgement. The disconnect that follows clears connected_, so
  // every later command on this client answers errInvalidClientId.
  SendRaw({kRawRequest, kResetRequest});
  // What is still queued would reach an adapter that is starting afresh: it is dropped.
  DisconnectLocked(false);
  return 0;
}

int16_t ClientContext::SetAllFilters(uint8_t operation) {
  // Sends an empty entry with pass-all or pass-none for this client's protocol and channel; any
  // failure is reported as an uninitialised library.
  const TFilterRequest request{operation, KindByte(options_.kind, options_.channel), {}};
  return tola_->ConfigFilter(handle_.load(), &request) == TOLA_SUCCESS ? 0 : errDllNotInitialized;
}

int16_t ClientContext::AddFilters(int command, const uint8_t* data, int32_t length) {
  const ProtocolKind kind = command == cmdSetJ1939Filters ? ProtocolKind::pkJ1939
                            : command == cmdSetCanFilters ? ProtocolKind::pkCan
                                                          : ProtocolKind::pkJ1708;
  const int entrySize = command == cmdSetJ1939Filters ? kJ1939EntrySize
                        : command == cmdSetCanFilters ? kCanEntrySize
                                                      : kJ1708EntrySize;
  // The command must match the protocol the client connected with; e.g. 14 bytes of J1939 filters
  // make two entries, and 15 bytes are refused.
  if (kind != options_.kind || length < 0 || length % entrySize != 0) return errInvalidCommand;
  if (length > 0 && data == nullptr) return errInvalidCommand;
  const uint8_t protocol = KindByte(options_.kind, options_.channel);
  // Each entry goes to the library as its own request, in order.
  for (const uint8_t* entry = data; entry < data + length; entry += entrySize) {
    TFilterRequest request{kPassEntry, protocol, {}};
    switch (kind) {
      case ProtocolKind::pkJ1939:  // flags, PGN, priority, source, destination: as they are
        if (entry[0] == 0) return errInvalidCommand;
        std::copy(entry, entry + kJ1939EntrySize, request.Entry);
        break;
      case ProtocolKind::pkCan:  // type, then mask and identifier most significant byte first
        if (entry[0] == 0) request.Protocol |= kElevenBitEntry;
        // The caller's mask (bytes 1-4) and identifier (bytes 5-8) are reversed into Entry[0..3]
        // and Entry[4..7]; e.g. 11 22 33 44 becomes 44 33 22 11.
        for (int i = 0; i < 4; ++i) {
          request.Entry[i] = entry[4 - i];
          request.Entry[4 + i] = entry[8 - i];
        }
        break;
      case ProtocolKind::pkJ1708:
        request.Entry[0] = entry[0];
        break;
    }
    if (const int16_t error = FilterEntryResult(tola_->ConfigFilter(handle_.load(), &request))) {
      return error;  // earlier entries stay in force
    }
  }
  return 0;
}

int16_t ClientContext::SetJ1708Mode(bool on) {
  uint8_t status[6];
  // Only a J1708 client may switch this mode.
  if (options_.kind != ProtocolKind::pkJ1708 || !ReadAdapterStatus(status)) {
    return errInvalidCommand;
  }
  auto modeIs = [](const uint8_t* s, bool wanted) {
    return ((s[kJ1708Status] & kServerModeBit) != 0) == wanted;
  };
  // If the adapter is already in the wanted mode, nothing is sent and j1708ModeSet_ keeps its
  // value. A disconnect therefore switches off only a mode this client turned on.
  if (modeIs(status, on)) return 0;
  // Refused while other clients share the adapter.
  if (status[kConnections] > 1) return errChangeModeFailed;
  // Set before the request is sent, so a disconnect switches the mode back even if the change was
  // never confirmed.
  j1708ModeSet_ = on;
  SendRaw({kRawRequest, kJ1708ModeRequest, static_cast<uint8_t>(on ? 1 : 0)});
  AwaitStatus(kModePollMs, modeIs, on);  // not confirmed in time still counts as done
  // Messages framed for the old mode are dropped.
  receiveRing_->Clear();
  transmitRing_->Clear();
  return 0;
}

int16_t ClientContext::ProtectAddress(const uint8_t* data, int32_t length) {
  // Address, NAME, and a last byte (0, 1, 2) this library does not otherwise use.
  if (options_.kind != ProtocolKind::pkJ1939 || data == nullptr || length < kProtectAddressSize ||
      data[kProtectAddressSize - 1] > 2) {
    return errInvalidCommand;
  }
  // Byte 0 is the address, and bytes 1..8 are the NAME kept for the claim.
  std::copy(data + 1, data + 9, protectedName_);
  const uint8_t kind = KindByte(ProtocolKind::pkJ1939, options_.channel);
  bool held = false;
  {
    std::lock_guard lock(lossLock_);
    // From here a loss reported for another address (the one lost before, whose messages the
    // transmit thread still drops) says nothing of this claim.
    protectedAddress_ = data[0];
    // claimed_ drops to false while the claim is redone, so long directed sends refuse meanwhile.
    // The watch flags make AddressLost record a loss that arrives during ClaimAddress rather than
    // act on it.
    held = claimed_.exchange(false);
    claimWatched_ = true;
    lostWhileWatched_ = false;
  }
  if (held) tola_->ReleaseAddress(handle_.load(), kind);
  const bool claimed =
      tola_->ClaimAddress(handle_.load(), kind, protectedAddress_, protectedName_) == TOLA_SUCCESS;
  std::lock_guard lock(lossLock_);
  claimWatched_ = false;
  if (!claimed) return errAddressClaimFailed;  // a lost address stays lost
  // The claim stood its watch; lost since, it is lost as a protection is.
  addressLost_.store(lostWhileWatched_);
  claimed_.store(!lostWhileWatched_);
  if (lostWhileWatched_) {
    lostAddress_.store(protectedAddress_);
  } else if (lostAddress_.load() == protectedAddress_) {
    lostAddress_.store(kNoAddress);  // ours again
  }
  return 0;
}

int16_t ClientContext::HardwareStatus(uint8_t* buffer, int32_t length) {
  uint8_t status[6];
  // Only lengths of 16 or 2 are accepted; a 2-byte request gets the first two bytes of the same
  // layout.
  if (buffer == nullptr || !connected_.load() || (length != 16 && length != 2) ||
      !ReadAdapterStatus(status)) {
    return errInvalidClientId;
  }
  uint8_t info[16] = {};
  // Byte 0 is 4, or 5 when status byte 0 equals 2.
  info[0] = static_cast<uint8_t>(4 + (status[0] == 2 ? 1 : 0));
  info[1] = status[kConnections];
  info[2] = StatusBits(status[2], true);
  // Bytes 3, 5 and 7 flag this client's protocol, and byte 6 repeats byte 2. Bytes 8, 9 and 11..15
  // stay zero.
  info[3] = options_.kind == ProtocolKind::pkJ1939 ? 1 : 0;
  info[4] = StatusBits(status[kJ1708Status], false);
  info[5] = options_.kind == ProtocolKind::pkJ1708 ? 1 : 0;
  info[6] = info[2];
  info[7] = options_.kind == ProtocolKind::pkCan ? 1 : 0;
  info[10] = StatusBits(status[3], true);
  std::copy(info, info + length, buffer);
  return 0;
}

}  // namespace tola
