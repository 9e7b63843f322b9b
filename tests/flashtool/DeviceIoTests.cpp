/*
 * Runs the device I/O against a simulated adapter behind a fake USB host, once for each USB class.
 * Each test lists the one device, opens it, sends encoded frames and waits for replies, or checks
 * an unplug, a reopen, a stalled write, a busy device or a missing WinUSB function set. The read
 * thread's blocks and removal notices reach the fixture through the two callbacks given to
 * TDeviceIo, are stored under one mutex, and wake the test through a condition variable; the test
 * decodes the blocks into messages itself while it waits.
 */
#include "flashtool/DeviceIo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/usb/FakeUsb.h"
#include "sim/SimAdapter.h"
#include "sim/SimUsbAdapter.h"
#include "tests/helpers/FakeUsbAdapter.h"
#include "wire/EncodeFrame.h"
#include "wire/FrameDecoder.h"

namespace tola::flash {
namespace {

using Bytes = std::vector<uint8_t>;
using test::UsbKind;
using namespace std::chrono_literals;

// The only device on the fake host: FindDevices must report this path, and every Open uses it.
constexpr char kPath[] = "/sys/devices/fake/1-4";

// The device I/O with the read thread's events collected, as the window's queue would.
class DeviceIoTest : public ::testing::TestWithParam<UsbKind> {
 protected:
  static TDeviceKind Kind() { return GetParam() == UsbKind::WinUsb ? dkWinUsb : dkFileClass; }
  DeviceIoTest() {
    // Each whole frame the decoder finds becomes a message whose first byte is the type
    // WaitForMessage looks for.
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      messages_.emplace_back(payload, payload + length);
    };
  }

  void Send(const Bytes& payload) {
    // 64 bytes are enough for the short payloads these tests send; a payload whose frame does not
    // fit fails the test at the assertion.
    uint8_t frame[64];
    int length = 0;
    ASSERT_TRUE(EncodeFrame(payload.data(), static_cast<int>(payload.size()), frame, 64, length));
    EXPECT_TRUE(io_.Send(frame, length).ok);
  }
  // Feeds the blocks of the open device until a message of `type` came. The waits here are
  // bounded at a minute: a guard against a hang, never a timing check.
  bool WaitForMessage(uint8_t type) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the lock held, so it can drain blocks_ and feed the decoder safely
    // from the waiting thread. Messages found earlier stay in messages_, so a reply that came
    // before this wait still counts.
    return changed_.wait_for(lock, 1min, [&] {
      for (const Bytes& block : blocks_)
        decoder_.Feed(block.data(), static_cast<int>(block.size()));
      blocks_.clear();
      for (const Bytes& message : messages_) {
        if (message[0] == type) return true;
      }
      return false;
    });
  }
  bool WaitForGone(uint64_t generation) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 1min, [&] { return gone_ == generation; });
  }

  std::shared_ptr<sim::SimAdapter> adapter_ = std::make_shared<sim::SimAdapter>();
  std::shared_ptr<fake::TFakeUsbHost> host_ = std::make_shared<fake::TFakeUsbHost>();
  std::shared_ptr<fake::TFakeUsbGadget> gadget_ =
      host_->AddDevice(test::FakeAdapterSetup(GetParam(), kPath));
  sim::SimUsbAdapter bridge_{adapter_, gadget_};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> blocks_;
  uint64_t gone_ = 0;
  TFrameDecoder decoder_{TFrameDecoder::kToolBufferSize};
  std::vector<Bytes> messages_;
  // Declared last on purpose: members are built in declaration order and destroyed in reverse, so
  // the mutex, condition variable and vectors its callbacks use exist before io_ and outlive it.
  TDeviceIo io_{host_, [] { return LoadWinUsbFunctions(); },
                [this](uint64_t generation, Bytes block) {
                  std::lock_guard lock(mutex_);
                  // A block tagged with an older generation belongs to a read from before a close
                  // or reopen; it is dropped so only the current open's data is decoded.
                  if (generation == io_.Generation()) blocks_.push_back(std::move(block));
                  changed_.notify_all();
                },
                [this](uint64_t generation) {
                  std::lock_guard lock(mutex_);
                  gone_ = generation;
                  changed_.notify_all();
                }};
};

TEST_P(DeviceIoTest, ListsOpensTalksAndNoticesRemoval) {
  const auto found = io_.FindDevices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, kPath);
  EXPECT_EQ(found[0].kind, Kind());

  ASSERT_TRUE(io_.Open(kPath, Kind()));
  EXPECT_TRUE(gadget_->OpenNow());
  Send({0x04});
  EXPECT_TRUE(WaitForMessage(0x05));

  // Taken before the unplug: the removal callback reports the generation that was open, and
  // WaitForGone waits for exactly that value.
  const uint64_t generation = io_.Generation();
  gadget_->Unplug(true);
  EXPECT_TRUE(WaitForGone(generation));
  io_.Close();
  EXPECT_FALSE(io_.IsOpen());
  EXPECT_FALSE(io_.Send(reinterpret_cast<const uint8_t*>("x"), 1).ok);
}

TEST_P(DeviceIoTest, ReopeningStartsANewGenerationAndCloseEndsAPendingRead) {
  ASSERT_TRUE(io_.Open(kPath, Kind()));
  const uint64_t first = io_.Generation();
  ASSERT_TRUE(io_.Open(kPath, Kind()));  // closes, then opens again at once
  EXPECT_GT(io_.Generation(), first);
  Send({0x06});
  EXPECT_TRUE(WaitForMessage(0x07));
  io_.Close();  // the read waits for data: it must end now, not after its slice
  EXPECT_FALSE(gadget_->OpenNow());
}

TEST_P(DeviceIoTest, AWriteThatNeverCompletesFailsInItsTime) {
  ASSERT_TRUE(io_.Open(kPath, Kind()));
  gadget_->SetWriteStalled(true);
  // A fixed six-byte frame sent as it is; with writes stalled, Send must return a failure instead
  // of blocking.
  const uint8_t frame[] = {0x7E, 0xA5, 0x04, 0xFC, 0x7E, 0xA6};
  const TSendResult result = io_.Send(frame, sizeof frame);
  EXPECT_FALSE(result.ok);
  if (GetParam() == UsbKind::FileClass) {
    EXPECT_EQ(result.waitResult, TDeviceIo::kWaitTimedOut);
  }
}

TEST_P(DeviceIoTest, ADeviceHeldElsewhereIsBusy) {
  gadget_->SetHeldElsewhere(true);
  EXPECT_FALSE(io_.Open(kPath, Kind()));
  EXPECT_FALSE(io_.IsOpen());
}

// Every TEST_P above runs once per USB class, named after the parameter.
INSTANTIATE_TEST_SUITE_P(BothClasses, DeviceIoTest,
                         ::testing::Values(UsbKind::FileClass, UsbKind::WinUsb),
                         ::testing::PrintToStringParamName());

TEST(DeviceIoWithoutWinUsbTest, AMissingFunctionSetOpensNothing) {
  auto host = std::make_shared<fake::TFakeUsbHost>();
  host->AddDevice(test::FakeAdapterSetup(UsbKind::WinUsb, kPath));
  // The loader yields no function set and both callbacks are null, so opening the WinUSB device
  // has nothing to call and must fail.
  TDeviceIo io(
      host, [] { return std::unique_ptr<TWinUsbFunctions>(); }, nullptr, nullptr);
  EXPECT_FALSE(io.Open(kPath, dkWinUsb));
}

}  // namespace
}  // namespace tola::flash
