/**
 * @brief The USB layer the links and the firmware tool use: enumeration of an interface class,
 * exclusive open, asynchronous transfers with wait and cancel, and removal reported by the
 * transfers themselves. The real back end (UsbHost.cpp) uses libudev and libusb; FakeUsb.h offers
 * a scripted one for tests.
 *
 * Device paths are udev syspaths of the USB device ("/sys/devices/pci0000:00/.../1-2"): stable
 * across re-enumeration, unlike /dev/bus/usb numbers, so a device that comes back under the same
 * port has the same path.
 *
 * Nothing here knows the links; a caller holds a TUsbHost, opens a TUsbDevice and runs
 * TUsbTransfers on its endpoints.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/UsbIds.h"

namespace tola {

/// Outcome of a USB operation, translated once from the back end's codes.
enum class TUsbStatus {
  Ok,
  TimedOut,   ///< Wait ended before the transfer completed; it still runs
  Cancelled,  ///< the transfer was cancelled (CancelAndWait, or the device was aborted)
  NoDevice,   ///< the device is gone: a removal
  Busy,       ///< open: another process (or this one) holds the interface
  Access,     ///< open: no permission on the device node
  NotFound,   ///< open: no such device, or no such interface
  Overflow,   ///< read: the device sent more than the buffer holds
  Stall,      ///< the endpoint halted
  Invalid,    ///< a corrupt descriptor or an argument out of range
  Error,      ///< any other failure
};

/// A short English name of a status, for debug lines.
const char* UsbStatusText(TUsbStatus status);

/// TUsbTransfer::Wait without a time limit: until the transfer ends or the device is aborted.
inline constexpr uint32_t kUsbWaitForever = UINT32_MAX;

/// Endpoint transfer types, as in the descriptor's bmAttributes bits 0..1.
enum class TUsbEndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct TUsbEndpoint {
  uint8_t Address = 0;  ///< bit 7 set: IN (device to host)
  TUsbEndpointType Type = TUsbEndpointType::Bulk;
  uint16_t MaxPacketSize = 64;
  bool In() const { return (Address & 0x80) != 0; }
};

/// One present device of an interface class.
struct TUsbDeviceInfo {
  std::string Path;          ///< udev syspath
  std::string FriendlyName;  ///< see UsbFriendlyName
  std::string Node;          ///< "/dev/bus/usb/001/004"; empty when unknown
};

/**
 * The name shown for a device: `product`, else `model`, else the path; at most 255 characters.
 * Bytes that are not UTF-8 are read as Latin-1, so a name always comes out as valid UTF-8.
 *   ("Lumbrel QPX", "", p)     -> "Lumbrel QPX"
 *   ("", "QPX_2", p)           -> "QPX_2"
 *   ("Caf\xE9", "", p)         -> "Café"
 */
std::string UsbFriendlyName(std::string_view product, std::string_view model,
                            std::string_view path);

/**
 * One asynchronous transfer on one endpoint, reusable after it completed. The caller's buffer must
 * stay valid until the transfer has completed (Wait returned something else than TimedOut, or
 * CancelAndWait returned). Destroying a running transfer cancels it and waits.
 *
 * Threads: one thread drives a transfer at a time; different transfers of a device may run on
 * different threads at once.
 */
class TUsbTransfer {
 public:
  virtual ~TUsbTransfer() = default;

  /**
   * Starts the transfer: an IN endpoint reads up to `length` bytes into `buffer`, an OUT endpoint
   * writes `length` bytes from it. Never blocks.
   * @returns Ok when it runs; NoDevice when the device is gone; Cancelled after the device was
   *          aborted; Error otherwise (nothing runs then).
   */
  virtual TUsbStatus Submit(uint8_t* buffer, int length) = 0;

  /**
   * Waits at most `timeoutMs` (kUsbWaitForever: until it ends) for the running transfer. Sleeps;
   * an Abort of the device from another thread ends the wait (Cancelled).
   * @param[out] transferred the bytes that went across (also on failure: a partial write)
   * @returns Ok; TimedOut (it still runs); NoDevice; Overflow (a read that got more than the
   *          buffer: a failure); Stall; Cancelled; Error.
   */
  virtual TUsbStatus Wait(uint32_t timeoutMs, int& transferred) = 0;

  /**
   * Cancels the running transfer and waits until it has completed, so the buffer is free again.
   * @param[out] transferred the bytes that went across before the cancel took effect, so a write
   *             is never sent twice
   * @returns the transfer's final status: Cancelled, or Ok/NoDevice/... when it completed first.
   */
  virtual TUsbStatus CancelAndWait(int& transferred) = 0;

  /**
   * Clears the halt of this transfer's endpoint (after a Stall), on the device and in the host's
   * data toggle, so transfers on it can run again. Blocks for one control transfer; the transfer
   * must not be running.
   * @returns Ok; NoDevice; Error when the device refused (the endpoint stays halted).
   */
  virtual TUsbStatus ClearHalt() = 0;
};

/**
 * One device opened exclusively: the interface of its class is claimed (kernel drivers are never
 * detached, so a device bound to one is busy). Closed, and its interface released, by the
 * destructor, which first aborts whatever still runs.
 */
class TUsbDevice {
 public:
  virtual ~TUsbDevice() = default;

  virtual const std::string& Path() const = 0;
  /// Where the device was on the bus when it was opened; a removal notice for another address at
  /// the same path is about an earlier enumeration of it.
  virtual TUsbBusAddress BusAddress() const = 0;
  /// The endpoints of the claimed interface's alternate setting 0, in descriptor order.
  virtual const std::vector<TUsbEndpoint>& Endpoints() const = 0;
  /**
   * A transfer on `endpointAddress`, which must be one of Endpoints().
   * @returns null for an unknown endpoint.
   */
  virtual std::unique_ptr<TUsbTransfer> NewTransfer(uint8_t endpointAddress) = 0;
  /// Cancels every running transfer of this device and refuses new ones (Cancelled), so a close
  /// never waits for a transfer that makes no progress, and a thread waiting on one wakes. A
  /// transfer submitted at the same moment is either cancelled or refused, never left running.
  /// Any thread.
  virtual void Abort() = 0;
};

/// The machine's USB devices.
class TUsbHost {
 public:
  virtual ~TUsbHost() = default;

  /**
   * The present devices of a class, in a stable order (by path).
   * @returns an empty list when there are none or enumeration is not possible here.
   */
  virtual std::vector<TUsbDeviceInfo> Enumerate(const TUsbMatch& match) = 0;

  /**
   * Opens the device at `path` and claims `match.InterfaceNumber`.
   * @param[out] status Ok; Busy when another holder has it; Access; NotFound; NoDevice;
   *             Invalid when the interface descriptor is corrupt (more than
   *             kMaxInterfaceEndpoints endpoints); Error.
   * @returns the device, or null on failure.
   */
  virtual std::unique_ptr<TUsbDevice> Open(const std::string& path, const TUsbMatch& match,
                                           TUsbStatus& status) = 0;
};

/// The real back end (libudev enumeration, libusb I/O); one for the process is plenty.
std::shared_ptr<TUsbHost> SystemUsbHost();

}  // namespace tola
