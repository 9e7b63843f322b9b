// The two USB links (file class and WinUSB) on the fake USB host, with the simulated adapter on
// the far side: search, exchange, removal by either path, busy and multiple devices, the manager's
// Close/Open, writes cut short, and the WinUSB pipe layouts.

#include <gtest/gtest.h>

#include "tests/links/UsbTestSupport.h"
#include "wire/MessageTable.h"

namespace tola::test {
namespace {

const Bytes kVersionRequest = {mtGetVersion};
const Bytes kVersionReply = {mtVersion, 1, 0, 2, 5, 0, 0};

class UsbLinkTest : public ::testing::TestWithParam<UsbKind> {
 protected:
  UsbKind Kind() const { return GetParam(); }
  UsbRig rig_;
  std::shared_ptr<sim::SimAdapter> adapter_ = std::make_shared<sim::SimAdapter>();
};

bool Opens(TConduit& link) {
  return WaitFor([&] { return link.Open("", ""); });
}

// Stays closed for a while: what a link that must not open shows.
bool StaysClosed(TConduit& link, std::chrono::milliseconds span = 200ms) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (link.IsOpen()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_P(UsbLinkTest, FindsTheAdapterAndExchangesFrames) {
  auto device = rig_.AddDevice(Kind());
  sim::SimUsbAdapter wiring(adapter_, device);
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  EXPECT_EQ(link->GetPortName(), Kind() == UsbKind::FileClass ? "USB QPX" : "wUSB QPX");
  EXPECT_EQ(link->GetPortInfo(), "USB Full Speed");

  FrameCollector frames;
  link->SetOnReceive(frames.Receiver());
  const Bytes request = Frame(kVersionRequest);
  EXPECT_EQ(link->Write(request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  EXPECT_TRUE(frames.WaitForFrame(kVersionReply));
}

TEST_P(UsbLinkTest, RemovalDropsTheLinkAndTheDeviceIsFoundAgain) {
  auto device = rig_.AddDevice(Kind());
  sim::SimUsbAdapter wiring(adapter_, device);
  auto link = rig_.MakeLink(Kind());
  // The link's user hears of each removal at once, whichever way the link learnt of it.
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  // The monitor's notice, then a failed transfer (no udev daemon) as the only news.
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "udev notice" : "transfer error");
    ASSERT_TRUE(Opens(*link));
    const int before = closings.load();
    device->Unplug(announce);
    EXPECT_TRUE(WaitFor([&] { return !link->IsOpen(); }));
    EXPECT_TRUE(WaitFor([&] { return closings.load() == before + 1; }));
    EXPECT_TRUE(WaitFor([&] { return rig_.Hooks().Registrations() == 0; }));
    const uint8_t byte = 0;
    EXPECT_EQ(link->Write(&byte, 1), 0);
    device->Plug();
    ASSERT_TRUE(Opens(*link));
    FrameCollector frames;
    link->SetOnReceive(frames.Receiver());
    const Bytes request = Frame(kVersionRequest);
    link->Write(request.data(), static_cast<int>(request.size()));
    EXPECT_TRUE(frames.WaitForFrame(kVersionReply));
    link->SetOnReceive(nullptr);
  }
  link->SetOnClosed(nullptr);
}

// A device that comes back at the same port keeps its path but not its bus address. The monitor's
// notice that the old one went can come after the link, told by its failed transfers, has opened
// the new one: that late notice leaves the new one alone, while a notice for it takes it down.
TEST_P(UsbLinkTest, LateRemovalNoticeOfTheDeviceThatWentLeavesTheNewOneOpen) {
  auto device = rig_.AddDevice(Kind());
  auto link = rig_.MakeLink(Kind());
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  ASSERT_TRUE(Opens(*link));
  const TUsbBusAddress old = device->BusAddress();
  device->Unplug(false);
  ASSERT_TRUE(WaitFor([&] { return closings.load() == 1; }));
  device->Plug();
  ASSERT_TRUE(Opens(*link));
  ASSERT_NE(device->BusAddress(), old);

  rig_.Hooks().DeviceRemoved(device->Setup().Path, old);  // the hooks run it at once
  EXPECT_TRUE(link->IsOpen());
  EXPECT_EQ(closings.load(), 1);
  rig_.Hooks().DeviceRemoved(device->Setup().Path, device->BusAddress());
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(closings.load(), 2);
  link->SetOnClosed(nullptr);
}

TEST_P(UsbLinkTest, BusyDeviceIsNeverOpenedTwice) {
  auto device = rig_.AddDevice(Kind());
  device->SetHeldElsewhere(true);
  auto link = rig_.MakeLink(Kind());
  EXPECT_TRUE(StaysClosed(*link));
  EXPECT_EQ(device->Opens(), 0);
  device->SetHeldElsewhere(false);
  ASSERT_TRUE(Opens(*link));
  // A second link of the same kind (a second server, the firmware tool) finds it busy.
  auto second = rig_.MakeLink(Kind());
  EXPECT_TRUE(StaysClosed(*second));
  EXPECT_EQ(device->Opens(), 1);
}

TEST_P(UsbLinkTest, TheFirstOfTwoDevicesIsTaken) {
  auto later = rig_.AddDevice(Kind(), 7);
  auto first = rig_.AddDevice(Kind(), 2);
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  EXPECT_TRUE(first->OpenNow());
  EXPECT_FALSE(later->OpenNow());
}

TEST_P(UsbLinkTest, CloseThenOpenIsAtOnceAndOnlyTheNewReceiverGetsBytes) {
  auto device = rig_.AddDevice(Kind());
  sim::SimUsbAdapter wiring(adapter_, device);
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  CheckCloseThenOpen(*link, *adapter_, "");  // the device stayed open
  EXPECT_EQ(device->Opens(), 1);
}

TEST_P(UsbLinkTest, StalledWriteReportsWhatWentOutSoNothingIsSentTwice) {
  auto device = rig_.AddDevice(Kind());
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  device->SetWriteStalled(true);
  device->SetWriteLimit(3);
  EXPECT_EQ(link->Write(data.data(), 10), 3);  // cancelled after 50 + 50 ms
  device->SetWriteLimit(-1);
  EXPECT_EQ(link->Write(data.data(), 10), 0);  // nothing went out
  device->SetWriteStalled(false);
  device->SetWriteLimit(4);
  EXPECT_EQ(link->Write(data.data(), 10), 4);  // a partial write
  EXPECT_EQ(device->Written(), (Bytes{1, 2, 3, 1, 2, 3, 4}));
  EXPECT_TRUE(link->IsOpen());
}

// A device that stops taking bytes while its reads go on is no link: once writes have moved
// nothing for a second the link closes, and a write that gets through starts the count again.
TEST_P(UsbLinkTest, WritesThatMoveNothingForASecondCloseTheLink) {
  auto device = rig_.AddDevice(Kind());
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  const Bytes data = {1, 2, 3};
  device->SetWriteStalled(true);
  EXPECT_EQ(link->Write(data.data(), 3), 0);
  device->SetWriteStalled(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(TUsbConnection::kWriteFaultMs));
  EXPECT_EQ(link->Write(data.data(), 3), 3);
  device->SetWriteStalled(true);
  EXPECT_EQ(link->Write(data.data(), 3), 0);  // a new run: not yet a fault
  EXPECT_TRUE(link->IsOpen());
  // As the transmit thread offers the bytes again and again.
  EXPECT_TRUE(WaitFor([&] {
    link->Write(data.data(), 3);
    return !link->IsOpen();
  }));
  EXPECT_EQ(closings.load(), 1);
  link->SetOnClosed(nullptr);
}

// A halted endpoint passes nothing until its halt is cleared: the link clears it, on the read and
// the write endpoint, and goes on; an endpoint that halts again whenever it is cleared is a fault.
TEST_P(UsbLinkTest, StalledEndpointIsClearedAndAStallThatPersistsClosesTheLink) {
  auto device = rig_.AddDevice(Kind());
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  FrameCollector frames;
  link->SetOnReceive(frames.Receiver());

  device->Halt(0x81);
  device->ToHost(Frame({0x05, 1}));
  EXPECT_TRUE(frames.WaitForFrame({0x05, 1}));
  const Bytes data = {1, 2, 3};
  device->Halt(0x02);
  EXPECT_EQ(link->Write(data.data(), 3), 0);
  EXPECT_EQ(link->Write(data.data(), 3), 3);
  EXPECT_EQ(device->Written(), data);
  EXPECT_GE(device->HaltsCleared(), 2);
  EXPECT_TRUE(link->IsOpen());

  std::atomic<int> closings{0};
  link->SetOnClosed([&] { ++closings; });
  device->Halt(0x81, true);
  // The link turns closed before its user hears of it: wait for the closing itself.
  ASSERT_TRUE(WaitFor([&] { return closings.load() >= 1; }));
  EXPECT_FALSE(link->IsOpen());
  // A faulty device is not opened again at once (the pause after a fault is a second).
  const int opens = device->Opens();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  if (std::chrono::steady_clock::now() - start < 900ms) {  // a loaded machine may sleep longer
    EXPECT_EQ(device->Opens(), opens);
    EXPECT_EQ(closings.load(), 1);
  }
  link->SetOnClosed(nullptr);
}

TEST_P(UsbLinkTest, OverflowingReadIsAFailedReadAndReadingGoesOn) {
  auto device = rig_.AddDevice(Kind());
  auto link = rig_.MakeLink(Kind());
  ASSERT_TRUE(Opens(*link));
  FrameCollector frames;
  link->SetOnReceive(frames.Receiver());
  device->InjectOverflow();
  device->ToHost(Frame({mtVersion, 1}));
  EXPECT_TRUE(frames.WaitForFrame({mtVersion, 1}));
  EXPECT_TRUE(link->IsOpen());
}

TEST_P(UsbLinkTest, InterfaceClaimingMoreThanThirtyEndpointsIsRefused) {
  std::vector<TUsbEndpoint> endpoints;
  for (int i = 0; i < 31; ++i) {
    endpoints.push_back(
        {static_cast<uint8_t>((i % 2 ? 0x80 : 0) | (i / 2 + 1)), TUsbEndpointType::Interrupt, 64});
  }
  auto device = rig_.AddDevice(Kind(), 1, endpoints);
  auto link = rig_.MakeLink(Kind());
  EXPECT_TRUE(StaysClosed(*link));
  EXPECT_EQ(device->Opens(), 0);
}

TEST_P(UsbLinkTest, SearchWaitsForArrivalsAndPollsOnlyWithoutAMonitor) {
  auto link = rig_.MakeLink(Kind());
  auto& port = static_cast<TUsbConduit&>(*link).Port();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(port.Enumerations(), 2u);    // one search at start, nothing after
  auto device = rig_.AddDevice(Kind());  // the monitor's arrival notice wakes the search
  ASSERT_TRUE(Opens(*link));
  device->Unplug();
  ASSERT_TRUE(WaitFor([&] { return !link->IsOpen(); }));

  rig_.Arrivals().SetHasMonitor(false);
  const uint64_t before = port.Enumerations();
  // The 15 ms period: 3 looks at the 2 s period with a monitor would take 4 s.
  EXPECT_TRUE(WaitFor([&] { return port.Enumerations() - before >= 3; }, 3s));
}

// A notice can be lost, or come before the device can be matched (the interface that a class
// needs appears after the device's own notice): a searcher still looks again within seconds.
TEST_P(UsbLinkTest, DeviceWhoseNoticeWasLostIsStillFound) {
  auto link = rig_.MakeLink(Kind());
  auto& port = static_cast<TUsbConduit&>(*link).Port();
  ASSERT_TRUE(WaitFor([&] { return port.Enumerations() >= 1; }));
  rig_.Host().SetMonitor(nullptr, nullptr);
  rig_.AddDevice(Kind());
  // A search with no news looks again after two seconds; the rest leaves room for a loaded
  // machine.
  EXPECT_TRUE(WaitFor([&] { return link->Open("", ""); }, 8s));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbLinkTest, ::testing::Values(UsbKind::FileClass, UsbKind::WinUsb),
                         ::testing::PrintToStringParamName());

// WinUSB: which pipe layouts open, which pipe is read and where writes go.
TEST(WinUsbPipeTest, EndpointLayouts) {
  using E = TUsbEndpointType;
  struct Case {
    const char* name;
    std::vector<TUsbEndpoint> endpoints;
    bool opens;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"OUT only", {{0x02, E::Interrupt, 64}}, false, false},
      {"two INs",
       {{0x81, E::Interrupt, 64}, {0x83, E::Interrupt, 64}, {0x02, E::Interrupt, 64}},
       true,
       true},
      {"bulk only", {{0x81, E::Bulk, 64}, {0x02, E::Bulk, 64}}, false, false},
      {"IN only: not an adapter", {{0x81, E::Interrupt, 64}}, false, false},
      {"no interrupt IN", {{0x81, E::Bulk, 64}, {0x02, E::Interrupt, 64}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    auto device = rig.AddDevice(UsbKind::WinUsb, 1, c.endpoints);
    auto link = rig.MakeLink(UsbKind::WinUsb);
    if (!c.opens) {
      ASSERT_TRUE(WaitFor([&] { return device->Opens() >= 2; }));  // tried again and again
      EXPECT_FALSE(link->IsOpen());
      EXPECT_FALSE(device->OpenNow() && link->IsOpen());
      continue;
    }
    ASSERT_TRUE(Opens(*link));
    FrameCollector frames;
    link->SetOnReceive(frames.Receiver());
    device->ToHost(Frame({mtVersion, 2}), 0x83);  // the second IN pipe is never read
    device->ToHost(Frame({mtVersion, 1}), 0x81);
    EXPECT_TRUE(frames.WaitForFrame({mtVersion, 1}));
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(link->Write(bytes, 3), c.writes ? 3 : 0);
    EXPECT_EQ(device->Written().size(), c.writes ? 3u : 0u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(frames.Frames().size(), 1u);
  }
}

TEST(WinUsbPipeTest, WithoutTheFunctionSetTheLinkNeverOpensAndNeverSearches) {
  UsbRig rig;
  auto device = rig.AddDevice(UsbKind::WinUsb);
  auto link = rig.MakeLink(UsbKind::WinUsb, [] { return std::unique_ptr<TWinUsbFunctions>(); });
  EXPECT_TRUE(StaysClosed(*link));
  EXPECT_EQ(static_cast<TUsbConduit&>(*link).Port().Enumerations(), 0u);
  // The file-class link beside it is unaffected.
  auto other = rig.AddDevice(UsbKind::FileClass, 2);
  auto fileClass = rig.MakeLink(UsbKind::FileClass);
  EXPECT_TRUE(Opens(*fileClass));
}

}  // namespace
}  // namespace tola::test
