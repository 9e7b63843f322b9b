// J1939 address claims kept for the clients, and the routing of network-management and transport
// frames between clients and from the adapter.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/helpers/ServerHarness.h"

namespace tola::test {
namespace {

using sim::SimMessage;

Bytes Name(uint8_t seed) {
  return {seed, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
}

// A claim request or an Address Claimed frame: PDU format EE to all, priority 6.
Bytes Claim(uint8_t channels, uint8_t address, const Bytes& name) {
  return J1939(channels, address, 0xFF, 0xEE, name);
}

auto HostHas(uint8_t type, const Bytes& data) {
  return [type, data](const SimMessage& m) { return m.type == type && m.data == data; };
}

class ServerClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Connect();
    h_.ChannelsUp();
  }
  ServerHarness h_;
};

TEST(ServerClaimConflictTest, IsNoticedAfterTheClaimIsStoredAndBothClaimsGoOut) {
  const struct {
    uint8_t first, second;  // channel bits of the two claims
    std::vector<uint8_t> noticeChannels;
  } cases[] = {{1, 1, {1}}, {2, 2, {2}}, {3, 3, {1, 2}}, {1, 2, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.first) << " then " << int(c.second));
    ServerHarness h;
    h.Connect();
    TestClient holder, claimant, bystander;
    bystander.Send(mtJ1939Filter, {0x0B});
    holder.Send(mtJ1939Network, Claim(c.first, 0x80, Name(0xA0)));
    h.Pump();
    bystander.Take();

    claimant.Send(mtJ1939Network, Claim(c.second, 0x80, Name(0xB0)));
    h.Pump();
    std::vector<Record> expected;
    for (uint8_t channel : c.noticeChannels) {
      Bytes notice = {channel, 0x80, 0xFF, 0xEE, 0x18};
      const Bytes holderName = Name(0xA0);
      notice.insert(notice.end(), holderName.begin(), holderName.end());
      expected.push_back({mtJ1939Network, notice});
    }
    // The claimant finds its own claim in place as soon as it can read the notice.
    if (!expected.empty()) {
      ASSERT_EQ(claimant.Next(), expected.front());
      EXPECT_EQ(LoadShared(claimant.Shared().Claim[expected.front().data[0] - 1].Address), 0x80);
      expected.erase(expected.begin());
    }
    EXPECT_EQ(claimant.Take(), expected);
    for (int channel = 0; channel < 2; ++channel) {
      TAddressClaim& claim = claimant.Shared().Claim[channel];
      if (!(c.second & (1 << channel))) {
        EXPECT_EQ(claim.Address, 0xFE);
        continue;
      }
      EXPECT_EQ(claim.Address, 0x80);
      EXPECT_EQ(Bytes(claim.Name, claim.Name + 8), Name(0xB0));
      EXPECT_TRUE(h.Adapter().WaitForHostMessage(
          HostHas(mtJ1939, Claim(uint8_t(channel + 1), 0x80, Name(0xB0))), kWait));
    }
    EXPECT_TRUE(bystander.Take().empty());  // claims go to the adapter only
  }
}

TEST(ServerClaimConflictTest, LowerNameWinsWhoeverClaimedFirst) {
  const struct {
    const char* what;
    uint8_t holderSeed, claimantSeed;  // NAME byte 0; the other bytes are equal
    bool holderLoses;
  } cases[] = {{"newcomer higher", 0xA0, 0xB0, false},
               {"newcomer lower", 0xB0, 0xA0, true},
               {"equal NAMEs: the newcomer is told", 0xA0, 0xA0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerHarness h;
    h.Connect();
    TestClient holder, claimant;
    holder.Send(mtJ1939Network, Claim(2, 0x80, Name(c.holderSeed)));
    h.Pump();
    claimant.Send(mtJ1939Network, Claim(2, 0x80, Name(c.claimantSeed)));
    h.Pump();
    // The loser hears of the winner's NAME, as from a node on the bus.
    Bytes notice = {2, 0x80, 0xFF, 0xEE, 0x18};
    const Bytes winner = Name(c.holderLoses ? c.claimantSeed : c.holderSeed);
    notice.insert(notice.end(), winner.begin(), winner.end());
    const std::vector<Record> told = {{mtJ1939Network, notice}};
    EXPECT_EQ(holder.Take(), c.holderLoses ? told : std::vector<Record>{});
    EXPECT_EQ(claimant.Take(), c.holderLoses ? std::vector<Record>{} : told);
    EXPECT_TRUE(h.Adapter().WaitForHostMessage(
        HostHas(mtJ1939, Claim(2, 0x80, Name(c.claimantSeed))), kWait));
  }
}

TEST_F(ServerClaimTest, GlobalRequestForAddressClaimedAnnouncesTheClaimsOfThatChannel) {
  TestClient a, b, requester;
  a.Send(mtJ1939Network, Claim(2, 0x81, Name(0xA0)));
  b.Send(mtJ1939Network, Claim(1, 0x82, Name(0xB0)));
  b.Send(mtJ1939Network, Claim(2, 0x83, Name(0xB1)));
  requester.Send(mtJ1939Network, Claim(2, 0x84, Name(0xC0)));
  h_.Pump();
  {
    TestClient gone;  // its claim stays behind in the slot it frees
    gone.Send(mtJ1939Network, Claim(2, 0x85, Name(0xD0)));
    h_.Pump();
  }
  h_.SyncHost(a);
  h_.Adapter().ClearHostMessages();

  const Bytes request = J1939(2, 0x84, 0xFF, 0xEA, {0x00, 0xEE, 0x00});
  requester.Send(mtJ1939, request);
  h_.SyncHost(requester);
  EXPECT_EQ(h_.HostMessages(), (std::vector<SimMessage>{{mtJ1939, request},
                                                        {mtJ1939, Claim(2, 0x81, Name(0xA0))},
                                                        {mtJ1939, Claim(2, 0x83, Name(0xB1))},
                                                        {mtJ1939, Claim(2, 0x84, Name(0xC0))}}));
  EXPECT_EQ(h_.Area().Slots[3].Claim[1].Address, 0xFE);  // the freed slot's claim is released

  // On a channel that is down the request is only passed on.
  h_.Adapter().SetStatusBytes(std::array<uint8_t, 4>{0x03, 0x01, 0x03, 0});
  h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
  ASSERT_TRUE(Eventually([&] { return LoadShared(h_.Header().StatusBytes[1]) == 0x01; }));
  const uint32_t counted = h_.Server().CanJ1939TxCount();
  h_.Adapter().ClearHostMessages();
  requester.Send(mtJ1939, request);
  h_.SyncHost(requester);
  EXPECT_EQ(h_.HostMessages(), (std::vector<SimMessage>{{mtJ1939, request}}));
  EXPECT_EQ(h_.Server().CanJ1939TxCount(), counted);
}

// A connection's library marks its claim of a channel 0xFE when the address is lost (or released):
// the transport frames it had queued from that address are dropped as the server reads them.
// Everything else goes out: its plain frames, its transfers on a channel whose claim stands or
// once it claims again, and the transfers of the slot's next holder, which claimed nothing.
TEST_F(ServerClaimTest, TransportFramesFromAnAddressTheSlotNoLongerHoldsAreDropped) {
  auto rts = [](uint8_t channel) {
    return J1939(channel, 0x80, 0x90, 0xEC, {0x10, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
  };
  const Bytes packet = J1939(1, 0x80, 0x90, 0xEB, {1, 1, 2, 3, 4, 5, 6, 7});
  const Bytes plain = J1939(1, 0x80, 0xFF, 0xFE, {1});
  auto sent = [this] {
    std::vector<Bytes> frames;
    for (const SimMessage& m : h_.HostMessages()) {
      if (m.type == mtJ1939 && m.data[3] != 0xEE) frames.push_back(m.data);
    }
    h_.Adapter().ClearHostMessages();
    return frames;
  };
  {
    TestClient loser;
    loser.Send(mtJ1939Network, Claim(3, 0x80, Name(0xA0)));
    h_.SyncHost(loser);
    h_.Adapter().ClearHostMessages();
    StoreShared(loser.Shared().Claim[0].Address, uint8_t{0xFE});
    loser.Send(mtJ1939Network, rts(1));
    loser.Send(mtJ1939Network, packet);
    loser.Send(mtJ1939, plain);
    loser.Send(mtJ1939Network, rts(2));
    h_.SyncHost(loser);
    EXPECT_EQ(sent(), (std::vector<Bytes>{plain, rts(2)}));

    loser.Send(mtJ1939Network, Claim(1, 0x80, Name(0xA0)));
    loser.Send(mtJ1939Network, rts(1));
    h_.SyncHost(loser);
    EXPECT_EQ(sent(), std::vector<Bytes>{rts(1)});
    StoreShared(loser.Shared().Claim[0].Address, uint8_t{0xFE});
  }
  h_.Pump();  // sees the slot free
  TestClient next;
  ASSERT_EQ(next.Slot(), 0);
  next.Send(mtJ1939Network, rts(1));
  h_.SyncHost(next);
  EXPECT_EQ(sent(), std::vector<Bytes>{rts(1)});
}

// Clients 0 to 5 on channel 1: two pass everything, one passes nothing, and three pass one PGN
// each (FEE5 directly, FEE5's transfer to 0x90 through the second match, and 5500).
class ServerRoutingTest : public ServerClaimTest {
 protected:
  void SetUp() override {
    ServerClaimTest::SetUp();
    clients_[0].Send(mtJ1939Filter, {0x09});
    clients_[1].Send(mtJ1939Filter, {0x09});
    clients_[3].Send(mtJ1939Filter, FilterCommand(0x01, 0x00FFFF00, 0x00FEE500));
    clients_[4].Send(mtJ1939Filter, FilterCommand(0x01, 0x00FFFF00, 0x00029000));
    clients_[5].Send(mtJ1939Filter, FilterCommand(0x01, 0x00FFFF00, 0x00550000));
    h_.Pump();
    Take();
  }
  std::vector<std::vector<Record>> Take() {
    std::vector<std::vector<Record>> got;
    for (TestClient& client : clients_) got.push_back(client.Take());
    return got;
  }
  // The slots that received exactly `record` and nothing else; others must have nothing.
  std::vector<int> Receivers(const Record& record) {
    std::vector<int> receivers;
    const auto got = Take();
    for (int i = 0; i < 6; ++i) {
      if (got[i].empty()) continue;
      EXPECT_EQ(got[i], std::vector<Record>{record}) << "client " << i;
      receivers.push_back(i);
    }
    return receivers;
  }
  TestClient clients_[6];
};

// Transport control frame: control byte, size, packets, max per CTS, then the PGN FEE5.
Bytes Control(uint8_t control, uint8_t destination = 0x90) {
  return J1939(1, 0x80, destination, 0xEC, {control, 20, 0, 3, 0xFF, 0xE5, 0xFE, 0x00});
}

TEST_F(ServerRoutingTest, ClientTransportFramesGoToTheirListeners) {
  const struct {
    const char* name;
    int sender;
    Bytes frame;
    std::vector<int> receivers;
  } cases[] = {
      {"data: every listener, the sender too", 0, J1939(1, 0x80, 0x90, 0xEB), {0, 1, 3, 4, 5}},
      {"clear to send: every listener but the sender", 1, Control(0x11), {0, 3, 4, 5}},
      {"end of message: every listener but the sender", 1, Control(0x13), {0, 3, 4, 5}},
      {"abort: every listener but the sender", 1, Control(0xFF), {0, 3, 4, 5}},
      {"request to send: by filter, PDU2 second match", 0, Control(0x10), {1, 3, 4}},
      {"broadcast announce: by filter, no second match", 0, Control(0x20, 0xFF), {1, 3}},
      {"other control byte: nobody", 0, Control(0x55), {}},
      {"request: nobody", 0, J1939(1, 0x80, 0x90, 0xEA, {0, 0xEE, 0}), {}},
      {"acknowledgement: nobody", 0, J1939(1, 0x80, 0x90, 0xE8), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clients_[c.sender].Send(mtJ1939Network, c.frame);
    // Transport data waits while the transmit queue is not yet short: pump until it is served.
    TMessageRing& ring = clients_[c.sender].Shared().RequestRing;
    ASSERT_TRUE(Eventually([&] {
      h_.Pump();
      return LoadShared(ring.ReadIndex) == LoadShared(ring.WriteIndex);
    }));
    EXPECT_EQ(Receivers({mtJ1939Network, c.frame}), c.receivers);
    // Every one of them reaches the bus as a plain J1939 frame.
    EXPECT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtJ1939, c.frame), kWait));
  }
}

TEST_F(ServerRoutingTest, BroadcastTransferFramesKeepTheirGapFromWhenTheLinkTookTheLast) {
  // Announced by 0x80; its packets wait 55 ms from when the link took its previous frame.
  const Bytes announce = Control(0x20, 0xFF);
  const Bytes first = J1939(1, 0x80, 0xFF, 0xEB, {1, 1, 2, 3, 4, 5, 6, 7});
  const Bytes second = J1939(1, 0x80, 0xFF, 0xEB, {2, 8, 9, 10, 11, 12, 13, 14});
  TMessageRing& ring = clients_[0].Shared().RequestRing;
  // Request ring positions still unread: the held packets stay at its head.
  auto waiting = [&ring] {
    return uint16_t(LoadShared(ring.WriteIndex) - LoadShared(ring.ReadIndex));
  };
  auto reaches = [this](const Bytes& frame) {
    const bool reached = h_.Adapter().WaitForHostMessage(HostHas(mtJ1939, frame), kWait);
    // The transmit thread notes the (fake) time just after the link's write returns, as it takes
    // the bytes out of its queue; the adapter may see the frame a moment before that, so let it
    // finish before the clock moves.
    return Eventually([this] { return h_.Server().TransmitPending() == 0; }) && reached;
  };
  clients_[0].Send(mtJ1939Network, announce);
  clients_[0].Send(mtJ1939Network, first);
  clients_[0].Send(mtJ1939Network, second);
  h_.Pump();
  ASSERT_TRUE(reaches(announce));
  const uint16_t both = waiting();
  for (uint32_t step : {0u, 54u}) {
    h_.Ticks().Advance(step);
    h_.Pump();
    EXPECT_EQ(waiting(), both) << "after " << step << " ms";
  }
  h_.Ticks().Advance(1);
  h_.Pump();
  const uint16_t one = waiting();
  EXPECT_LT(one, both);
  EXPECT_GT(one, 0);
  ASSERT_TRUE(reaches(first));

  // Meanwhile another node's broadcast and 0x80's directed packets go on at once.
  const Bytes otherNode = J1939(1, 0x81, 0xFF, 0xEB, {1, 1, 2, 3, 4, 5, 6, 7});
  const Bytes directed = J1939(1, 0x80, 0x90, 0xEB, {1, 1, 2, 3, 4, 5, 6, 7});
  clients_[1].Send(mtJ1939Network, otherNode);
  clients_[2].Send(mtJ1939Network, directed);
  h_.Pump();
  EXPECT_TRUE(reaches(otherNode));
  EXPECT_TRUE(reaches(directed));

  h_.Ticks().Advance(54);
  h_.Pump();
  EXPECT_EQ(waiting(), one);
  h_.Ticks().Advance(1);
  h_.Pump();
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(reaches(second));
}

TEST_F(ServerRoutingTest, AdapterNetworkFramesGoToListenersAndClaimants) {
  clients_[2].Send(mtJ1939Network, Claim(1, 0x90, Name(0xC0)));  // passes nothing, holds 0x90
  clients_[5].Send(mtJ1939Network, Claim(1, 0x91, Name(0xF0)));
  h_.Pump();

  const struct {
    const char* name;
    Bytes frame;
    std::vector<int> receivers;
  } cases[] = {
      {"data: every listener", J1939(1, 0x20, 0x90, 0xEB), {0, 1, 3, 4, 5}},
      {"request to send", Control(0x10), {0, 1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.Adapter().BusFrame(mtJ1939, c.frame);
    h_.SyncAdapter();
    EXPECT_EQ(Receivers({mtJ1939Network, c.frame}), c.receivers);
  }

  // Address Claimed: to the claimants the frame is for, then by filter as a plain frame.
  const Bytes toAll = Claim(1, 0x30, Name(0x01));
  ASSERT_TRUE(h_.Adapter().NodeClaim(1, 0x30, {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  h_.SyncAdapter();
  auto got = Take();
  EXPECT_EQ(got[0], (std::vector<Record>{{mtJ1939, toAll}}));
  EXPECT_EQ(got[2], (std::vector<Record>{{mtJ1939Network, toAll}}));
  EXPECT_EQ(got[5], (std::vector<Record>{{mtJ1939Network, toAll}}));
  EXPECT_TRUE(got[4].empty());

  const Bytes toOne = J1939(1, 0x30, 0x91, 0xEE, Name(0x01));
  h_.Adapter().BusFrame(mtJ1939, toOne);
  h_.SyncAdapter();
  got = Take();
  EXPECT_TRUE(got[2].empty());
  EXPECT_EQ(got[5], (std::vector<Record>{{mtJ1939Network, toOne}}));

  // In transport mode the clients run the protocol themselves: plain frames, by filter.
  clients_[0].Send(mtTransportMode, {1});
  h_.Pump();
  const Bytes data = J1939(1, 0x20, 0x90, 0xEB);
  h_.Adapter().BusFrame(mtJ1939, data);
  h_.SyncAdapter();
  EXPECT_EQ(Receivers({mtJ1939, data}), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tola::test
