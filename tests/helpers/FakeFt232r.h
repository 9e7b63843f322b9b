/**
 * @brief A simulated FT232R converter under the real libftdi1: the program that compiles
 * FakeFt232r.cpp in (and exports its symbols, ENABLE_EXPORTS) defines the libusb functions
 * libftdi1 calls, so the converter library loaded at run time drives this model instead of a
 * device. Our own code's libusb calls in that program reach the model as well.
 *
 * The model: one converter at bus 1, address 2 (0403:6001, full speed, 64-byte packets). Bytes
 * that arrive on its serial line (ToHost) wait in its receive buffer. A bulk IN transfer gets
 * packets of two status bytes and up to 62 data bytes: a full packet as soon as 62 bytes wait,
 * more of them while the transfer has room; a short one (possibly status only) when the latency
 * timer (1 ms) runs out first, which ends the transfer, as the chip does. Writes are taken whole
 * (and handed to the sink of SetOnFromHost), or, while the converter stops taking bytes
 * (StopTakingWrites), take nothing and end with LIBUSB_ERROR_TIMEOUT once their time-out has
 * passed. Either bulk endpoint can be halted: its transfers then fail with LIBUSB_ERROR_PIPE,
 * carrying nothing, until a clear-halt request clears it. Bulk transfers run synchronously or
 * asynchronously (submitted, then run by the thread that handles events for their completion); a
 * cancel ends an asynchronous one at once with what it carried.
 *
 * The converter's udev entry, where the library's open looks for it, comes from a umockdev testbed
 * (FakeFt232rTestbed.h); the program runs under umockdev-wrapper. A preload library can carry the
 * model into another process (the server's), where it answers that process's libusb calls.
 *
 * Every function is safe from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tola::test::ft232r {

/// Where the converter sits on the bus: 1-4, bus 1, address 2.
inline constexpr char kPortPath[] = "1-4";
inline constexpr uint8_t kBusNumber = 1;
inline constexpr uint8_t kDeviceAddress = 2;

/// How an endpoint halts.
enum class THalt : int32_t {
  None = 0,
  Once = 1,     ///< halted until the next clear-halt request
  ForGood = 2,  ///< halted again at once after every clear (a broken converter)
};

/// What the converter has seen so far.
struct TCounts {
  uint64_t InTransfers = 0;   ///< bulk IN transfers asked for
  uint64_t OutTransfers = 0;  ///< bulk OUT transfers asked for
  uint64_t InStalls = 0;      ///< of them, failed on a halted endpoint
  uint64_t OutStalls = 0;
  uint64_t Clears = 0;        ///< clear-halt requests
  uint64_t FromHost = 0;      ///< bytes the host wrote
  uint64_t ToHost = 0;        ///< data bytes (status bytes left out) that went to the host
  uint64_t Opens = 0;         ///< times the device was opened
  uint64_t OutTimeouts = 0;   ///< bulk OUT transfers that timed out, taking nothing
  uint64_t OutCancelled = 0;  ///< bulk OUT transfers that a cancel ended, taking nothing
};

/// Forgets every byte, count, halt and failure.
void Reset();
/// Bytes arriving on the converter's serial line.
void ToHost(const uint8_t* data, size_t count);
/// The bulk IN transfer after `transfers` more ends with `error` (a libusb code), carrying
/// nothing.
void FailInTransfer(int transfers, int error);
/// From now on every bulk IN transfer carries its data and then ends with `error` (a libusb
/// code; 0 for none), as a transfer cut short by a bus error does.
void FailEveryTransferAfterItsData(int error);
/// Data bytes (status bytes left out) that went to the host so far.
uint64_t SentToHost();
/// Bulk IN transfers so far.
uint64_t InTransfers();
/// Bytes waiting in the receive buffer; with a capacity, bytes that did not fit are dropped.
void SetReceiveCapacity(size_t bytes);
uint64_t Dropped();
/// Halts the bulk IN (the host's reads) or OUT (its writes) endpoint; None lifts a halt.
void HaltIn(THalt halt);
void HaltOut(THalt halt);
/// While on, bulk OUT transfers take nothing and time out, as on a converter that stopped taking
/// bytes; off ends those waiting at once.
void StopTakingWrites(bool on);
TCounts Counts();
/// Receives every byte the host writes, called outside the model's lock; null removes it.
void SetOnFromHost(std::function<void(const uint8_t* data, size_t count)> onFromHost);

}  // namespace tola::test::ft232r
