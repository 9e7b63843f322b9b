#include "platform/usb/Ftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/DebugOutput.h"
#include "platform/DynamicLibrary.h"
#include "platform/usb/LibUsbStatus.h"
#include "platform/usb/LibUsbTransfer.h"
#include "platform/usb/TtyLock.h"
#include "platform/usb/UdevDevices.h"
#include "platform/usb/UsbMonitor.h"

namespace tola {
namespace {

// The functions bound from libftdi1; the header gives only their types, nothing is linked.
struct TFtdiFunctions {
  decltype(&ftdi_new) New = nullptr;
  decltype(&ftdi_free) Free = nullptr;
  decltype(&ftdi_usb_open_bus_addr) OpenBusAddr = nullptr;
  decltype(&ftdi_usb_close) Close = nullptr;
  decltype(&ftdi_set_baudrate) SetBaudRate = nullptr;
  decltype(&ftdi_set_line_property) SetLineProperty = nullptr;
  decltype(&ftdi_setflowctrl) SetFlowControl = nullptr;
  decltype(&ftdi_set_latency_timer) SetLatencyTimer = nullptr;
};
// Every packet from the converter starts with two modem and line status bytes.
constexpr uint32_t kPacketStatusBytes = 2;
// Packets a bulk transfer asks for. A transfer ends at the converter's first short packet, which
// it sends at the latest one latency period (1 ms) after data came, or when full: on a busy line
// full packets follow one another, so a long transfer would hold its data back for as many
// periods as it has packets. Two keep that within about 2 ms and still read twice the line rate
// if each transfer took a whole millisecond.
constexpr uint32_t kTransferPackets = 2;

// The loaded library and its functions, kept alive by every open converter.
struct TBound {
  DynamicLibrary Library;
  TFtdiFunctions Functions;
};

class TLibFtdiDevice : public TFtdiDevice {
 public:
  TLibFtdiDevice(std::shared_ptr<const TBound> bound, ftdi_context* context,
                 std::vector<TTtyLock> locks, TUsbBusAddress address)
      : bound_(std::move(bound)),
        f_(bound_->Functions),
        context_(context),
        address_(address),
        locks_(std::move(locks)),
        // libftdi names the endpoints from the converter's side: out_ep is the one we read.
        read_(std::make_unique<TLibUsbTransfer>(transfers_, context->usb_dev, context->usb_ctx,
                                                Endpoint(context->out_ep, *context))),
        write_(std::make_unique<TLibUsbTransfer>(transfers_, context->usb_dev, context->usb_ctx,
                                                 Endpoint(context->in_ep, *context))) {}
  ~TLibFtdiDevice() override {
    // No transfer runs once the last user has let go; they go before the handle they run on.
    read_.reset();
    write_.reset();
    // Closing hands the converter back to the kernel's serial driver (the detach mode set at
    // open); only then are the tty locks let go.
    f_.Close(context_);
    f_.Free(context_);
  }

  bool SetBaudRate(uint32_t rate) override {
    return f_.SetBaudRate(context_, static_cast<int>(std::min<uint32_t>(rate, INT32_MAX))) == 0;
  }
  bool SetDataCharacteristics8N1() override {
    return f_.SetLineProperty(context_, BITS_8, STOP_BIT_1, NONE) == 0;
  }
  bool SetNoFlowControl() override {
    return f_.SetFlowControl(context_, SIO_DISABLE_FLOW_CTRL) == 0;
  }
  bool SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
    // The read time-out is left short: reads only top up the emulated queue and must not block.
    (void)readMs;
    context_->usb_write_timeout = static_cast<int>(std::min<uint32_t>(writeMs, INT32_MAX));
    return true;
  }
  bool SetLatencyTimer(uint8_t ms) override { return f_.SetLatencyTimer(context_, ms) == 0; }

  TUsbStatus GetQueueStatus(uint32_t& rxQueued) override {
    std::lock_guard lock(readMutex_);
    // After a failed transfer no other is asked for until what came before it has been read, so
    // a failure that repeats cannot hold those bytes back; the failure is reported after them.
    if (failure_ == TUsbStatus::Ok) failure_ = TopUp();
    rxQueued = queued_;
    return queued_ > 0 ? TUsbStatus::Ok : std::exchange(failure_, TUsbStatus::Ok);
  }
  TUsbStatus Read(uint8_t* out, uint32_t count, uint32_t& read) override {
    std::lock_guard lock(readMutex_);
    read = std::min(count, queued_);
    std::memcpy(out, buffer_, read);
    std::memmove(buffer_, buffer_ + read, queued_ - read);
    queued_ -= read;
    return TUsbStatus::Ok;
  }
  // libftdi's own write gives neither the failed transfer's code (a halt looks like any other
  // failure) nor what went out before it; the same chunks are written here.
  TUsbStatus Write(const uint8_t* data, uint32_t count, uint32_t timeoutMs,
                   uint32_t& written) override {
    std::lock_guard lock(writeMutex_);
    written = 0;
    if (context_->usb_dev == nullptr) return TUsbStatus::NoDevice;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const uint32_t chunk = std::max(1u, context_->writebuffer_chunksize);
    while (written < count) {
      const uint32_t size = std::min(chunk, count - written);
      const int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      // libusb takes 0 for no limit: a spent budget ends the write here.
      if (left <= 0) return TUsbStatus::TimedOut;
      const int64_t own = context_->usb_write_timeout > 0 ? context_->usb_write_timeout : left;
      const auto limit = static_cast<uint32_t>(std::min(left, own));
      // libusb ends the transfer at its limit, as the synchronous write would; Abort ends it at
      // once, which the synchronous write could not.
      int sent = 0;
      TUsbStatus status =
          write_->SubmitWithin(const_cast<uint8_t*>(data + written), static_cast<int>(size), limit);
      if (status == TUsbStatus::Ok) status = write_->Wait(kUsbWaitForever, sent);
      written += static_cast<uint32_t>(std::clamp(sent, 0, static_cast<int>(size)));
      if (status != TUsbStatus::Ok) return status;
    }
    return TUsbStatus::Ok;
  }
  TUsbStatus ClearHalt(TFtdiPipe pipe) override {
    const bool read = pipe == TFtdiPipe::Read;
    std::lock_guard lock(read ? readMutex_ : writeMutex_);
    if (context_->usb_dev == nullptr) return TUsbStatus::NoDevice;
    const TUsbStatus status = (read ? read_ : write_)->ClearHalt();
    return status == TUsbStatus::Ok || status == TUsbStatus::NoDevice ? status : TUsbStatus::Error;
  }
  void Abort() override { transfers_.Abort(); }
  TUsbBusAddress BusAddress() const override { return address_; }

 private:
  // One bulk transfer's worth from the converter into the queue, without its status bytes.
  // libftdi's own read keeps asking until the whole request is filled or a read comes back empty,
  // which on a busy line holds everything back for hundreds of milliseconds, and an error there
  // throws away what it had read. What one transfer carried is kept, whatever its outcome.
  // Under readMutex_.
  TUsbStatus TopUp() {
    const uint32_t packet = context_->max_packet_size;
    if (packet <= kPacketStatusBytes || context_->usb_dev == nullptr) return TUsbStatus::Error;
    // Whole packets only, so a packet is never cut (an overflow); and never more than fits.
    const uint32_t room = static_cast<uint32_t>(sizeof buffer_) - queued_;
    const uint32_t packets = std::min(
        {kTransferPackets, room / packet, static_cast<uint32_t>(sizeof transfer_) / packet});
    if (packets == 0) return TUsbStatus::Ok;
    int received = 0;
    TUsbStatus status =
        read_->SubmitWithin(transfer_, static_cast<int>(packets * packet),
                            static_cast<uint32_t>(std::max(context_->usb_read_timeout, 1)));
    if (status == TUsbStatus::Ok) status = read_->Wait(kUsbWaitForever, received);
    for (uint32_t at = 0; at < static_cast<uint32_t>(std::max(received, 0)); at += packet) {
      const uint32_t end = std::min(at + packet, static_cast<uint32_t>(received));
      if (end <= at + kPacketStatusBytes) continue;
      std::memcpy(buffer_ + queued_, transfer_ + at + kPacketStatusBytes,
                  end - at - kPacketStatusBytes);
      queued_ += end - at - kPacketStatusBytes;
    }
    // A silent converter still answers every latency period; a time-out only means no answer.
    if (status == TUsbStatus::TimedOut) return TUsbStatus::Ok;
    return status == TUsbStatus::Ok || status == TUsbStatus::NoDevice ||
                   status == TUsbStatus::Stall || status == TUsbStatus::Cancelled
               ? status
               : TUsbStatus::Error;
  }

  static TUsbEndpoint Endpoint(int address, const ftdi_context& context) {
    return {static_cast<uint8_t>(address), TUsbEndpointType::Bulk,
            static_cast<uint16_t>(context.max_packet_size)};
  }

  std::shared_ptr<const TBound> bound_;
  const TFtdiFunctions& f_;
  ftdi_context* context_;
  TUsbBusAddress address_;
  std::vector<TTtyLock> locks_;
  std::mutex readMutex_;
  std::mutex writeMutex_;
  uint8_t buffer_[16384];
  uint32_t queued_ = 0;
  TUsbStatus failure_ = TUsbStatus::Ok;  // the last transfer's failure, not yet reported
  TLibUsbTransferSet transfers_;
  std::unique_ptr<TLibUsbTransfer> read_;   // under readMutex_
  std::unique_ptr<TLibUsbTransfer> write_;  // under writeMutex_
  // One bulk transfer, status bytes included; high-speed converters send 512-byte packets.
  uint8_t transfer_[kTransferPackets * 512];
};

class TLibFtdi : public TFtdiLibrary {
 public:
  explicit TLibFtdi(std::shared_ptr<const TBound> bound)
      : bound_(std::move(bound)), f_(bound_->Functions) {}

  bool ListDevices(const std::vector<uint32_t>& ids, std::vector<TFtdiDeviceInfo>& list) override {
    list.clear();
    // The manager asks about every 60 ms while it searches. Where a device monitor reports
    // arrivals, an empty list stays empty until the next arrival, so sysfs is not scanned again;
    // but only for a while, since a notice can be lost.
    TUsbArrivals& arrivals = UsbArrivals();
    const uint64_t generation = arrivals.Generation();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (arrivals.HasMonitor() && emptyFor_ == generation && emptyIds_ == ids &&
        now - emptySince_ < kEmptyListKept) {
      return true;
    }
    for (uint32_t id : ids) {
      for (const udev::TUsbSysDevice& device : udev::FindUsbDevices(
               static_cast<uint16_t>(id >> 16), static_cast<uint16_t>(id), std::nullopt)) {
        list.push_back({id, device.Serial.substr(0, 15), device.SysPath, device.DevNode});
      }
    }
    std::sort(list.begin(), list.end(),
              [](const TFtdiDeviceInfo& a, const TFtdiDeviceInfo& b) { return a.Path < b.Path; });
    emptySince_ = now;
    emptyFor_ = list.empty() ? generation : kNever;
    emptyIds_ = ids;
    return true;
  }

  std::unique_ptr<TFtdiDevice> Open(const TFtdiDeviceInfo& device, TUsbStatus& status) override {
    status = TUsbStatus::NoDevice;
    std::optional<udev::TUsbSysDevice> found = udev::UsbDeviceAt(device.Path);
    if (!found) return nullptr;
    // Never take a converter away from a serial port in use.
    std::vector<TTtyLock> locks;
    for (const std::string& node : udev::TtyNodesBelow(device.Path)) {
      TTtyLock lock;
      if (!lock.Take(node)) {
        status = TUsbStatus::Busy;
        return nullptr;
      }
      locks.push_back(std::move(lock));
    }
    ftdi_context* context = f_.New();
    if (context == nullptr) {
      status = TUsbStatus::Error;
      return nullptr;
    }
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    const int result = f_.OpenBusAddr(context, found->BusNumber, found->Address);
    if (result != 0) {
      // -3: not found; -4: cannot open (permissions); -5: cannot claim (held elsewhere).
      status = result == -3   ? TUsbStatus::NotFound
               : result == -4 ? TUsbStatus::Access
               : result == -5 ? TUsbStatus::Busy
                              : TUsbStatus::Error;
      f_.Free(context);
      return nullptr;
    }
    context->usb_read_timeout = kQueueTopUpTimeoutMs;
    status = TUsbStatus::Ok;
    return std::make_unique<TLibFtdiDevice>(bound_, context, std::move(locks),
                                            TUsbBusAddress{found->BusNumber, found->Address});
  }

 private:
  // A converter answers every latency period, data or not; this only bounds a silent device.
  static constexpr int kQueueTopUpTimeoutMs = 50;
  static constexpr uint64_t kNever = UINT64_MAX;
  std::shared_ptr<const TBound> bound_;
  const TFtdiFunctions& f_;
  std::mutex mutex_;
  static constexpr std::chrono::seconds kEmptyListKept{2};
  uint64_t emptyFor_ = kNever;  // the arrival generation at which the list was last found empty
  std::chrono::steady_clock::time_point emptySince_;
  std::vector<uint32_t> emptyIds_;
};

template <class F>
bool Bind(const DynamicLibrary& library, const char* name, F& function) {
  function = library.Function<F>(name);
  if (function == nullptr) DebugOutput(std::string("FTDI: libftdi1 lacks ") + name);
  return function != nullptr;
}

}  // namespace

std::unique_ptr<TFtdiLibrary> LoadFtdiLibrary() {
  std::optional<DynamicLibrary> library = DynamicLibrary::Load("FTD2XX.DLL");
  if (!library) return nullptr;
  TFtdiFunctions f;
  const bool bound = Bind(*library, "ftdi_new", f.New) & Bind(*library, "ftdi_free", f.Free) &
                     Bind(*library, "ftdi_usb_open_bus_addr", f.OpenBusAddr) &
                     Bind(*library, "ftdi_usb_close", f.Close) &
                     Bind(*library, "ftdi_set_baudrate", f.SetBaudRate) &
                     Bind(*library, "ftdi_set_line_property", f.SetLineProperty) &
                     Bind(*library, "ftdi_setflowctrl", f.SetFlowControl) &
                     Bind(*library, "ftdi_set_latency_timer", f.SetLatencyTimer);
  if (!bound) return nullptr;
  return std::make_unique<TLibFtdi>(std::make_shared<const TBound>(TBound{std::move(*library), f}));
}

}  // namespace tola
