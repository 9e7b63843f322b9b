/*
 * Stands in for a single USB-serial converter by defining the libusb entry points itself, all
 * backed by one shared TChip behind one mutex. Test code steers the model through the
 * tola::test::ft232r functions: it feeds serial bytes and sets halts, failures, capacity and
 * refused writes. Library code reaches the same chip state through the libusb functions. Bulk
 * reads and writes run through ReadPackets and WritePackets, called either directly by
 * libusb_bulk_transfer or by libusb_handle_events_timeout_completed for transfers registered
 * earlier by libusb_submit_transfer. One condition variable, Arrived, wakes every waiter whenever
 * bytes arrive, writes resume, or a transfer is submitted or cancelled.
 */
#include "tests/helpers/FakeFt232r.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>

// The opaque types of libusb, as this model knows them.
struct libusb_context {
  int unused = 0;
};
struct libusb_device {
  int unused = 0;
};
struct libusb_device_handle {
  int unused = 0;
};

namespace tola::test::ft232r {
namespace {

// Bytes per bulk packet; each IN packet spends two of them on status, leaving kPacketData = 62 for
// data.
constexpr int kPacket = 64;
constexpr int kPacketData = kPacket - 2;
// How long an IN transfer waits for a full packet's worth of data before sending what it has as a
// short packet.
constexpr auto kLatency = std::chrono::milliseconds(1);
// Stands for "no time limit" in waits.
constexpr auto kFar = std::chrono::hours(24);

// Every field is read and written only while Lock is held, and Arrived is the single wake-up
// signal for all of them.
struct TChip {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<uint8_t> Received;
  // The maximum value means unbounded; ToHost drops whatever does not fit under a lower capacity.
  size_t Capacity = std::numeric_limits<size_t>::max();
  uint64_t Sent = 0;
  uint64_t Transfers = 0;
  uint64_t DroppedBytes = 0;
  // Counts down once per IN transfer; when it reaches 0, the next transfer returns FailError and
  // the field goes back to -1, which means no failure is pending.
  int FailAfter = -1;
  int FailError = 0;
  // When nonzero, every IN transfer still delivers its data and then reports this code instead of
  // success.
  int EveryTransferError = 0;
  // In and Out keep the kind of halt so that a clear-halt can decide whether to halt again;
  // transfers only check InHalted and OutHalted.
  THalt In = THalt::None;
  THalt Out = THalt::None;
  bool InHalted = false;
  bool OutHalted = false;
  bool WritesRefused = false;
  TCounts Counts;
  std::function<void(const uint8_t*, size_t)> OnFromHost;
  // Asynchronous transfers submitted and not yet ended: when each was submitted, and whether a
  // cancel was asked for.
  struct TSubmitted {
    std::chrono::steady_clock::time_point At;
    bool Cancelled = false;
  };
  // Keyed by transfer pointer; std::map nodes do not move, so a pointer to Cancelled stays valid
  // while the handler waits unlocked, until it erases the entry.
  std::map<libusb_transfer*, TSubmitted> Submitted;
};

// Built on first call, so libusb calls made during other static initialisation still find a
// constructed chip.
TChip& Chip() {
  static TChip chip;
  return chip;
}

// The only device that enumeration reports; the list is null-terminated, as libusb callers expect.
libusb_device theDevice;
libusb_device* deviceList[] = {&theDevice, nullptr};

// Static descriptors for one configuration with one interface and two bulk endpoints, both sized
// kPacket; callers get pointers into these statics, which is why freeing them does nothing.
libusb_endpoint_descriptor endpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0, 0, nullptr, 0}};
libusb_interface_descriptor setting = {9, LIBUSB_DT_INTERFACE, 0,       0, 2, 0xFF, 0xFF, 0xFF,
                                       2, endpoints,           nullptr, 0};
libusb_interface interfaces[] = {{&setting, 1}};
libusb_config_descriptor configuration = {9,  LIBUSB_DT_CONFIG, 32,      1, 1, 0, 0xA0,
                                          45, interfaces,       nullptr, 0};

// What is left of a transfer when the chip cannot finish it yet.
constexpr int kStillWaiting = 1;
// A transfer ended by a cancel.
constexpr int kCancelled = 2;

// One bulk IN transfer of the chip: whole packets while data for them waits and there is room,
// ended by a short packet when the latency timer runs out first, or by a cancel (`cancelled`, may
// be null) with what it has. Under the chip's lock.
int ReadPackets(std::unique_lock<std::mutex>& lock, unsigned char* data, int length,
                int* transferred, const bool* cancelled) {
  TChip& chip = Chip();
  // Counted before the halt and failure checks, so InTransfers includes transfers that stall or
  // fail.
  ++chip.Transfers;
  ++chip.Counts.InTransfers;
  *transferred = 0;
  if (chip.InHalted) {
    ++chip.Counts.InStalls;
    return LIBUSB_ERROR_PIPE;
  }
  // Example: after FailInTransfer(2, e), the first two transfers take FailAfter from 2 to 1 to 0,
  // and the third ends here with e, carrying nothing.
  if (chip.FailAfter == 0) {
    chip.FailAfter = -1;
    return chip.FailError;
  }
  if (chip.FailAfter > 0) --chip.FailAfter;
  const auto stop = [&] { return cancelled != nullptr && *cancelled; };
  int filled = 0;
  // A packet starts only while a full 64 bytes still fit in the caller's buffer, so a 100-byte
  // buffer gets at most one packet.
  while (length - filled >= kPacket && !stop()) {
    const auto timer = std::chrono::steady_clock::now() + kLatency;
    // wait_until releases the lock while it waits, which lets ToHost add bytes and lets a cancel
    // get in.
    chip.Arrived.wait_until(lock, timer,
                            [&] { return chip.Received.size() >= kPacketData || stop(); });
    if (stop()) break;
    // Example: with 130 bytes waiting and a 512-byte buffer, the packets carry 62, 62 and then 6
    // bytes; the 6-byte packet is short and ends the transfer with filled = 64 + 64 + 8 = 136.
    const int count = static_cast<int>(std::min<size_t>(chip.Received.size(), kPacketData));
    data[filled] = 0x01;      // modem status
    data[filled + 1] = 0x60;  // line status: transmitter empty
    std::copy_n(chip.Received.begin(), count, data + filled + 2);
    chip.Received.erase(chip.Received.begin(), chip.Received.begin() + count);
    chip.Sent += static_cast<uint64_t>(count);
    chip.Counts.ToHost += static_cast<uint64_t>(count);
    filled += 2 + count;
    if (count < kPacketData) break;  // a short packet ends the transfer
  }
  *transferred = filled;
  // A cancelled transfer keeps the bytes already taken from the buffer; they are in data and
  // counted in Sent.
  if (stop()) return kCancelled;
  return chip.EveryTransferError != 0 ? chip.EveryTransferError : LIBUSB_SUCCESS;
}

// One bulk OUT transfer: taken whole, unless the endpoint is halted or the chip takes nothing;
// then it waits until the chip takes bytes again, its own time limit (`limit`) passes
// (LIBUSB_ERROR_TIMEOUT), a cancel comes (`cancelled`, may be null), or `until` passes with it
// still waiting (kStillWaiting). Under the chip's lock, which it lets go to hand the bytes on.
int WritePackets(std::unique_lock<std::mutex>& lock, const unsigned char* data, int length,
                 int* transferred, std::chrono::steady_clock::time_point limit,
                 std::chrono::steady_clock::time_point until, const bool* cancelled) {
  TChip& chip = Chip();
  *transferred = 0;
  if (chip.OutHalted) {
    ++chip.Counts.OutStalls;
    return LIBUSB_ERROR_PIPE;
  }
  const auto stop = [&] { return cancelled != nullptr && *cancelled; };
  // Only a chip that refuses writes makes a write wait; otherwise the write is accepted at once,
  // whatever its length.
  if (chip.WritesRefused) {
    // Waits until the earlier of two deadlines: the transfer's own limit and the calling event
    // pass's deadline.
    chip.Arrived.wait_until(lock, std::min(limit, until),
                            [&] { return !chip.WritesRefused || stop(); });
    if (stop()) {
      ++chip.Counts.OutCancelled;
      return kCancelled;
    }
    if (chip.WritesRefused) {
      // The event-pass deadline has passed but the transfer's own limit has not, so the transfer
      // stays submitted and a later pass resumes the wait.
      if (std::chrono::steady_clock::now() < limit) return kStillWaiting;
      ++chip.Counts.OutTimeouts;
      return LIBUSB_ERROR_TIMEOUT;
    }
  }
  chip.Counts.FromHost += static_cast<uint64_t>(length);
  // Copied so the sink runs without the lock, which lets it call back into the model, for example
  // ToHost, without deadlocking.
  std::function<void(const uint8_t*, size_t)> onFromHost = chip.OnFromHost;
  lock.unlock();
  if (onFromHost) onFromHost(data, static_cast<size_t>(length));
  lock.lock();
  *transferred = length;
  return LIBUSB_SUCCESS;
}

// A time limit of libusb's, in milliseconds from `start`; 0 is none.
std::chrono::steady_clock::time_point Limit(std::chrono::steady_clock::time_point start,
                                            unsigned int timeoutMs) {
  // Example: timeoutMs 250 gives start + 250 ms, while 0 gives start + 24 h, which waits treat as
  // no limit.
  return timeoutMs == 0 ? start + kFar : start + std::chrono::milliseconds(timeoutMs);
}

// Turns a model result into the status an asynchronous callback sees; any code not listed becomes
// LIBUSB_TRANSFER_ERROR.
libusb_transfer_status TransferStatus(int result) {
  switch (result) {
    case LIBUSB_SUCCESS:
      return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
      return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE:
      return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
      return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW:
      return LIBUSB_TRANSFER_OVERFLOW;
    case kCancelled:
      return LIBUSB_TRANSFER_CANCELLED;
    default:
      return LIBUSB_TRANSFER_ERROR;
  }
}

}  // namespace

void Reset() {
  TChip& chip = Chip();
  std::lock_guard lock(chip.Lock);
  chip.Received.clear();
  chip.Capacity = std::numeric_limits<size_t>::max();
  chip.Sent = chip.Transfers = chip.DroppedBytes = 0;
  chip.FailAfter = -1;
  chip.EveryTransferError = 0;
  chip.In = chip.Out = THalt::None;
  chip.InHalted = chip.OutHalted = false;
  chip.WritesRefused = false;
  chip.Counts = {};
}

// Example: with capacity 100, 80 bytes waiting and 30 arriving, taken = min(30, 100 - 80) = 20 and
// 10 bytes count as dropped; the inner min keeps the subtraction from wrapping when the buffer
// already holds more than a lowered capacity.
void ToHost(const uint8_t* data, size_t count) {
  TChip& chip = Chip();
  {
    std::lock_guard lock(chip.Lock);
    const size_t taken =
        std::min(count, chip.Capacity - std::min(chip.Capacity, chip.Received.size()));
    chip.Received.insert(chip.Received.end(), data, data + taken);
    chip.DroppedBytes += count - taken;
  }
  // Notified after the lock is released, so woken readers can take the lock at once.
  chip.Arrived.notify_all();
}

void FailInTransfer(int transfers, int error) {
  std::lock_guard lock(Chip().Lock);
  Chip().FailAfter = transfers;
  Chip().FailError = error;
}

void FailEveryTransferAfterItsData(int error) {
  std::lock_guard lock(Chip().Lock);
  Chip().EveryTransferError = error;
}

uint64_t SentToHost() {
  std::lock_guard lock(Chip().Lock);
  return Chip().Sent;
}

uint64_t InTransfers() {
  std::lock_guard lock(Chip().Lock);
  return Chip().Transfers;
}

void SetReceiveCapacity(size_t bytes) {
  std::lock_guard lock(Chip().Lock);
  Chip().Capacity = bytes;
}

uint64_t Dropped() {
  std::lock_guard lock(Chip().Lock);
  return Chip().DroppedBytes;
}

void HaltIn(THalt halt) {
  std::lock_guard lock(Chip().Lock);
  Chip().In = halt;
  Chip().InHalted = halt != THalt::None;
}

void HaltOut(THalt halt) {
  std::lock_guard lock(Chip().Lock);
  Chip().Out = halt;
  Chip().OutHalted = halt != THalt::None;
}

void StopTakingWrites(bool on) {
  {
    std::lock_guard lock(Chip().Lock);
    Chip().WritesRefused = on;
  }
  // The wake-up matters when writes are turned back on: blocked writes recheck WritesRefused and
  // go through.
  Chip().Arrived.notify_all();
}

TCounts Counts() {
  std::lock_guard lock(Chip().Lock);
  return Chip().Counts;
}

void SetOnFromHost(std::function<void(const uint8_t* data, size_t count)> onFromHost) {
  std::lock_guard lock(Chip().Lock);
  Chip().OnFromHost = std::move(onFromHost);
}

}  // namespace tola::test::ft232r

// What libftdi1 and the converter's back end call, answered by the model: the open path, the
// synchronous reads and writes, and the asynchronous bulk transfers that the back end runs so a
// close can cancel them.
extern "C" {

using namespace tola::test::ft232r;

// Each context is a fresh heap object that libusb_exit deletes; the model keeps no state per
// context.
int LIBUSB_CALL libusb_init(libusb_context** context) {
  if (context != nullptr) *context = new libusb_context;
  return LIBUSB_SUCCESS;
}
void LIBUSB_CALL libusb_exit(libusb_context* context) {
  delete context;
}
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  *list = deviceList;
  return 1;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device**, int) {}
libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
  return device;
}
void LIBUSB_CALL libusb_unref_device(libusb_device*) {}
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) {
  return kBusNumber;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) {
  return kDeviceAddress;
}
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* out) {
  *out = {18, LIBUSB_DT_DEVICE, 0x0200, 0, 0, 0, 8, 0x0403, 0x6001, 0x0600, 1, 2, 3, 1};
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t,
                                             libusb_config_descriptor** out) {
  *out = &configuration;
  return LIBUSB_SUCCESS;
}
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor*) {}
// Each handle is a fresh object that libusb_close deletes; the open is counted first, under the
// lock.
int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
  {
    std::lock_guard lock(Chip().Lock);
    ++Chip().Counts.Opens;
  }
  *handle = new libusb_device_handle;
  return LIBUSB_SUCCESS;
}
void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  delete handle;
}
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle*, int* value) {
  *value = 1;
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
// LIBUSB_ERROR_NOT_FOUND is libusb's answer when no kernel driver is attached.
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
// Accepts every control request; an IN request reads back zeros, and the whole length counts as
// transferred.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t,
                                        uint16_t, uint16_t, unsigned char* data, uint16_t length,
                                        unsigned int) {
  if ((requestType & LIBUSB_ENDPOINT_IN) != 0 && data != nullptr) std::memset(data, 0, length);
  return length;
}
// Synchronous path: IN transfers ignore the timeout and end on the latency timer. OUT transfers
// get the caller's time limit and an event-pass deadline a day away, so they wait until the chip
// takes bytes or their limit passes.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  std::unique_lock lock(Chip().Lock);
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
    return ReadPackets(lock, data, length, transferred, nullptr);
  }
  // OUT transfers are counted here for synchronous writes and in libusb_submit_transfer for
  // asynchronous ones, so an asynchronous write that resumes over several passes is counted once.
  ++Chip().Counts.OutTransfers;
  const auto now = std::chrono::steady_clock::now();
  return WritePackets(lock, data, length, transferred, Limit(now, timeout), now + kFar, nullptr);
}
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char endpoint) {
  TChip& chip = Chip();
  std::lock_guard lock(chip.Lock);
  ++chip.Counts.Clears;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  // A converter halted for good halts again at the next transfer.
  if (in) {
    chip.InHalted = chip.In == THalt::ForGood;
    if (chip.In == THalt::Once) chip.In = THalt::None;
  } else {
    chip.OutHalted = chip.Out == THalt::ForGood;
    if (chip.Out == THalt::Once) chip.Out = THalt::None;
  }
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t, unsigned char*,
                                                   int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Asynchronous transfers: each runs on the thread that handles events for its completion (the
// one whose `completed` flag is the transfer's user data), which is also where its callback runs;
// a cancel from any thread ends it.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
  // Zero-filled memory with room for the iso packet descriptors that follow the struct; a negative
  // count is treated as 0.
  const size_t size = sizeof(libusb_transfer) + static_cast<size_t>(std::max(isoPackets, 0)) *
                                                    sizeof(libusb_iso_packet_descriptor);
  return static_cast<libusb_transfer*>(std::calloc(1, size));
}
void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
  std::free(transfer);
}
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
  if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_NOT_SUPPORTED;
  TChip& chip = Chip();
  {
    std::lock_guard lock(chip.Lock);
    // A transfer that is still pending cannot be submitted again.
    if (chip.Submitted.count(transfer) != 0) return LIBUSB_ERROR_BUSY;
    chip.Submitted[transfer] = {std::chrono::steady_clock::now(), false};
    if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0) ++chip.Counts.OutTransfers;
  }
  // Wakes an event thread idling in its 10 ms wait so that it picks up the new transfer.
  chip.Arrived.notify_all();
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
  TChip& chip = Chip();
  {
    std::lock_guard lock(chip.Lock);
    auto submitted = chip.Submitted.find(transfer);
    // Only pending transfers can be cancelled; one already completed or never submitted gives
    // NOT_FOUND.
    if (submitted == chip.Submitted.end()) return LIBUSB_ERROR_NOT_FOUND;
    submitted->second.Cancelled = true;
  }
  chip.Arrived.notify_all();
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, timeval* tv,
                                                       int* completed) {
  TChip& chip = Chip();
  const auto now = std::chrono::steady_clock::now();
  const auto until = tv == nullptr ? now + kFar
                                   : now + std::chrono::seconds(tv->tv_sec) +
                                         std::chrono::microseconds(tv->tv_usec);
  std::unique_lock lock(chip.Lock);
  // A completion flag that is already set means the caller's wait is over, so nothing runs.
  if (completed != nullptr && *completed != 0) return LIBUSB_SUCCESS;
  // A transfer belongs to the calling thread when its user_data is that thread's completion flag;
  // without a flag, as from libusb_handle_events_timeout, nothing matches and the pass only idles.
  auto own = std::find_if(chip.Submitted.begin(), chip.Submitted.end(), [&](const auto& entry) {
    return completed != nullptr && entry.first->user_data == completed;
  });
  if (own == chip.Submitted.end()) {
    // Nothing of this thread's runs: an event pass that finds nothing to do.
    chip.Arrived.wait_until(lock, std::min(until, now + std::chrono::milliseconds(10)));
    return LIBUSB_SUCCESS;
  }
  libusb_transfer* transfer = own->first;
  const bool* cancelled = &own->second.Cancelled;
  int moved = 0;
  const int result = (transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0
                         ? ReadPackets(lock, transfer->buffer, transfer->length, &moved, cancelled)
                         : WritePackets(lock, transfer->buffer, transfer->length, &moved,
                                        Limit(own->second.At, transfer->timeout), until, cancelled);
  // Still pending: the entry stays in Submitted, and a later pass continues it.
  if (result == kStillWaiting) return LIBUSB_SUCCESS;
  // Erased before the callback runs, so the callback may free or resubmit the transfer.
  chip.Submitted.erase(transfer);
  transfer->actual_length = moved;
  transfer->status = TransferStatus(result);
  // The callback runs unlocked on this thread, so it can call libusb functions that take the lock.
  lock.unlock();
  transfer->callback(transfer);
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed) {
  return libusb_handle_events_timeout_completed(context, nullptr, completed);
}
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, timeval* tv) {
  return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

}  // extern "C"
