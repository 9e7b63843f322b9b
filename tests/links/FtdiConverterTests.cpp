// The FTDI link's read path through the real converter library (libftdi1) on a simulated FT232R
// under it (tests/helpers/FakeFt232r.h), with the converter's udev entry played by umockdev: data
// reaches the decoder a transfer at a time on a busy line, and a failed transfer loses nothing
// that came before it. Runs under umockdev-wrapper, never in sanitizer builds.

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "links/FtdiConduit.h"
#include "tests/helpers/FakeFt232r.h"
#include "tests/helpers/FakeFt232rTestbed.h"
#include "tests/helpers/Frame.h"
#include "tests/helpers/Umockdev.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/FrameDecoder.h"

namespace tola::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Message(uint16_t sequence) {
  return {0x05,
          static_cast<uint8_t>(sequence >> 8),
          static_cast<uint8_t>(sequence),
          1,
          2,
          3,
          4,
          5,
          6,
          7,
          8,
          9,
          10,
          11,
          12};
}

// The converter's line: `count` messages, numbered from 0, as frames.
Bytes Line(uint16_t count) {
  Bytes line;
  for (uint16_t i = 0; i < count; ++i) {
    const Bytes frame = Frame(Message(i));
    line.insert(line.end(), frame.begin(), frame.end());
  }
  return line;
}

class FtdiConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderUmockdevWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
    std::shared_ptr<TFtdiLibrary> library = LoadFtdiLibrary();
    if (!library) GTEST_SKIP() << "libftdi1 is not installed";
    ft232r::AddToTestbed(testbed_);
    ft232r::Reset();
    link_ = std::make_unique<TFtdiConduit>(TFtdiLinkServices{library, {}, {}});
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      std::lock_guard lock(mutex_);
      if (frames_.empty()) sentAtFirstFrame_ = ft232r::SentToHost();
      frames_.emplace_back(payload, payload + length);
    };
    link_->SetOnReceive([this](const uint8_t* data, int count) { decoder_.Feed(data, count); });
  }
  void TearDown() override { link_.reset(); }

  size_t FrameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  Testbed testbed_{umockdev_testbed_new()};
  std::unique_ptr<TFtdiConduit> link_;
  TFrameDecoder decoder_;  // fed on the link's read thread only
  std::mutex mutex_;
  std::vector<Bytes> frames_;
  uint64_t sentAtFirstFrame_ = 0;
};

// A line that never pauses: the first frame is handed on after the converter's first transfer,
// not once a large request has been filled.
TEST_F(FtdiConverterTest, FirstFrameOfABusyLineIsHandedOnAfterOneTransfer) {
  const Bytes line = Line(2000);
  ft232r::ToHost(line.data(), line.size());
  ASSERT_TRUE(link_->Open("588207", ""));
  ASSERT_TRUE(WaitUntil([&] { return FrameCount() == 2000; }, std::chrono::seconds(30)));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(frames_.front(), Message(0));
  EXPECT_EQ(frames_.back(), Message(1999));
  // The link asks for two packets a transfer, 62 data bytes each: the first frame was handed on
  // before the converter had sent more than that.
  EXPECT_LE(sentAtFirstFrame_, 2u * 62u);
}

// A transfer that fails after others have brought data: what they brought is still handed on.
TEST_F(FtdiConverterTest, FailedTransferLosesNothingThatCameBefore) {
  const Bytes line = Line(150);
  ASSERT_LT(line.size(), 3968u);  // one transfer's data
  ft232r::ToHost(line.data(), line.size());
  ft232r::FailInTransfer(1, LIBUSB_ERROR_IO);
  ASSERT_TRUE(link_->Open("588207", ""));
  // The failed transfer, and one after it, have run.
  ASSERT_TRUE(WaitUntil([&] { return ft232r::InTransfers() >= 3; }, std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return FrameCount() == 150; }, std::chrono::seconds(10)));
}

// Transfers that bring data and then fail, again and again (a flaky cable): what each brought is
// still handed on, not held until a transfer succeeds.
TEST_F(FtdiConverterTest, DataOfTransfersThatKeepFailingIsHandedOn) {
  const Bytes line = Line(50);
  ft232r::ToHost(line.data(), line.size());
  ft232r::FailEveryTransferAfterItsData(LIBUSB_ERROR_IO);
  ASSERT_TRUE(link_->Open("588207", ""));
  EXPECT_TRUE(WaitUntil([&] { return FrameCount() == 50; }, std::chrono::seconds(10)));
  EXPECT_TRUE(link_->IsOpen());  // a failed transfer is no removal
}

// A converter that takes nothing: closing the link cancels the write that waits on it, rather than
// leaving it to run until its time limit while the transmit thread, and the next link's first
// write, wait behind it.
TEST_F(FtdiConverterTest, CloseCancelsAWriteTheConverterDoesNotTake) {
  ASSERT_TRUE(link_->Open("588207", ""));
  ft232r::StopTakingWrites(true);
  const Bytes frame = Frame(Message(1));
  const int size = static_cast<int>(frame.size());
  std::atomic<int> written{-1};
  std::thread writer([&] { written = link_->Write(frame.data(), size); });
  ASSERT_TRUE(
      WaitUntil([] { return ft232r::Counts().OutTransfers == 1; }, std::chrono::seconds(10)));
  link_->Close();
  writer.join();
  EXPECT_EQ(written.load(), 0);
  EXPECT_EQ(ft232r::Counts().OutTimeouts, 0u);
  EXPECT_EQ(ft232r::Counts().OutCancelled, 1u);

  ft232r::StopTakingWrites(false);
  ASSERT_TRUE(link_->Open("588207", ""));
  EXPECT_EQ(link_->Write(frame.data(), size), size);
  EXPECT_EQ(ft232r::Counts().FromHost, static_cast<uint64_t>(size));
}

}  // namespace
}  // namespace tola::test
