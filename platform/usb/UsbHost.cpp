/*
 * Implements the libudev and libusb USB host. The status converters turn libusb result codes,
 * transfer statuses and errno values into TUsbStatus, and UsbFriendlyName builds a display name
 * that is always valid UTF-8. TLibUsbHost enumerates through udev, then opens a device by opening
 * its /dev/bus/usb node itself and wrapping that fd with libusb_wrap_sys_device. It reads the
 * active configuration, collects the matched interface's endpoints and claims the interface.
 * TLibUsbDevice then owns fd, handle and claim, and hands out transfers that share one
 * TLibUsbTransferSet so Abort reaches all of them. The libusb context is made on the first Open,
 * and SystemUsbHost shares one host while anyone holds it.
 */
#include "platform/usb/UsbHost.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/DebugOutput.h"
#include "platform/usb/LibUsbStatus.h"
#include "platform/usb/LibUsbTransfer.h"
#include "platform/usb/UdevDevices.h"

namespace tola {

const char* UsbStatusText(TUsbStatus status) {
  switch (status) {
    case TUsbStatus::Ok:
      return "ok";
    case TUsbStatus::TimedOut:
      return "timed out";
    case TUsbStatus::Cancelled:
      return "cancelled";
    case TUsbStatus::NoDevice:
      return "no device";
    case TUsbStatus::Busy:
      return "busy";
    case TUsbStatus::Access:
      return "access denied";
    case TUsbStatus::NotFound:
      return "not found";
    case TUsbStatus::Overflow:
      return "overflow";
    case TUsbStatus::Stall:
      return "stall";
    case TUsbStatus::Invalid:
      return "invalid";
    case TUsbStatus::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "error";
}

namespace {

// Counted in characters (code points), not bytes.
constexpr size_t kMaxNameLength = 255;

// Length of the UTF-8 sequence at `text[at]`, or 0 when it is not one (overlong forms, surrogates
// and values past U+10FFFF included).
size_t Utf8Sequence(std::string_view text, size_t at) {
  // For example, "é" as C3 A9: C3 & E0 is C0, so length 2 and value 3, then (3 << 6) | 0x29 =
  // 0xE9, which is at least 0x80, so it gives 2; the overlong C0 80 decodes to 0, below min, so it
  // gives 0.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t min = 0;
  uint32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, value = lead & 0x07;
  } else {
    // Continuation bytes 0x80..0xBF and leads 0xF8 and up cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is not valid.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8Sequence(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Each byte from 0x80 up becomes two bytes, since every Latin-1 value is below U+0100: 0xE9 ->
// 0xC0|3, 0x80|0x29 = C3 A9.
std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string UsbFriendlyName(std::string_view product, std::string_view model,
                            std::string_view path) {
  // Empty product falls back to model, then to path; all three empty gives an empty name.
  std::string_view chosen = !product.empty() ? product : !model.empty() ? model : path;
  // The whole string is judged at once: one invalid byte makes every byte from 0x80 up be read as
  // Latin-1.
  std::string name = IsUtf8(chosen) ? std::string(chosen) : Latin1ToUtf8(chosen);
  // At most 255 characters, cut between characters.
  size_t characters = 0;
  // name is valid UTF-8 here, so Utf8Sequence never returns 0 and each cut lands between
  // characters; 300 "é" (600 bytes) are cut to 255 characters, 510 bytes.
  for (size_t at = 0; at < name.size(); at += Utf8Sequence(name, at)) {
    if (++characters > kMaxNameLength) {
      name.resize(at);
      break;
    }
  }
  return name;
}

// The one place libusb's result codes and transfer statuses become ours.
TUsbStatus FromLibUsb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return TUsbStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT:
      return TUsbStatus::TimedOut;
    case LIBUSB_ERROR_NO_DEVICE:
      return TUsbStatus::NoDevice;
    case LIBUSB_ERROR_BUSY:
      return TUsbStatus::Busy;
    case LIBUSB_ERROR_ACCESS:
      return TUsbStatus::Access;
    case LIBUSB_ERROR_NOT_FOUND:
      return TUsbStatus::NotFound;
    case LIBUSB_ERROR_OVERFLOW:
      return TUsbStatus::Overflow;
    case LIBUSB_ERROR_PIPE:
      return TUsbStatus::Stall;
    case LIBUSB_ERROR_INVALID_PARAM:
      return TUsbStatus::Invalid;
    // libusb codes with no status of their own, such as LIBUSB_ERROR_IO, become Error.
    default:
      return TUsbStatus::Error;
  }
}

TUsbStatus FromTransfer(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return TUsbStatus::Ok;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return TUsbStatus::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
      return TUsbStatus::Cancelled;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TUsbStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return TUsbStatus::Overflow;
    case LIBUSB_TRANSFER_STALL:
      return TUsbStatus::Stall;
    default:
      return TUsbStatus::Error;
  }
}

namespace {

// Maps the errno of opening the device node: ENOENT and ENXIO mean no such node, ENODEV a device
// that is gone.
TUsbStatus FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return TUsbStatus::Access;
    case ENOENT:
    case ENXIO:
      return TUsbStatus::NotFound;
    case ENODEV:
      return TUsbStatus::NoDevice;
    case EBUSY:
      return TUsbStatus::Busy;
    default:
      return TUsbStatus::Error;
  }
}

class TLibUsbDevice : public TUsbDevice {
 public:
  TLibUsbDevice(std::string path, TUsbBusAddress address, int fd, libusb_context* context,
                libusb_device_handle* handle, int interfaceNumber,
                std::vector<TUsbEndpoint> endpoints)
      : path_(std::move(path)),
        address_(address),
        fd_(fd),
        context_(context),
        handle_(handle),
        interface_(interfaceNumber),
        endpoints_(std::move(endpoints)) {}
  // Abort comes first so no transfer runs while the interface is released; the handle is closed
  // before the fd it was wrapped on.
  ~TLibUsbDevice() override {
    Abort();
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
    ::close(fd_);
  }

  const std::string& Path() const override { return path_; }
  TUsbBusAddress BusAddress() const override { return address_; }
  const std::vector<TUsbEndpoint>& Endpoints() const override { return endpoints_; }
  std::unique_ptr<TUsbTransfer> NewTransfer(uint8_t address) override {
    auto found = std::find_if(endpoints_.begin(), endpoints_.end(),
                              [&](const TUsbEndpoint& e) { return e.Address == address; });
    if (found == endpoints_.end()) return nullptr;
    // The transfer joins transfers_, so this device's Abort reaches it.
    return std::make_unique<TLibUsbTransfer>(transfers_, handle_, context_, *found);
  }
  void Abort() override { transfers_.Abort(); }

 private:
  std::string path_;
  TUsbBusAddress address_;
  int fd_;
  libusb_context* context_;
  libusb_device_handle* handle_;
  int interface_;
  std::vector<TUsbEndpoint> endpoints_;
  TLibUsbTransferSet transfers_;
};

class TLibUsbHost : public TUsbHost {
 public:
  ~TLibUsbHost() override {
    if (context_ != nullptr) libusb_exit(context_);
  }

  std::vector<TUsbDeviceInfo> Enumerate(const TUsbMatch& match) override {
    std::vector<TUsbDeviceInfo> list;
    for (const udev::TUsbSysDevice& device :
         udev::FindUsbDevices(match.VendorId, match.ProductId, match.InterfaceNumber)) {
      // With no product or model string, the syspath becomes the friendly name.
      list.push_back({device.SysPath, UsbFriendlyName(device.Product, device.Model, device.SysPath),
                      device.DevNode});
    }
    return list;
  }

  std::unique_ptr<TUsbDevice> Open(const std::string& path, const TUsbMatch& match,
                                   TUsbStatus& status) override;

 private:
  libusb_context* Context();

  std::mutex mutex_;
  libusb_context* context_ = nullptr;
  // Set when libusb_init fails, so later Opens report Error at once instead of trying again.
  bool failed_ = false;
};

libusb_context* TLibUsbHost::Context() {
  std::lock_guard lock(mutex_);
  if (context_ == nullptr && !failed_) {
    // Devices are opened from their node, found through udev, so libusb's own device list is not
    // needed; but its "no device discovery" option is not asked for. libusb keeps that option in
    // one flag for the whole process, whichever context it is set on, and every context made
    // after it (libftdi1 makes one at each open) would then find no converter.
    const int result = libusb_init(&context_);
    if (result != LIBUSB_SUCCESS) {
      DebugOutput(std::string("USB: libusb_init failed: ") + libusb_error_name(result));
      context_ = nullptr;
      failed_ = true;
    }
  }
  return context_;
}

std::unique_ptr<TUsbDevice> TLibUsbHost::Open(const std::string& path, const TUsbMatch& match,
                                              TUsbStatus& status) {
  // Starts as NotFound, so a path with no present USB device, or one without a node, reports that.
  status = TUsbStatus::NotFound;
  std::optional<udev::TUsbSysDevice> found = udev::UsbDeviceAt(path);
  if (!found || found->DevNode.empty()) return nullptr;
  libusb_context* context = Context();
  if (context == nullptr) {
    status = TUsbStatus::Error;
    return nullptr;
  }
  // O_CLOEXEC keeps the node's fd out of child processes; an open refused with EACCES reports
  // Access.
  const int fd = ::open(found->DevNode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    status = FromErrno(errno);
    return nullptr;
  }
  libusb_device_handle* handle = nullptr;
  int result = libusb_wrap_sys_device(context, fd, &handle);
  if (result != LIBUSB_SUCCESS) {
    ::close(fd);
    status = FromLibUsb(result);
    return nullptr;
  }
  // For failures after the wrap: the handle is closed before its fd, in the same order as the
  // device's destructor.
  auto fail = [&](TUsbStatus why) -> std::unique_ptr<TUsbDevice> {
    libusb_close(handle);
    ::close(fd);
    status = why;
    return nullptr;
  };

  libusb_config_descriptor* config = nullptr;
  result = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
  if (result != LIBUSB_SUCCESS) return fail(FromLibUsb(result));
  std::vector<TUsbEndpoint> endpoints;
  bool present = false;
  bool corrupt = false;
  // Only alternate setting 0 of each interface with the wanted number is read.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = iface.altsetting[0];
    if (setting.bInterfaceNumber != match.InterfaceNumber) continue;
    present = true;
    // Checked before any copy, so a descriptor claiming 40 endpoints fails with Invalid.
    if (setting.bNumEndpoints > kMaxInterfaceEndpoints) {
      corrupt = true;
      break;
    }
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      // The low two bits of bmAttributes are the transfer type, in TUsbEndpointType's values: 0x02
      // -> Bulk.
      endpoints.push_back({endpoint.bEndpointAddress,
                           static_cast<TUsbEndpointType>(endpoint.bmAttributes & 0x03),
                           endpoint.wMaxPacketSize});
    }
  }
  // Freed before any failure return; nothing after this reads the descriptor.
  libusb_free_config_descriptor(config);
  if (!present) return fail(TUsbStatus::NotFound);
  if (corrupt) return fail(TUsbStatus::Invalid);

  // The exclusive open: a claimed interface (by the server, the firmware tool or a kernel driver)
  // cannot be claimed again, and no kernel driver is ever detached.
  result = libusb_claim_interface(handle, match.InterfaceNumber);
  if (result != LIBUSB_SUCCESS) return fail(FromLibUsb(result));
  // From here the fd and handle belong to the new device, whose destructor closes them.
  status = TUsbStatus::Ok;
  // The node opened is the one of this bus address: both come from the same look at sysfs.
  return std::make_unique<TLibUsbDevice>(path, TUsbBusAddress{found->BusNumber, found->Address}, fd,
                                         context, handle, match.InterfaceNumber,
                                         std::move(endpoints));
}

}  // namespace

// Held through a weak_ptr, so the host and its libusb context go away when the last holder lets
// go, and the next call makes a new one; the mutex gives concurrent callers the same host.
std::shared_ptr<TUsbHost> SystemUsbHost() {
  static std::mutex mutex;
  static std::weak_ptr<TUsbHost> shared;
  std::lock_guard lock(mutex);
  std::shared_ptr<TUsbHost> host = shared.lock();
  if (!host) {
    host = std::make_shared<TLibUsbHost>();
    shared = host;
  }
  return host;
}

}  // namespace tola
