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
 * timer (1 ms) runs out first, which ends the transfer, as the chip does. Writes are taken whole.
 *
 * The converter's udev entry, where the library's open looks for it, comes from a umockdev testbed
 * (AddToTestbed); the program links umockdev and runs under umockdev-wrapper.
 *
 * Every function is safe from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/helpers/Umockdev.h"

namespace tola::test::ft232r {

/// Records the converter in `testbed` at its place on the bus (1-4, bus 1, address 2).
void AddToTestbed(const Testbed& testbed);

/// Forgets every byte, count and failure.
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

}  // namespace tola::test::ft232r
