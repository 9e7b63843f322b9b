// The real TOLAserver, started by libTOLA.so as an application starts it, finds a simulated
// adapter that this test serves itself on a pseudo-terminal: the test is every other node of the
// bus, injects any frame at the moment it chooses, and reads every frame the server sends to the
// adapter. So it can take an application's J1939 address away in the middle of a transfer, and
// pull the adapter while an application claims one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/TOLA.h"
#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "rp1210/RP1210.h"
#include "sim/PtyAdapter.h"
#include "tests/e2e/AdapterPortFixture.h"
#include "tests/e2e/ProcessSupport.h"
#include "tests/helpers/SpawnedProcess.h"
#include "tests/helpers/TestEnvironment.h"
#include "wire/MessageTable.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

using test::BinDirectory;
using test::kArrival;
using test::kFindLimit;
using test::WaitUntil;
using Bytes = std::vector<uint8_t>;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the test looks for a frame that must not come. What it looks for follows a frame of the
// peer's at once (milliseconds) when it comes at all.
constexpr auto kQuiet = 1s;

constexpr uint8_t kOurs = 0x80;
constexpr uint8_t kPeer = 0x22;
constexpr uint8_t kNullAddress = 0xFE;
constexpr std::array<uint8_t, 8> kLowerName = {0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kOurName[8] = {1, 0, 0, 0, 0, 0, 0, 0x10};

// J1939 frames as adapter message data: channel 1, source, PDU specific, PDU format, priority 6,
// then the payload. Transport frames carry PGN 0xEF00.
Bytes Frame(uint8_t source, uint8_t specific, uint8_t format, const Bytes& payload) {
  Bytes frame(5 + payload.size());
  frame[0] = 1;
  frame[1] = source;
  frame[2] = specific;
  frame[3] = format;
  frame[4] = 0x18;
  std::copy(payload.begin(), payload.end(), frame.begin() + 5);
  return frame;
}
Bytes Control(uint8_t source, uint8_t destination, Bytes head) {
  head.insert(head.end(), {0x00, 0xEF, 0x00});
  return Frame(source, destination, 0xEC, head);
}
Bytes Rts(uint8_t source, uint8_t destination, int size, int packets) {
  return Control(source, destination,
                 {16, uint8_t(size), uint8_t(size >> 8), uint8_t(packets), 0xFF});
}
Bytes Cts(uint8_t source, uint8_t destination, int packets, int next) {
  return Control(source, destination, {17, uint8_t(packets), uint8_t(next), 0xFF, 0xFF});
}
Bytes Packet(uint8_t source, uint8_t destination, int number) {
  return Frame(source, destination, 0xEB, {uint8_t(number), 1, 2, 3, 4, 5, 6, 7});
}

// A J1939 message of libTOLA (kind 2: PGN, priority 6, source, destination, data).
Bytes Message(uint32_t pgn, uint8_t source, uint8_t destination, int dataBytes) {
  Bytes message{2, uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16), 6, source, destination};
  for (int i = 0; i < dataBytes; ++i) message.push_back(uint8_t(i));
  return message;
}

std::atomic<int> lostCalls{0};
void OnLost(uint32_t) {
  ++lostCalls;
}

class InjectedBusProcessTest : public test::AdapterPortProcessTest {
 protected:
  void SetUp() override {
    AdapterPortProcessTest::SetUp();
    // The vendor file of an application that wants its CAN bus at 500 kbit/s.
    std::ofstream(folder / "TL121032.INI")
        << "[VendorInformation]\r\nProtocols=1\r\n"
           "[ProtocolInformation1]\r\nProtocolString=CAN\r\nProtocolParams=500\r\n";
    lostCalls = 0;
  }

  void TearDown() override {
    AdapterPortProcessTest::TearDown();
    Unplug();
  }

  void Plug() {
    pty = std::make_unique<sim::PtyAdapter>();
    fs::create_symlink(pty->SlavePath(), link);
  }
  // Pulled: the terminal hangs up, and the server drops the link at once.
  void Unplug() {
    std::error_code error;
    fs::remove(link, error);
    pty.reset();
  }
  sim::SimAdapter& Adapter() { return pty->Adapter(); }

  static bool Connected() { return test::LinkState() == lsConnected; }

  // A connection that passes all J1939 traffic of channel 1 and holds `kOurs` there, once the
  // adapter forwards the bus's J1939 frames.
  TOLA_HANDLE ClaimingConnection() {
    TOLA_HANDLE handle = tola.Connect();
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(WaitUntil(Connected, kFindLimit));
    const TFilterRequest passAll{1, 2, {}};
    EXPECT_EQ(tola.ConfigFilter(handle, &passAll), TOLA_SUCCESS);
    EXPECT_TRUE(
        WaitUntil([&] { return Adapter().Forwards(mtJ1939, Packet(kPeer, kOurs, 1)); }, kArrival));
    tola.RegAddressLostCallback(handle, OnLost);
    EXPECT_EQ(tola.ClaimAddress(handle, 2, kOurs, kOurName), TOLA_SUCCESS);
    return handle;
  }

  // Plugged, libTL121032.so loaded, and its J1939 client `client` connected and passing all
  // traffic, once the adapter forwards the bus's J1939 frames.
  void ConnectRp1210Client(int16_t& client) {
    Plug();
    ASSERT_TRUE(rp.Load());
    client = rp.Connect("J1939");
    ASSERT_TRUE(client >= 0 && client < 128) << client;
    ASSERT_EQ(rp.Command(RP1210_CMD_SET_ALL_FILTERS_PASS, client, {}), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return Adapter().Forwards(mtJ1939, Packet(kPeer, kOurs, 1)); }, kArrival));
  }
  // Command 19 of `client`: it protects `address` with our NAME. The command's answer.
  int16_t Protect(int16_t client, uint8_t address) {
    return rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, client,
                      {address, 1, 0, 0, 0, 0, 0, 0, 0x10, 0});
  }

  // Waits for the server to send the adapter a J1939 frame that starts with `head`.
  bool HostSends(const Bytes& head) {
    return Adapter().WaitForHostMessage(
        [&](const sim::SimMessage& m) {
          return m.type == mtJ1939 && m.data.size() >= head.size() &&
                 std::equal(head.begin(), head.end(), m.data.begin());
        },
        kArrival);
  }
  // The J1939 frames of PDU format `format` the server sent the adapter from `source`.
  std::vector<Bytes> SentFrom(uint8_t source, uint8_t format) {
    std::vector<Bytes> frames;
    for (const sim::SimMessage& m : Adapter().HostMessages()) {
      if (m.type == mtJ1939 && m.data.size() >= 6 && m.data[1] == source && m.data[3] == format)
        frames.push_back(m.data);
    }
    return frames;
  }
  // A frame from the bus (PGN 0xFEF0 from 0x31) behind what came before it; `received` is what
  // reaches `handle` until the application has that frame too. Once it has, the connection has
  // handled everything before it, and its answers, if any, went out before its own frame that
  // follows.
  void ReceiveThroughBusMarker(TOLA_HANDLE handle, std::vector<Bytes>& received) {
    ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Frame(0x31, 0xF0, 0xFE, {9})));
    const Bytes marker = {2, 0xF0, 0xFE, 0, 6, 0x31, 0xFF, 9};
    uint8_t buffer[TOLA_MAX_MESSAGE];
    ASSERT_TRUE(WaitUntil(
        [&] {
          while (uint32_t length = tola.GetMessage(handle, buffer, sizeof buffer))
            received.emplace_back(buffer, buffer + length);
          return std::find(received.begin(), received.end(), marker) != received.end();
        },
        kArrival));
  }
  // Once everything this connection queued before has reached the adapter: a frame of its own
  // goes out behind it.
  void SyncConnection(TOLA_HANDLE handle) {
    const Bytes marker = Message(0x00FEF0, 0x31, 0xFF, 1);
    ASSERT_EQ(tola.PutMessage(handle, marker.data(), static_cast<int16_t>(marker.size())),
              TOLA_SUCCESS);
    ASSERT_TRUE(HostSends({1, 0x31, 0xF0, 0xFE}));
  }

  std::unique_ptr<sim::PtyAdapter> pty;
};

// A node with a lower NAME takes our address while a node sends us 20 bytes by RTS/CTS: our CTS
// went out, one packet has come. The node that lost its address answers nothing more, from that
// address or from the null address, and the broken transfer is not delivered.
TEST_F(InjectedBusProcessTest, LostAddressEndsATransferToItWithoutAnAnswer) {
  Plug();
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = ClaimingConnection();
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Rts(0x30, kOurs, 20, 3)));
  ASSERT_TRUE(HostSends(Cts(kOurs, 0x30, 3, 1)));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Packet(0x30, kOurs, 1)));

  ASSERT_TRUE(Adapter().NodeClaim(1, kOurs, kLowerName));
  ASSERT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }, kArrival));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Packet(0x30, kOurs, 2)));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Packet(0x30, kOurs, 3)));
  std::vector<Bytes> received;
  ASSERT_NO_FATAL_FAILURE(ReceiveThroughBusMarker(handle, received));  // behind the packets
  SyncConnection(handle);

  EXPECT_EQ(SentFrom(kOurs, 0xEC), std::vector<Bytes>{Cts(kOurs, 0x30, 3, 1)});
  EXPECT_EQ(SentFrom(kNullAddress, 0xEC), std::vector<Bytes>{});
  EXPECT_TRUE(std::none_of(received.begin(), received.end(), [](const Bytes& m) {
    return m.size() == 7 + 20;
  })) << "the broken transfer was delivered";
}

// A node with a lower NAME takes our address while our 70-byte transfer to 0x22 runs: 0x22 allowed
// packets 1-4, and after the loss it allows 5-10. Nothing more goes out from the lost address: no
// packet, no Abort.
TEST_F(InjectedBusProcessTest, LostAddressEndsOurTransferWithoutAFrameMore) {
  Plug();
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = ClaimingConnection();
  const Bytes message = Message(0x00EF00, kOurs, kPeer, 70);
  ASSERT_EQ(tola.PutMessage(handle, message.data(), static_cast<int16_t>(message.size())),
            TOLA_SUCCESS);
  ASSERT_TRUE(HostSends(Rts(kOurs, kPeer, 70, 10)));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Cts(kPeer, kOurs, 4, 1)));
  ASSERT_TRUE(HostSends(Frame(kOurs, kPeer, 0xEB, {4})));

  ASSERT_TRUE(Adapter().NodeClaim(1, kOurs, kLowerName));
  ASSERT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }, kArrival));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Cts(kPeer, kOurs, 6, 5)));
  std::this_thread::sleep_for(kQuiet);
  SyncConnection(handle);

  std::set<int> packets;
  for (const Bytes& frame : SentFrom(kOurs, 0xEB)) packets.insert(frame[5]);
  EXPECT_EQ(packets, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(SentFrom(kOurs, 0xEC), std::vector<Bytes>{Rts(kOurs, kPeer, 70, 10)})
      << "an Abort went out from the lost address";
}

// A node with a lower NAME takes our address while the adapter's line is full (the adapter has
// stopped reading it, and the server's lead and the terminal are full of another connection's
// frames): our transfer's RTS and first packets still wait in the connection's request queue. None
// of them goes out once the line moves again; every frame the other connection queued does.
TEST_F(InjectedBusProcessTest, LostAddressDropsTheTransferFramesStillQueued) {
  Plug();
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = ClaimingConnection();
  TOLA_HANDLE filler = tola.Connect();
  ASSERT_NE(filler, nullptr);
  std::optional<SharedMemory> area =
      SharedMemory::OpenExisting(PosixObjectName("Global\\TOLA_Driver"), sizeof(TSharedArea));
  ASSERT_TRUE(area);
  TSharedArea& shared = *static_cast<TSharedArea*>(area->Data());
  ASSERT_EQ(std::atomic_ref<uint16_t>(shared.Header.SlotMask).load(), 3);  // handle 0, filler 1
  auto ring = [&](int slot) -> TMessageRing& { return shared.Slots[slot].RequestRing; };
  auto unread = [&](int slot) {
    return static_cast<int>(std::atomic_ref<uint16_t>(ring(slot).MessageCount).load());
  };
  auto readAt = [&](int slot) { return std::atomic_ref<uint16_t>(ring(slot).ReadIndex).load(); };

  // Frames from 0x33 until the server has read none of them for a while: the line is full.
  pty->SetReading(false);
  int accepted = 0;
  uint16_t lastRead = readAt(1);
  auto still = std::chrono::steady_clock::now();
  for (const auto end = still + kFindLimit; std::chrono::steady_clock::now() < end;) {
    const Bytes frame = Message(0x00FEF2, 0x33, 0xFF, 8);
    if (tola.PutMessage(filler, frame.data(), static_cast<int16_t>(frame.size())) == TOLA_SUCCESS) {
      ++accepted;
    } else {
      std::this_thread::sleep_for(1ms);
    }
    const auto now = std::chrono::steady_clock::now();
    if (readAt(1) != lastRead) {
      lastRead = readAt(1);
      still = now;
    } else if (now - still > 500ms && unread(1) > 0) {
      break;
    }
  }
  ASSERT_GT(unread(1), 0);

  const Bytes message = Message(0x00EF00, kOurs, kPeer, 70);
  ASSERT_EQ(tola.PutMessage(handle, message.data(), static_cast<int16_t>(message.size())),
            TOLA_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return unread(0) == 1; }, kArrival));  // the RTS
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Cts(kPeer, kOurs, 10, 1)));
  // Packets follow while only a few frames of the connection wait unread.
  ASSERT_TRUE(WaitUntil([&] { return unread(0) == 4; }, kArrival));
  ASSERT_TRUE(Adapter().NodeClaim(1, kOurs, kLowerName));
  ASSERT_TRUE(WaitUntil([] { return lostCalls.load() == 1; }, kArrival));
  ASSERT_EQ(unread(0), 4) << "the line took some of the transfer before the loss";

  pty->SetReading(true);
  SyncConnection(handle);
  EXPECT_TRUE(WaitUntil([&] { return SentFrom(0x33, 0xFE).size() == size_t(accepted); }, kArrival))
      << SentFrom(0x33, 0xFE).size() << " of " << accepted;
  EXPECT_EQ(SentFrom(kOurs, 0xEC), std::vector<Bytes>{});
  EXPECT_EQ(SentFrom(kOurs, 0xEB), std::vector<Bytes>{});
}

// An RP1210A client protects 0x80 (command 19). A node with a lower NAME takes it between two
// sends: from then on sends answer 153 ("The address has been lost."), until the client protects
// an address again. Then another application takes that one with a lower NAME while a transfer of
// the client runs: the transfer stops where it is, and sends answer 153 again.
TEST_F(InjectedBusProcessTest, Rp1210ClientIsToldWhenItsProtectedAddressIsTaken) {
  int16_t client = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRp1210Client(client));
  // RP1210A J1939 messages: PGN (3), priority, source, destination, data.
  auto single = [](uint8_t source) { return Bytes{0xF1, 0xFE, 0, 6, source, 0xFF, 0xAA}; };
  ASSERT_EQ(Protect(client, kOurs), 0);
  ASSERT_EQ(rp.Send(client, single(kOurs)), 0);
  ASSERT_TRUE(HostSends({1, kOurs, 0xF1, 0xFE}));

  ASSERT_TRUE(Adapter().NodeClaim(1, kOurs, kLowerName));
  EXPECT_TRUE(WaitUntil([&] { return rp.Send(client, single(kOurs)) == RP1210_ERR_ADDRESS_LOST; },
                        kArrival));
  EXPECT_EQ(rp.Send(client, {0x00, 0xEF, 0x00, 6, kOurs, kPeer, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
            RP1210_ERR_ADDRESS_LOST);

  constexpr uint8_t kNext = 0x81;
  ASSERT_EQ(Protect(client, kNext), 0);
  Bytes transfer{0x00, 0xEF, 0x00, 6, kNext, kPeer};
  transfer.resize(6 + 70, 0x55);
  ASSERT_EQ(rp.Send(client, transfer), 0);
  ASSERT_TRUE(HostSends(Rts(kNext, kPeer, 70, 10)));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Cts(kPeer, kNext, 4, 1)));
  ASSERT_TRUE(HostSends(Frame(kNext, kPeer, 0xEB, {4})));
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE other = tola.Connect();
  ASSERT_NE(other, nullptr);
  const uint8_t lowerName[8] = {};
  ASSERT_EQ(tola.ClaimAddress(other, 2, kNext, lowerName), TOLA_SUCCESS);
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Cts(kPeer, kNext, 6, 5)));
  EXPECT_TRUE(WaitUntil([&] { return rp.Send(client, single(kNext)) == RP1210_ERR_ADDRESS_LOST; },
                        kArrival));
  std::this_thread::sleep_for(kQuiet);
  std::set<int> packets;
  for (const Bytes& frame : SentFrom(kNext, 0xEB)) packets.insert(frame[5]);
  EXPECT_EQ(packets, (std::set<int>{1, 2, 3, 4}));
}

// An RP1210A client queues messages from its protected address 0x80 while the adapter reports
// CAN 1 busy, so they wait in the client's queue; a node with a lower NAME takes 0x80, and the
// client protects 0x81 as the channel comes free. The client's thread drops the messages from 0x80
// when it comes to them, during the new claim's watch or after it: 0x81 stays protected, its sends
// answer 0 and reach the adapter, and nothing from 0x80 goes out (a send from it answers 153).
TEST_F(InjectedBusProcessTest, Rp1210MessagesDroppedFromALostAddressLeaveTheNewOneProtected) {
  int16_t client = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRp1210Client(client));
  auto single = [](uint8_t source, uint8_t marker) {
    return Bytes{0xF1, 0xFE, 0, 6, source, 0xFF, marker};
  };
  auto channelBusy = [&] {
    const test::Rp1210Library::Bytes info = rp.HardwareStatus(client);
    return !info.empty() && (info[2] & 0x04) != 0;
  };
  ASSERT_EQ(Protect(client, kOurs), 0);
  Adapter().SetStatusBytes(std::array<uint8_t, 4>{0x0B, 0x03, 0x03, 0});
  ASSERT_TRUE(WaitUntil(channelBusy, kArrival));
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(rp.Send(client, single(kOurs, i)), 0);
  ASSERT_TRUE(Adapter().NodeClaim(1, kOurs, kLowerName));
  ASSERT_TRUE(WaitUntil(
      [&] { return rp.Send(client, single(kOurs, 6)) == RP1210_ERR_ADDRESS_LOST; }, kArrival));

  // The server sees the channel free at its next status request, some time in the next half
  // second: during the new claim's 250 ms watch, or after it.
  Adapter().SetStatusBytes(std::nullopt);
  constexpr uint8_t kNext = 0x81;
  ASSERT_EQ(Protect(client, kNext), 0);
  ASSERT_TRUE(WaitUntil([&] { return !channelBusy(); }, kArrival));
  ASSERT_EQ(rp.Send(client, single(kNext, 7)), 0);
  ASSERT_TRUE(HostSends({1, kNext, 0xF1, 0xFE}));  // behind the messages from 0x80
  EXPECT_EQ(rp.Send(client, single(kNext, 8)), 0) << "the new address is protected";
  EXPECT_EQ(rp.Send(client, single(kOurs, 9)), RP1210_ERR_ADDRESS_LOST);
  ASSERT_TRUE(HostSends({1, kNext, 0xF1, 0xFE, 0x18, 8}));
  EXPECT_EQ(SentFrom(kOurs, 0xFE), std::vector<Bytes>{}) << "sent from the lost address";
}

// An application's two connections hold 0x50 and 0x51, and nodes of lower NAME take both at once.
// Each lost-address callback (e2e-client's cross-claims) sets a filter on its own connection, waits
// until the other callback has begun, and disconnects the other's connection, whose receive thread
// is in that callback: each filter gets the server's acknowledgement, both disconnects complete,
// and the process then ends, its library's unload waiting for the closes left to the callbacks.
TEST_F(InjectedBusProcessTest, CallbacksThatDisconnectEachOthersConnectionFinishAndTheProcessEnds) {
  Plug();
  test::SpawnedProcess app({BinDirectory() + "/e2e-client", BinDirectory() + "/libTOLA.so"});
  ASSERT_TRUE(WaitUntil([&] { return app.OutputHas("connected\n"); }, kFindLimit));
  ASSERT_TRUE(WaitUntil(Connected, kFindLimit));
  ASSERT_TRUE(app.WriteInput("cross-claims 50 51\n"));
  ASSERT_TRUE(WaitUntil([&] { return app.OutputHas("claimed 10000 10000\n"); }, kArrival))
      << app.Output();
  const Bytes name(kLowerName.begin(), kLowerName.end());
  ASSERT_TRUE(WaitUntil([&] { return Adapter().Forwards(mtJ1939, Frame(0x50, 0xFF, 0xEE, name)); },
                        kArrival));
  ASSERT_TRUE(Adapter().NodeClaim(1, 0x50, kLowerName));
  ASSERT_TRUE(Adapter().NodeClaim(1, 0x51, kLowerName));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return app.OutputHas("lost 50 filter 10000 disconnect 10000\n") &&
               app.OutputHas("lost 51 filter 10000 disconnect 10000\n");
      },
      kArrival))
      << app.Output();
  ASSERT_TRUE(app.WriteInput("exit\n"));
  EXPECT_EQ(app.Wait(kArrival), 0) << app.Output();
}

// What the README and TOLA.h say the system does not do: a Request and an Acknowledgement from the
// bus reach no application outside the transport mode, whatever its filter; an application that
// holds a claim gets each Address Claimed frame from the bus twice when its filter passes it.
TEST_F(InjectedBusProcessTest, BusRequestsReachNoApplicationAndClaimsReachAHolderTwice) {
  Plug();
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = ClaimingConnection();
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Frame(0x31, 0xFF, 0xEA, {0x00, 0xEE, 0x00})));
  ASSERT_TRUE(Adapter().BusFrame(mtJ1939, Frame(0x31, 0xFF, 0xE8, {0, 0xFF, 0xFF, 0xFF, 0x80})));
  ASSERT_TRUE(Adapter().NodeClaim(1, 0x31, kLowerName));
  std::vector<Bytes> received;
  ASSERT_NO_FATAL_FAILURE(ReceiveThroughBusMarker(handle, received));
  std::erase_if(received, [](const Bytes& m) { return m[0] != 2; });  // J1939 messages alone
  const Bytes claimed = {2, 0, 0xEE, 0, 6, 0x31, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes markerReceived = {2, 0xF0, 0xFE, 0, 6, 0x31, 0xFF, 9};
  EXPECT_EQ(received, (std::vector<Bytes>{claimed, claimed, markerReceived}));
}

// While the link is down (the adapter pulled), a claim is refused, through either library: a claim
// queued then would never reach the bus. Once the adapter is back, the claim goes out.
TEST_F(InjectedBusProcessTest, ClaimWhileTheLinkIsDownIsRefusedAndGoesOutOnceItIsUp) {
  Plug();
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("J1939");
  ASSERT_TRUE(client >= 0 && client < 128) << client;
  ASSERT_TRUE(tola.Load(BinDirectory()));
  TOLA_HANDLE handle = tola.Connect();
  ASSERT_NE(handle, nullptr);

  Unplug();
  ASSERT_TRUE(WaitUntil([] { return !Connected(); }, kArrival));
  EXPECT_EQ(tola.ClaimAddress(handle, 2, kOurs, kOurName), TOLA_CLAIM_FAILED);
  EXPECT_EQ(
      rp.Command(RP1210_CMD_PROTECT_J1939_ADDRESS, client, {0x81, 1, 0, 0, 0, 0, 0, 0, 0x11, 0}),
      RP1210_ERR_ADDRESS_CLAIM_FAILED);

  Plug();
  ASSERT_TRUE(WaitUntil(Connected, kFindLimit));
  EXPECT_EQ(tola.ClaimAddress(handle, 2, kOurs, kOurName), TOLA_SUCCESS);
  Bytes claimed{1, kOurs, 0xFF, 0xEE, 0x18};
  claimed.insert(claimed.end(), kOurName, kOurName + 8);
  EXPECT_TRUE(HostSends(claimed));
}

// The first CAN client of a vendor file that asks for 500 kbit/s starts the server (its library's
// load does) and so connects before the server has found the adapter: the bit rate still reaches
// the adapter, once the link is up.
TEST_F(InjectedBusProcessTest, FirstCanClientSetsTheBitRateOnceTheLinkIsUp) {
  Plug();
  ASSERT_EQ(test::PublishedServer(), 0u);
  ASSERT_TRUE(rp.Load());
  const int16_t client = rp.Connect("CAN");
  ASSERT_TRUE(client >= 0 && client < 128) << client;
  EXPECT_TRUE(Adapter().WaitForHostMessage(
      [](const sim::SimMessage& m) {
        return m.type == mtSetCanBitRate && m.data == Bytes{1, 1};
      },
      kArrival));
}

}  // namespace
}  // namespace tola
