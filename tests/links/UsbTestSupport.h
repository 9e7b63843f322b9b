/**
 * @brief Fixtures of the USB link tests: a fake USB host and FTDI library (the simulated adapter
 * behind their devices through sim::SimUsbAdapter), the fake device monitor wired to removal hooks
 * and an arrival signal of the test's own, and a frame collector that decodes what a link delivers.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "links/FtdiConduit.h"
#include "links/UsbConduit.h"
#include "links/WinUsbConduit.h"
#include "platform/usb/FakeFtdi.h"
#include "platform/usb/FakeUsb.h"
#include "server/DeviceRemoval.h"
#include "sim/SimAdapter.h"
#include "sim/SimUsbAdapter.h"
#include "tests/helpers/FakeUsbAdapter.h"
#include "tests/helpers/Frame.h"
#include "tests/links/LinkTestSupport.h"
#include "wire/FrameDecoder.h"

namespace tola::test {

using Bytes = std::vector<uint8_t>;

/// A link's removal registration that goes to `hooks`, as the main window's does; `hooks` must
/// outlive the link.
inline auto RegisterWith(TDeviceRemovalHooks& hooks) {
  return [&hooks](const std::string& path, TUsbBusAddress address, TDeviceRemovedEvent onRemoved) {
    return hooks.Register(path, std::move(onRemoved), address);
  };
}
inline auto UnregisterWith(TDeviceRemovalHooks& hooks) {
  return [&hooks](uint64_t token) { hooks.Unregister(token); };
}

/// A fake USB host with its fake device monitor wired to removal hooks (run inline) and to an
/// arrival signal, so a test sees both removal paths: the monitor's notice and a failed transfer.
class UsbRig {
 public:
  UsbRig() : host_(std::make_shared<fake::TFakeUsbHost>()), hooks_([](auto work) { work(); }) {
    arrivals_.SetHasMonitor(true);
    host_->SetMonitor([this] { arrivals_.Notify(); }, nullptr);
    host_->SetRemovalNotice([this](const std::string& path, TUsbBusAddress address) {
      hooks_.DeviceRemoved(path, address);
    });
  }
  ~UsbRig() {
    host_->SetMonitor(nullptr, nullptr);
    host_->SetRemovalNotice(nullptr);
  }

  fake::TFakeUsbHost& Host() { return *host_; }
  TUsbArrivals& Arrivals() { return arrivals_; }
  TDeviceRemovalHooks& Hooks() { return hooks_; }

  TUsbLinkServices Services() {
    return {host_, &arrivals_, RegisterWith(hooks_), UnregisterWith(hooks_)};
  }

  /// A device of `kind`'s class at UsbPath(port).
  std::shared_ptr<fake::TFakeUsbGadget> AddDevice(UsbKind kind, int port = 1,
                                                  std::vector<TUsbEndpoint> endpoints = {}) {
    return host_->AddDevice(FakeAdapterSetup(kind, UsbPath(port), std::move(endpoints)));
  }

  std::unique_ptr<TUsbConduit> MakeLink(UsbKind kind, TWinUsbPort::TLoader load = {}) {
    if (kind == UsbKind::FileClass) return std::make_unique<TUsbConduit>(Services());
    return std::make_unique<TWinUsbConduit>(Services(), std::move(load));
  }

 private:
  std::shared_ptr<fake::TFakeUsbHost> host_;
  TUsbArrivals arrivals_;
  TDeviceRemovalHooks hooks_;
};

/// Decodes what a link delivers; thread-safe.
class FrameCollector {
 public:
  FrameCollector() {
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      frames_.emplace_back(payload, payload + length);
    };
  }
  TRxDataEvent Receiver() {
    return [this](const uint8_t* data, int count) {
      std::lock_guard lock(mutex_);
      bytes_ += count;
      decoder_.Feed(data, count);
    };
  }
  std::vector<Bytes> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t ByteCount() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool WaitForFrame(const Bytes& payload) {
    return WaitFor([&] {
      for (const Bytes& frame : Frames()) {
        if (frame == payload) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  TFrameDecoder decoder_;
  std::vector<Bytes> frames_;
  size_t bytes_ = 0;
};

/**
 * The manager's drop and pick-up on an open link: SetOnReceive(null), Close, then Open with
 * `param1` must succeed at once, and bytes reach only the receiver installed after it.
 */
inline void CheckCloseThenOpen(TConduit& link, sim::SimAdapter& adapter,
                               const std::string& param1) {
  FrameCollector old, fresh;
  link.SetOnReceive(old.Receiver());
  ASSERT_TRUE(adapter.Inject(0x05, {9}));
  ASSERT_TRUE(old.WaitForFrame({0x05, 9}));
  link.SetOnReceive(nullptr);
  link.Close();
  ASSERT_TRUE(link.Open(param1, ""));
  ASSERT_TRUE(adapter.Inject(0x05, {10}));  // may arrive with no receiver: then dropped
  link.SetOnReceive(fresh.Receiver());
  ASSERT_TRUE(adapter.Inject(0x05, {11}));
  ASSERT_TRUE(fresh.WaitForFrame({0x05, 11}));
  EXPECT_EQ(old.Frames().size(), 1u);
  for (const Bytes& frame : fresh.Frames()) EXPECT_NE(frame, (Bytes{0x05, 9}));
}

}  // namespace tola::test
