#include "tests/helpers/FakeFt232r.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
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

constexpr int kPacket = 64;
constexpr int kPacketData = kPacket - 2;
constexpr auto kLatency = std::chrono::milliseconds(1);

struct TChip {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<uint8_t> Received;
  size_t Capacity = std::numeric_limits<size_t>::max();
  uint64_t Sent = 0;
  uint64_t Transfers = 0;
  uint64_t DroppedBytes = 0;
  int FailAfter = -1;
  int FailError = 0;
  int EveryTransferError = 0;
  THalt In = THalt::None;
  THalt Out = THalt::None;
  bool InHalted = false;
  bool OutHalted = false;
  bool WritesRefused = false;
  TCounts Counts;
  std::function<void(const uint8_t*, size_t)> OnFromHost;
};

TChip& Chip() {
  static TChip chip;
  return chip;
}

libusb_device theDevice;
libusb_device* deviceList[] = {&theDevice, nullptr};

libusb_endpoint_descriptor endpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0, 0, nullptr, 0}};
libusb_interface_descriptor setting = {9, LIBUSB_DT_INTERFACE, 0,       0, 2, 0xFF, 0xFF, 0xFF,
                                       2, endpoints,           nullptr, 0};
libusb_interface interfaces[] = {{&setting, 1}};
libusb_config_descriptor configuration = {9,  LIBUSB_DT_CONFIG, 32,      1, 1, 0, 0xA0,
                                          45, interfaces,       nullptr, 0};

// One bulk IN transfer of the chip: whole packets while data for them waits and there is room,
// ended by a short packet when the latency timer runs out first.
int ReadPackets(unsigned char* data, int length, int* transferred) {
  TChip& chip = Chip();
  std::unique_lock lock(chip.Lock);
  ++chip.Transfers;
  ++chip.Counts.InTransfers;
  *transferred = 0;
  if (chip.InHalted) {
    ++chip.Counts.InStalls;
    return LIBUSB_ERROR_PIPE;
  }
  if (chip.FailAfter == 0) {
    chip.FailAfter = -1;
    return chip.FailError;
  }
  if (chip.FailAfter > 0) --chip.FailAfter;
  int filled = 0;
  while (length - filled >= kPacket) {
    const auto timer = std::chrono::steady_clock::now() + kLatency;
    chip.Arrived.wait_until(lock, timer, [&] { return chip.Received.size() >= kPacketData; });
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
  return chip.EveryTransferError != 0 ? chip.EveryTransferError : LIBUSB_SUCCESS;
}

// One bulk OUT transfer: taken whole, unless the endpoint is halted or the chip takes nothing.
int WritePackets(const unsigned char* data, int length, int* transferred, unsigned int timeoutMs) {
  TChip& chip = Chip();
  std::function<void(const uint8_t*, size_t)> onFromHost;
  {
    std::unique_lock lock(chip.Lock);
    ++chip.Counts.OutTransfers;
    *transferred = 0;
    if (chip.OutHalted) {
      ++chip.Counts.OutStalls;
      return LIBUSB_ERROR_PIPE;
    }
    if (chip.WritesRefused) {
      // libusb's 0 is no time limit.
      const auto limit = timeoutMs == 0 ? std::chrono::hours(24) : std::chrono::hours(0);
      if (!chip.Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs) + limit,
                                 [&] { return !chip.WritesRefused; })) {
        ++chip.Counts.OutTimeouts;
        return LIBUSB_ERROR_TIMEOUT;
      }
    }
    chip.Counts.FromHost += static_cast<uint64_t>(length);
    onFromHost = chip.OnFromHost;
  }
  if (onFromHost) onFromHost(data, static_cast<size_t>(length));
  *transferred = length;
  return LIBUSB_SUCCESS;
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

void ToHost(const uint8_t* data, size_t count) {
  TChip& chip = Chip();
  {
    std::lock_guard lock(chip.Lock);
    const size_t taken =
        std::min(count, chip.Capacity - std::min(chip.Capacity, chip.Received.size()));
    chip.Received.insert(chip.Received.end(), data, data + taken);
    chip.DroppedBytes += count - taken;
  }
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

// What libftdi1 calls, answered by the model. Calls the open path and the synchronous reads and
// writes need succeed; the asynchronous ones, which it offers but our code never asks for, fail.
extern "C" {

using namespace tola::test::ft232r;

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
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t,
                                        uint16_t, uint16_t, unsigned char* data, uint16_t length,
                                        unsigned int) {
  if ((requestType & LIBUSB_ENDPOINT_IN) != 0 && data != nullptr) std::memset(data, 0, length);
  return length;
}
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) return ReadPackets(data, length, transferred);
  return WritePackets(data, length, transferred, timeout);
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
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int) {
  return nullptr;
}
void LIBUSB_CALL libusb_free_transfer(libusb_transfer*) {}
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer*) {
  return LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, timeval*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, timeval*, int*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
