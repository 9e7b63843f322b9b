// The FTDI link on the fake converter library, with the simulated adapter behind the converter:
// rate parsing, the converter search, a converter whose tty is open, the read thread's queue
// handling, Close/Open and removal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/links/UsbTestSupport.h"
#include "wire/MessageTable.h"

namespace tola::test {
namespace {

class FtdiLinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::TFakeFtdiConverter> Add(int port, uint32_t id = kAdapterFtdiId) {
    return library_->AddConverter({id, "FT" + std::to_string(port), UsbPath(port), ""});
  }
  std::unique_ptr<TFtdiConduit> MakeLink() {
    auto link = std::make_unique<TFtdiConduit>(
        TFtdiLinkServices{library_, RegisterWith(hooks_), UnregisterWith(hooks_), &arrivals_});
    link->LogLevel = 4;
    return link;
  }

  std::shared_ptr<fake::TFakeFtdiLibrary> library_ = std::make_shared<fake::TFakeFtdiLibrary>();
  TDeviceRemovalHooks hooks_{[](auto work) { work(); }};
  TUsbArrivals arrivals_;
  std::shared_ptr<sim::SimAdapter> adapter_ = std::make_shared<sim::SimAdapter>();
};

TEST(FtdiRateTest, DecimalRateElse115200) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"588207", 588207}, {"9600", 9600}, {"", 115200},     {"fast", 115200},
      {"0", 115200},      {"-5", 115200}, {"12ab", 115200}, {"99999999999", 115200},
      {"115200", 115200}, {"1", 1},
  };
  for (const auto& [text, rate] : cases) EXPECT_EQ(ParseFtdiRate(text), rate) << text;
}

TEST(FtdiLibraryTest, MissingLibraryLeavesTheLinkOut) {
  try {
    TFtdiConduit link(TFtdiLinkServices{});
    FAIL() << "constructed without the library";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unable to load FTDI DLL (FTD2XX.DLL).");
  }
}

TEST_F(FtdiLinkTest, OpensTheAdapterWithTheRateAndSettingsAndExchangesFrames) {
  auto converter = Add(1);
  sim::SimUsbAdapter wiring(adapter_, converter);
  auto link = MakeLink();
  EXPECT_FALSE(link->IsOpen());
  ASSERT_TRUE(link->Open("588207", ""));
  EXPECT_EQ(converter->BaudRate(), 588207u);
  EXPECT_EQ(converter->LatencyMs(), 1);
  EXPECT_EQ(converter->WriteTimeoutMs(), 2000u);
  EXPECT_TRUE(converter->Configured8N1NoFlow());
  EXPECT_EQ(link->GetPortName(), "Tesmar KRV");
  EXPECT_EQ(link->GetPortInfo(), "USB Full Speed");

  FrameCollector frames;
  link->SetOnReceive(frames.Receiver());
  const Bytes request = Frame({mtGetVersion});
  EXPECT_EQ(link->Write(request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  EXPECT_TRUE(frames.WaitForFrame({mtVersion, 1, 0, 2, 5, 0, 0}));

  // Open while open: false, and the converter is left alone.
  EXPECT_FALSE(link->Open("9600", ""));
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(converter->Opens(), 1);
  EXPECT_EQ(converter->BaudRate(), 588207u);

  link->Close();
  EXPECT_FALSE(link->IsOpen());
  EXPECT_FALSE(converter->OpenNow());
  ASSERT_TRUE(link->Open("fast", ""));
  EXPECT_EQ(converter->BaudRate(), 115200u);
}

TEST_F(FtdiLinkTest, SearchTakesTheFirstMatchingConverterThatOpens) {
  auto other = Add(1, FtdiDeviceId(0x0403, 0x6015));  // another FTDI product: never ours
  auto tty = Add(2);
  auto failing = Add(3, kPlainFtdiId);
  auto plain = Add(4, kPlainFtdiId);  // FTDI's own id is opened like the adapter
  auto last = Add(5);
  tty->SetTtyOpen(true);  // a serial port has it: skipped, never detached
  failing->SetOpenRefused(TUsbStatus::Error);
  auto link = MakeLink();
  ASSERT_TRUE(link->Open("588207", ""));
  EXPECT_EQ(other->Opens(), 0);
  EXPECT_EQ(tty->Opens(), 0);
  EXPECT_TRUE(plain->OpenNow());
  EXPECT_FALSE(last->OpenNow());
}

// A converter refused for a reason that does not pass by itself (permission denied) is opened
// again at most once a second however often the manager asks, as the USB links' searches do, or
// at once when a device notice comes; a busy one (its tty open elsewhere) at every ask.
TEST_F(FtdiLinkTest, RefusedConverterIsTriedAgainAtMostOnceASecond) {
  auto converter = Add(1);
  converter->SetOpenRefused(TUsbStatus::Access);
  auto link = MakeLink();
  const auto start = std::chrono::steady_clock::now();
  int asked = 0;
  // As the manager's search asks, many times a second.
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    EXPECT_FALSE(link->Open("588207", ""));
    ++asked;
    std::this_thread::sleep_for(20ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int tries = converter->OpenAttempts();
  std::printf("permission denied: asked %d times, tried %d times in %.2f s\n", asked, tries,
              seconds);
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, static_cast<int>(seconds) + 1);

  // The notice that comes with the converter's new permissions.
  converter->SetOpenRefused(TUsbStatus::Ok);
  converter->SetTtyOpen(true);
  arrivals_.Notify();
  const int before = converter->OpenAttempts();
  for (int ask = 0; ask < 3; ++ask) EXPECT_FALSE(link->Open("588207", ""));
  EXPECT_EQ(converter->OpenAttempts(), before + 3);
  converter->SetTtyOpen(false);
  EXPECT_TRUE(link->Open("588207", ""));
}

TEST_F(FtdiLinkTest, NoConverterOrNoListMeansClosed) {
  auto link = MakeLink();
  EXPECT_FALSE(link->Open("588207", ""));
  Add(1);
  library_->SetListFails(true);
  EXPECT_FALSE(link->Open("588207", ""));
  library_->SetListFails(false);
  EXPECT_TRUE(link->Open("588207", ""));
}

// Writes that fail (not a halt, which is cleared) while the adapter still talks: the link does
// not stay up with nothing reaching the adapter; it reports itself closed once they have failed
// for a while, and a write that gets through in between starts the count again.
TEST_F(FtdiLinkTest, WritesThatKeepFailingTakeTheLinkDown) {
  auto converter = Add(1);
  auto link = MakeLink();
  std::atomic<int> closed{0};
  link->SetOnClosed([&] { ++closed; });
  ASSERT_TRUE(link->Open("588207", ""));
  const Bytes request = Frame({mtGetStatus});
  const int size = static_cast<int>(request.size());
  const auto write = [&] { return link->Write(request.data(), size); };

  converter->SetWriteFailure(TUsbStatus::Error);
  EXPECT_EQ(write(), 0);
  converter->SetWriteFailure(TUsbStatus::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(TFtdiConduit::kWriteFaultMs + 100));
  EXPECT_EQ(write(), size);
  converter->SetWriteFailure(TUsbStatus::Error);
  EXPECT_EQ(write(), 0);  // a new run of failures: not yet a fault
  EXPECT_TRUE(link->IsOpen());

  // As the transmit thread offers the bytes again and again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        write();
        return !link->IsOpen();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(converter->HaltClears(), 0);
}

// Reads that keep failing (not a halt, which is cleared, nor the converter gone) take the link
// down after a second, as writes do, instead of leaving it up until the silence limit.
TEST_F(FtdiLinkTest, ReadsThatKeepFailingTakeTheLinkDown) {
  auto converter = Add(1);
  auto link = MakeLink();
  std::atomic<int> closed{0};
  link->SetOnClosed([&] { ++closed; });
  ASSERT_TRUE(link->Open("588207", ""));
  converter->SetReadFailure(TUsbStatus::Error);
  EXPECT_TRUE(WaitUntil([&] { return !link->IsOpen(); }, std::chrono::seconds(10)));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(converter->HaltClears(), 0);
}

TEST_F(FtdiLinkTest, ReadThreadTakesAtMostItsBufferPerTurn) {
  auto converter = Add(1);
  TUsbStatus status = TUsbStatus::Error;
  std::shared_ptr<TFtdiDevice> handle = library_->Open(converter->Info(), status);
  ASSERT_TRUE(handle);
  TRxDataSlot slot;
  std::vector<int> blocks;
  slot.Set([&](const uint8_t*, int count) { blocks.push_back(count); });
  std::atomic<uint8_t> logLevel{4};
  TFtdiRxThread rx(handle, slot, logLevel, nullptr);
  converter->ToHost(Bytes(5000, 0x55));
  EXPECT_EQ(rx.Turn(), 4096);
  EXPECT_EQ(rx.Turn(), 904);
  EXPECT_EQ(rx.Turn(), 0);
  EXPECT_EQ(blocks, (std::vector<int>{4096, 904}));
}

TEST_F(FtdiLinkTest, CloseThenOpenOnlyTheNewReceiverGetsBytes) {
  auto converter = Add(1);
  sim::SimUsbAdapter wiring(adapter_, converter);
  auto link = MakeLink();
  ASSERT_TRUE(link->Open("588207", ""));
  CheckCloseThenOpen(*link, *adapter_, "588207");  // closed and opened again
  EXPECT_EQ(converter->Opens(), 2);
}

// Closing the link ends a write that waits on a converter taking nothing, as the other links do:
// neither the transmit thread nor the next link's first write waits out the write's time limit.
TEST_F(FtdiLinkTest, CloseEndsAWriteThatWaits) {
  auto converter = Add(1);
  auto link = MakeLink();
  ASSERT_TRUE(link->Open("588207", ""));
  converter->SetWriteWaits(true);
  const Bytes request = Frame({mtGetStatus});
  const int size = static_cast<int>(request.size());
  std::atomic<int> written{-1};
  std::thread writer([&] { written = link->Write(request.data(), size); });
  ASSERT_TRUE(WaitFor([&] { return converter->WritesWaiting() == 1; }));
  link->Close();
  writer.join();
  EXPECT_EQ(written.load(), 0);
  EXPECT_EQ(converter->WritesTimedOut(), 0);  // ended by the close, not by its time limit

  converter->SetWriteWaits(false);
  ASSERT_TRUE(link->Open("588207", ""));
  EXPECT_EQ(link->Write(request.data(), size), size);
}

TEST_F(FtdiLinkTest, RemovalClosesTheLinkAndTheConverterIsFoundAgain) {
  auto converter = Add(1);
  auto link = MakeLink();
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  // The monitor's notice, then a failed transfer as the only news; either is told once.
  for (bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "udev notice" : "transfer error");
    ASSERT_TRUE(link->Open("588207", ""));
    const int before = closings.load();
    converter->Unplug();
    if (notice) hooks_.DeviceRemoved(converter->Info().Path);
    EXPECT_TRUE(WaitFor([&] { return !link->IsOpen(); }));
    const uint8_t byte = 0;
    EXPECT_EQ(link->Write(&byte, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return closings.load() == before + 1; }));
    link->Close();  // what the manager does on seeing it closed
    EXPECT_FALSE(link->Open("588207", ""));
    converter->Plug();
  }
  EXPECT_TRUE(link->Open("588207", ""));
  EXPECT_EQ(hooks_.Registrations(), 1u);
  link->Close();
  EXPECT_EQ(hooks_.Registrations(), 0u);
  link->SetOnClosed(nullptr);
}

// A converter that comes back at the same port keeps its path but not its bus address: the
// monitor's late notice that the old one went leaves the new one open; a notice for it does not.
TEST_F(FtdiLinkTest, LateRemovalNoticeOfTheConverterThatWentLeavesTheNewOneOpen) {
  auto converter = Add(1);
  auto link = MakeLink();
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  ASSERT_TRUE(link->Open("588207", ""));
  const TUsbBusAddress old = converter->BusAddress();
  converter->Unplug();
  ASSERT_TRUE(WaitFor([&] { return closings.load() == 1; }));
  link->Close();
  converter->Plug();
  ASSERT_TRUE(link->Open("588207", ""));
  ASSERT_NE(converter->BusAddress(), old);

  hooks_.DeviceRemoved(converter->Info().Path, old);  // the hooks run it at once
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(closings.load(), 1);
  hooks_.DeviceRemoved(converter->Info().Path, converter->BusAddress());
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(closings.load(), 2);
  link->SetOnClosed(nullptr);
}

// The main window's hooks may run a removal closure after its link has gone (a notice that was
// already on its way when the link unregistered): the closure must then do nothing.
TEST_F(FtdiLinkTest, RemovalClosureOutlivingItsLinkDoesNothing) {
  auto converter = Add(1);
  TDeviceRemovedEvent kept;
  auto link = std::make_unique<TFtdiConduit>(
      TFtdiLinkServices{library_,
                        [&](const std::string&, TUsbBusAddress, TDeviceRemovedEvent onRemoved) {
                          kept = std::move(onRemoved);
                          return uint64_t{1};
                        },
                        [](uint64_t) {}});
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  ASSERT_TRUE(link->Open("588207", ""));
  ASSERT_TRUE(kept);
  link.reset();
  kept(nullptr);
  EXPECT_EQ(closings.load(), 0);
}

}  // namespace
}  // namespace tola::test
