/**
 * @brief USB-serial converters of the FTDI kind, driven from user space (the stand-in for the
 * vendor's D2XX library, "FTD2XX.DLL"). The real back end loads libftdi1 at run time
 * (LoadFtdiLibrary); a missing library leaves the caller without converters, as a missing D2XX
 * library does. FakeUsb.h offers a scripted one for tests.
 *
 * Converters are opened by device (their syspath), never by serial number, since two converters
 * may carry the same one. Before the kernel's serial driver is detached, the open takes the same
 * exclusive lock the serial port component takes on the converter's tty node: a converter whose
 * tty is open elsewhere is skipped (Busy), and the lock is kept while the converter is held. Close
 * hands the converter back to the kernel's serial driver.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/UsbHost.h"

namespace tola {

/// One attached converter, as the list gives it.
struct TFtdiDeviceInfo {
  uint32_t Id = 0;     ///< vendor id times 65536 plus product id
  std::string Serial;  ///< at most 15 characters
  std::string Path;    ///< udev syspath of the USB device
  std::string Node;    ///< "/dev/bus/usb/001/004"; empty when unknown
};

/// The converter's two bulk endpoints: the one it sends on (read) and the one it takes data on.
enum class TFtdiPipe { Read, Write };

/**
 * One open converter. Calls block for at most the time-outs set, or until Abort; they may run on
 * different threads at once (a reader and a writer), and Close is the destructor.
 */
class TFtdiDevice {
 public:
  virtual ~TFtdiDevice() = default;
  virtual bool SetBaudRate(uint32_t rate) = 0;
  /// 8 data bits, one stop bit, no parity: the only setting the link uses.
  virtual bool SetDataCharacteristics8N1() = 0;
  virtual bool SetNoFlowControl() = 0;
  virtual bool SetTimeouts(uint32_t readMs, uint32_t writeMs) = 0;
  virtual bool SetLatencyTimer(uint8_t ms) = 0;
  /**
   * The receive-queue count: bytes received and not yet read. Emulated with an internal buffer
   * that this call tops up from the device without waiting long. Bytes that came before a failed
   * transfer stay readable: while any are queued the call gives Ok, and the failure is reported
   * by the first call that finds the queue empty.
   * @returns Ok; NoDevice when the converter is gone; Stall when it halted the endpoint (nothing
   *          comes through until ClearHalt); Cancelled after Abort; Error when the transfer failed
   *          otherwise.
   */
  virtual TUsbStatus GetQueueStatus(uint32_t& rxQueued) = 0;
  /// Reads up to `count` queued bytes without waiting. @returns Ok, or as GetQueueStatus.
  virtual TUsbStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read) = 0;
  /**
   * Writes `count` bytes, waiting at most `timeoutMs` in all (0: not at all, TimedOut at once),
   * and no transfer longer than the write time-out set: a caller that must know within a bound
   * whether the converter still takes bytes need not wait out the converter's own time-out.
   * @returns Ok, NoDevice, Stall, TimedOut, Cancelled (after Abort) or Error; `written` is what
   *          went out all the same.
   */
  virtual TUsbStatus Write(const uint8_t* data, uint32_t count, uint32_t timeoutMs,
                           uint32_t& written) = 0;
  /**
   * Clears the halt of one endpoint (after a Stall), on the converter and in the host's data
   * toggle, so transfers on it can run again. Blocks for one control transfer; waits for a
   * transfer of that side that is under way.
   * @returns Ok; NoDevice; Error when the converter refused (the endpoint stays halted).
   */
  virtual TUsbStatus ClearHalt(TFtdiPipe pipe) = 0;
  /**
   * Cancels the converter's running transfers and refuses new ones (Cancelled), so whoever closes
   * it never waits for a write that the converter does not take, nor for a read's time-out, and a
   * thread inside a call returns at once. Any thread; the converter stays open until destroyed.
   */
  virtual void Abort() = 0;
  /// Where the converter was on the bus when it was opened (see TUsbBusAddress).
  virtual TUsbBusAddress BusAddress() const = 0;
};

class TFtdiLibrary {
 public:
  virtual ~TFtdiLibrary() = default;
  /**
   * The attached converters of the kinds in `ids`, in a stable order (by path).
   * @returns false when the list cannot be made.
   */
  virtual bool ListDevices(const std::vector<uint32_t>& ids,
                           std::vector<TFtdiDeviceInfo>& list) = 0;
  /**
   * Opens a converter by device.
   * @param[out] status Ok; Busy (its tty is open elsewhere, or another holder has the device);
   *             NoDevice; NotFound (the USB library does not see it); Access; Error
   */
  virtual std::unique_ptr<TFtdiDevice> Open(const TFtdiDeviceInfo& device, TUsbStatus& status) = 0;
};

/**
 * Loads libftdi1 (the Linux file of "FTD2XX.DLL") and binds what the converters need.
 * @returns null when the library or one of its functions is missing (reason to DebugOutput).
 */
std::unique_ptr<TFtdiLibrary> LoadFtdiLibrary();

}  // namespace tola
