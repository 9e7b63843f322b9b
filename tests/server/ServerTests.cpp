// The request server end to end: life cycle, the request pump and the client request protocol,
// delivery details, against the simulated adapter through the real shared area.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/NamedMutex.h"
#include "server/ReplyBacklog.h"
#include "server/Waitthread.h"
#include "tests/helpers/ServerHarness.h"

namespace tola::test {
namespace {

using sim::SimMessage;

auto HostHas(uint8_t type, const Bytes& data) {
  return [type, data](const SimMessage& m) { return m.type == type && m.data == data; };
}

class ServerTest : public ::testing::Test {
 protected:
  /// Frames numbered 0 .. count - 1 (Numbered) come from the adapter, on a connected link, to a
  /// client that passes all J1939 traffic and reads none of them yet.
  void SendFromTheAdapter(TestClient& client, int count);

  ServerHarness h_;
};

TEST(ServerLifeTest, ShutsDownCleanlyAtEveryStage) {
  enum Stage { kSearching, kConnected, kMidTransfer };
  for (Stage stage : {kSearching, kConnected, kMidTransfer}) {
    SCOPED_TRACE(stage);
    std::string prefix;
    {
      ServerHarness h(stage != kSearching);
      prefix = h.Prefix();
      EXPECT_EQ(LoadShared(h.Header().ServerWindow), CurrentProcessId());
      TestClient sender, reader;
      reader.Send(mtJ1939Filter, {0x0B});  // pass all on both channels
      if (stage == kSearching) {
        ASSERT_TRUE(Eventually([&] { return h.Server().LinkState() == lsSearching; }));
        h.Pump();
        EXPECT_EQ(LoadShared(h.Header().LinkState), lsSearching);
      } else {
        h.Connect();
        h.ChannelsUp();
        h.Pump();
        EXPECT_EQ(LoadShared(h.Header().LinkState), lsConnected);
      }
      if (stage == kMidTransfer) {
        h.Adapter().StartTraffic(2000, 1);
        for (int i = 0; i < 200; ++i) sender.Send(mtJ1939, J1939(1, 0x80, 0xFF, 0xFE));
        ASSERT_TRUE(Eventually([&] { return h.Server().CanJ1939RxCount() > 0; }));
      }
      h.StopServer();
      h.Adapter().StopTraffic();
      EXPECT_EQ(LoadShared(h.Header().LinkState), lsNoServer);
      EXPECT_EQ(LoadShared(h.Header().ServerWindow), 0u);
      EXPECT_EQ(LoadShared(h.Header().SlotMask), 0b11);  // the clients still hold their slots
    }
    EXPECT_EQ(ListSharedObjects(prefix), "");  // the last handles took every object with them
  }
}

TEST_F(ServerTest, J1939FrameReachesTheAdapterAndEveryOtherSlotWhoseFilterPassesIt) {
  h_.Connect();
  h_.ChannelsUp();
  TestClient sender, passAll, otherPgn, otherChannel;
  sender.Send(mtJ1939Filter, {0x09});
  passAll.Send(mtJ1939Filter, {0x09});
  otherPgn.Send(mtJ1939Filter, FilterCommand(0x01, 0x00FF0000, 0x00EF0000));
  otherChannel.Send(mtJ1939Filter, {0x0A});
  h_.Pump();
  for (TestClient* client : {&sender, &passAll, &otherPgn, &otherChannel}) client->Take();

  const Bytes frame = J1939(1, 0x80, 0xFF, 0xFE);
  sender.Send(mtJ1939, frame);
  h_.Pump();
  EXPECT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtJ1939, frame), kWait));
  EXPECT_EQ(passAll.Take(), (std::vector<Record>{{mtJ1939, frame}}));
  EXPECT_TRUE(sender.Take().empty());
  EXPECT_TRUE(otherPgn.Take().empty());
  EXPECT_TRUE(otherChannel.Take().empty());
  EXPECT_EQ(h_.Server().CanJ1939TxCount(), 1u);
  EXPECT_EQ(sender.Pending(), 0);
}

// Copies of clients' CAN and J1939 frames need the channel up in the adapter's last status.
TEST_F(ServerTest, FramesAreCopiedAndCountedOnlyWhileTheirChannelIsUp) {
  h_.Connect();
  TestClient sender, reader;
  reader.Send(mtJ1939Filter, {0x0B});
  h_.Pump();
  reader.Take();
  const struct {
    std::optional<std::array<uint8_t, 4>> status;  // nullopt: the status asked at link-up
    bool channel1Up, channel2Up;
  } cases[] = {
      {std::nullopt, true, true},  // known as soon as the link is reported connected
      {std::array<uint8_t, 4>{0x03, 0x03, 0x03, 0}, true, true},
      {std::array<uint8_t, 4>{0x01, 0x01, 0x03, 0}, true, false},   // channel 2 needs bit 1
      {std::array<uint8_t, 4>{0x0B, 0x0B, 0x03, 0}, false, false},  // busy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.status));
    if (c.status) {
      h_.Adapter().SetStatusBytes(c.status);
      h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
      ASSERT_TRUE(
          Eventually([&] { return LoadShared(h_.Header().StatusBytes[1]) == (*c.status)[1]; }));
    }
    for (uint8_t channel : {1, 2}) {
      const uint32_t counted = h_.Server().CanJ1939TxCount();
      const Bytes frame = J1939(channel, 0x80, 0xFF, 0xFE);
      sender.Send(mtJ1939, frame);
      h_.Pump();
      const bool up = channel == 1 ? c.channel1Up : c.channel2Up;
      EXPECT_EQ(reader.Take().size(), up ? 1u : 0u) << int(channel);
      EXPECT_EQ(h_.Server().CanJ1939TxCount(), counted + (up ? 1 : 0)) << int(channel);
      EXPECT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtJ1939, frame), kWait));
    }
  }
}

// The status timer switched the channels off while nobody used the adapter. A filter that
// switches CAN 2 on again makes it up for the copies at once, not only from the adapter's next
// status; the answer to a status request queued after it has the last word.
TEST_F(ServerTest, AChannelSwitchedOnIsUpForTheCopiesUntilALaterStatusSaysOtherwise) {
  h_.Connect();
  h_.Server().ChannelsOff();
  h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
  ASSERT_TRUE(Eventually([&] { return LoadShared(h_.Header().StatusBytes[1]) == 0x01; }));
  TestClient sender, reader;
  reader.Send(mtJ1939Filter, {0x0A});  // pass all on channel 2
  h_.Pump();
  reader.Take();
  // The pushes the first connection made due have gone, so none follows the status below.
  ASSERT_TRUE(Eventually([&] { return !h_.Server().FiltersDue(); }));

  const Bytes frame = J1939(2, 0x80, 0xFF, 0xFE);
  sender.Send(mtJ1939, frame);
  h_.Pump();
  EXPECT_EQ(reader.Take(), (std::vector<Record>{{mtJ1939, frame}}));
  EXPECT_EQ(h_.Server().CanJ1939TxCount(), 1u);

  // An adapter that keeps the channel off says so in its next status.
  h_.Adapter().SetStatusBytes(std::array<uint8_t, 4>{0x03, 0x01, 0x03, 0x44});
  h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
  ASSERT_TRUE(Eventually([&] { return LoadShared(h_.Header().StatusBytes[3]) == 0x44; }));
  sender.Send(mtJ1939, frame);
  h_.Pump();
  EXPECT_TRUE(reader.Take().empty());
  EXPECT_EQ(h_.Server().CanJ1939TxCount(), 1u);
}

// The status timer switched the channels off while nobody used the adapter. The next connection
// switches them on again, whether or not it sets a filter: a sender that sets none is carried.
TEST_F(ServerTest, TheFirstConnectionAfterNoneSwitchesTheChannelsOn) {
  h_.Connect();
  h_.Server().ChannelsOff();
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtChannelEnable, {2, 0}), kWait));
  ASSERT_FALSE(h_.Adapter().ChannelOn(1) || h_.Adapter().ChannelOn(2));
  TestClient sender;
  h_.SyncHost(sender);
  EXPECT_TRUE(h_.Adapter().ChannelOn(1));
  EXPECT_TRUE(h_.Adapter().ChannelOn(2));
}

TEST_F(ServerTest, AdapterStatusAndVersionReachTheHeaderAndCounters) {
  h_.Connect();
  EXPECT_EQ(h_.Server().GetAdapterVersion(), 0x0205);
  TestClient client;
  client.Send(mtTransportMode, {1});
  client.Send(mtJ1708Mode, {1});
  h_.SyncHost(client);  // the J1708 filters pushed for the new client are in
  h_.Adapter().SetCounters({70000, 123, 4, 5});
  h_.Adapter().SetStatusBytes(std::array<uint8_t, 4>{0x03, 0x01, 0x03, 0x44});
  h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
  // The server's modes show in bit 7 of the CAN 1 and J1708 bytes (at once, and kept by the
  // adapter's status).
  ASSERT_TRUE(Eventually([&] { return LoadShared(h_.Header().StatusBytes[3]) == 0x44; }));
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[0]), 0x83);
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[1]), 0x01);
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[2]), 0x83);
  EXPECT_EQ(h_.Server().AdapterPacketsReceived(), 70001u);  // the keep-alive itself counted
  EXPECT_EQ(h_.Server().AdapterChecksumErrors(), 4);
  EXPECT_EQ(h_.Server().AdapterPacketErrors(), 5);

  // Too short for the status bytes: counters only; too short for counters: nothing.
  h_.Adapter().Inject(mtStatus, {0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 4, 0, 0x09});
  h_.Adapter().Inject(mtStatus, {0, 9, 9, 9});
  h_.SyncAdapter();
  EXPECT_EQ(h_.Server().AdapterPacketsReceived(), 1u);
  EXPECT_EQ(h_.Server().AdapterPacketsSent(), 2u);
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[0]), 0x83);
}

TEST_F(ServerTest, ModeRequestsNeedTheirDataByte) {
  TestClient client;
  const struct {
    uint8_t type;
    Bytes data;
    bool transportMode, j1708Mode;
  } steps[] = {
      {mtTransportMode, {1}, true, false},  {mtTransportMode, {}, true, false},
      {mtJ1708Mode, {1}, true, true},       {mtJ1708Mode, {2}, true, false},
      {mtTransportMode, {0}, false, false}, {mtJ1708Mode, {}, false, false},
  };
  for (const auto& step : steps) {
    client.Send(step.type, step.data);
    h_.Pump();
    EXPECT_EQ(h_.Server().TransportMode(), step.transportMode);
    EXPECT_EQ(h_.Server().J1708Mode(), step.j1708Mode);
  }
  EXPECT_EQ(client.Pending(), 0);
}

// A mode lasts as long as the connection that switched it on, whoever else comes and goes.
TEST_F(ServerTest, ModesEndWithTheConnectionThatSwitchedThemOn) {
  auto owner = std::make_unique<TestClient>();
  TestClient other;
  owner->Send(mtJ1708Mode, {1});
  owner->Send(mtTransportMode, {1});
  h_.Pump();
  {
    TestClient passerBy;  // others leaving change nothing
  }
  h_.Pump();
  EXPECT_TRUE(h_.Server().J1708Mode());
  EXPECT_TRUE(h_.Server().TransportMode());
  // The status bytes show the modes at once, not at the adapter's next status.
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[0]) & 0x80, 0x80);
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[2]) & 0x80, 0x80);

  owner.reset();
  h_.Pump();
  EXPECT_FALSE(h_.Server().J1708Mode());
  EXPECT_FALSE(h_.Server().TransportMode());
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[0]) & 0x80, 0);
  EXPECT_EQ(LoadShared(h_.Header().StatusBytes[2]) & 0x80, 0);

  // A slot that another process holds now (its owner died and the slot was reclaimed and taken
  // again between two turns) ends the mode too.
  other.Send(mtJ1708Mode, {1});
  h_.Pump();
  EXPECT_TRUE(h_.Server().J1708Mode());
  std::atomic_ref<uint32_t>(other.Queue().Owners().SlotOwner[other.Slot()]).store(0x7FFFFFF0);
  SetSlotHolder(other.Shared(), 0x7FFFFFF0);
  h_.Pump();
  EXPECT_FALSE(h_.Server().J1708Mode());
}
TEST_F(ServerTest, QueryAnswersGoToTheSlotsThatAskedThatKind) {
  h_.Connect();
  TestClient first08, second08, asked0A, never;
  // Held back until every query is in, so no answer comes before a slot's kind is recorded.
  h_.Link().SetWriteStalled(true);
  // Slots are served in turn, so a query put while a turn is past its slot would go out behind
  // a later one in the next slot: the turn between fixes the order the answers come in.
  first08.Send(mtQuery08, {1});
  h_.Pump();
  second08.Send(mtQuery08, {2});
  asked0A.Send(mtCommand0A, {3});
  h_.Pump();
  h_.Link().SetWriteStalled(false);
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtCommand0A, {3}), kWait));
  h_.SyncAdapter();
  const std::vector<Record> answers08 = {{mtReply09, {1}}, {mtReply09, {2}}};
  EXPECT_EQ(first08.Take(), answers08);
  EXPECT_EQ(second08.Take(), answers08);
  EXPECT_EQ(asked0A.Take(), (std::vector<Record>{{mtAck, {mtCommand0A, 1}}}));
  EXPECT_TRUE(never.Take().empty());
}

TEST_F(ServerTest, J1708ChecksumIsAddedForTheAdapterAndCountedForTheClients) {
  h_.Connect();
  TestClient sender, reader;
  reader.Send(mtJ1708Filter, {2});
  h_.Pump();
  reader.Take();

  // MID 128 and one byte, N = 2: the adapter gets the checksum and N = 3, clients N = 2.
  sender.Send(mtJ1708, {0x00, 0x08, 0x02, 0x80, 0x55});
  h_.Pump();
  EXPECT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1708, {0x00, 0x08, 0x03, 0x80, 0x55, 0x2B}), kWait));
  EXPECT_EQ(reader.Take(), (std::vector<Record>{{mtJ1708, {0x00, 0x08, 0x02, 0x80, 0x55, 0x2B}}}));
  EXPECT_EQ(h_.Server().J1708TxCount(), 1u);

  // From the adapter: a frame whose checksum fails is dropped, yet counted.
  h_.Adapter().Inject(mtJ1708, {0x00, 0x08, 0x02, 0x80, 0x55, 0x2C});
  h_.Adapter().Inject(mtJ1708, {0x00, 0x08, 0x02, 0x80, 0x55, 0x2B});
  h_.SyncAdapter();
  EXPECT_EQ(reader.Take(), (std::vector<Record>{{mtJ1708, {0x00, 0x08, 0x02, 0x80, 0x55, 0x2B}}}));
  EXPECT_EQ(h_.Server().J1708RxCount(), 2u);

  // J1708 mode: clients bring their own checksum; N counts every byte after the header.
  h_.Server().SetJ1708Mode(true);
  Bytes frame255 = {0x00, 0x08, 0xFF, 0x80};
  frame255.resize(3 + 255, 0x11);
  h_.Adapter().Inject(mtJ1708, {0x00, 0x08, 20, 0x80, 1, 2});
  h_.Adapter().Inject(mtJ1708, frame255);
  h_.SyncAdapter();
  std::vector<Record> got = reader.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data[2], 21);
  EXPECT_EQ(got[1].data[0], 0x80);  // N = 256: bit 8 in bit 7
  EXPECT_EQ(got[1].data[2], 0);
  // A client's record already counts its own checksum: the adapter and the others get it as built.
  sender.Send(mtJ1708, {0x00, 0x08, 0x03, 0x80, 0x55, 0x2B});
  h_.Pump();
  EXPECT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1708, {0x00, 0x08, 0x03, 0x80, 0x55, 0x2B}), kWait));
  EXPECT_EQ(reader.Take(), (std::vector<Record>{{mtJ1708, {0x00, 0x08, 0x03, 0x80, 0x55, 0x2B}}}));
}

TEST_F(ServerTest, SlotMaskChangesPushTheJ1708Filters) {
  h_.Connect();
  TestClient marker;  // its own connection is the first change
  h_.SyncHost(marker);
  h_.Adapter().ClearHostMessages();
  {
    TestClient client;
    h_.SyncHost(marker);
    EXPECT_EQ(h_.HostMessages(),
              (std::vector<SimMessage>{{mtChannelEnable, {3, 1}}, {mtJ1708Filter, {3}}}));
    h_.Adapter().ClearHostMessages();
    h_.SyncHost(marker);
    EXPECT_TRUE(h_.HostMessages().empty());  // no change, no push
  }
  marker.Disconnect();
  h_.Pump();
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtChannelEnable, {3, 0}), kWait));
}

// Bad requests are removed without effect; the slot's next request is served in the same turn.
TEST_F(ServerTest, BadRequestsAreSkippedAndNeverHoldUpTheRing) {
  h_.Connect();
  h_.ChannelsUp();
  TestClient bad, reader;
  reader.Send(mtJ1939Filter, {0x0B});
  reader.Send(mtCanFilter, {0x0B});
  h_.Pump();
  reader.Take();

  Bytes neverFits(kMaxRecordData, 0x7E);  // every byte doubled on the wire
  neverFits[0] = 1;
  const struct {
    const char* name;
    uint8_t type;
    Bytes data;
    bool reachesAdapter;
  } cases[] = {
      {"unknown type", 0x99, {1, 2, 3}, false},
      {"J1939 frame without identifier", mtJ1939, {1, 0x80, 0xFF}, false},
      {"CAN frame without identifier", mtCan, {1, 0x23, 0x01}, false},
      {"J1939 frame on no channel", mtJ1939, J1939(0, 0x80, 0xFF, 0xFE), true},
      {"J1939 frame on both channels", mtJ1939, J1939(3, 0x80, 0xFF, 0xFE), true},
      {"CAN frame on no channel", mtCan, {0x10, 1, 2, 3, 4, 9}, true},
      {"filter entry without mask and value", mtJ1939Filter, {0x01, 0xFF}, false},
      {"filter command on no channel", mtJ1939Filter, {0x08}, false},
      {"J1708 filter entry without MID", mtJ1708Filter, {0x00}, false},
      {"network frame of another PDU format", mtJ1939Network, J1939(1, 0x80, 0xFF, 0xFE), false},
      {"claim without NAME", mtJ1939Network, J1939(1, 0x80, 0xFF, 0xEE, {1, 2}), false},
      {"network frame without identifier", mtJ1939Network, {1, 0x80}, false},
      {"J1708 frame without MID", mtJ1708, {0, 8, 0}, false},
      {"J1708 frame with a MID and no data", mtJ1708, {0, 8, 1, 0x80}, false},
      {"CAN frame of 9 data bytes", mtCan, {0x11, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"J1939 frame of 9 data bytes", mtJ1939, J1939(1, 0x80, 0xFF, 0xFE, Bytes(9, 1)), false},
      {"claim of 9 bytes", mtJ1939Network, J1939(1, 0x80, 0xFF, 0xEE, Bytes(9, 1)), false},
      {"J1708 frame with no room for its checksum", mtJ1708, Bytes(kMaxRecordData, 0x01), false},
      {"frame that can never fit the transmit path", mtJ1939, neverFits, false},
      {"channel enable for a channel out of range", mtChannelEnable, {7, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.Adapter().ClearHostMessages();
    bad.Send(c.type, c.data);
    h_.SyncHost(bad);  // served in the same turn as the bad request
    EXPECT_EQ(bad.Pending(), 0);
    const std::vector<SimMessage> host = h_.HostMessages();
    const bool reached = std::any_of(host.begin(), host.end(), [&](const SimMessage& m) {
      return m.type == c.type && m.data == c.data;
    });
    EXPECT_EQ(reached, c.reachesAdapter);
    EXPECT_TRUE(bad.Take().empty());
    EXPECT_TRUE(reader.Take().empty());
  }
}

TEST_F(ServerTest, CorruptRingPositionsResynchroniseTheRingAndOtherSlotsGoOn) {
  h_.Connect();
  TestClient corrupt, good;
  TMessageRing& ring = corrupt.Shared().RequestRing;
  // Raw bytes appended as a careless client would, under the shared mutex.
  auto write = [&](const Bytes& bytes) {
    ASSERT_TRUE(corrupt.Queue().Lock(kMutexWaitMs));
    for (uint8_t byte : bytes) {
      ring.Data[ring.WriteIndex & (kRingSize - 1)] = byte;
      ring.WriteIndex = static_cast<uint16_t>((ring.WriteIndex + 1) & (kRingSize - 1));
    }
    corrupt.Queue().Unlock();
  };
  const struct {
    const char* name;
    std::function<void()> corrupt;
  } cases[] = {
      {"length above 2048",
       [&] {
         write({0xFF, 0x7F, mtReset, 1});
       }},
      {"length beyond the written bytes",
       [&] {
         write({200, 0, mtReset, 1, 2});
       }},
      {"positions outside the ring",
       [&] {
         ASSERT_TRUE(corrupt.Queue().Lock(kMutexWaitMs));
         ring.ReadIndex = 0xFFF0;
         ring.WriteIndex = 0xFFF7;  // masked: 8176..8183, stale bytes
         corrupt.Queue().Unlock();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.corrupt();
    corrupt.Queue().SignalServer();
    good.Send(mtQuery08, {0x42});
    h_.Pump();
    EXPECT_EQ(ring.ReadIndex & (kRingSize - 1), ring.WriteIndex & (kRingSize - 1));
    EXPECT_EQ(good.Pending(), 0);
    // The slot works again from its next request on.
    h_.SyncHost(corrupt);
  }
}

TEST_F(ServerTest, RefusedFramePausesEveryClientForFiftyMilliseconds) {
  h_.Connect();
  TestClient refused, other;
  h_.Adapter().SetRefuseFrames(true);
  refused.Send(mtCan, {1, 0x23, 0x01, 0, 0, 9});
  ASSERT_TRUE(Eventually([&] { return h_.Server().Paused(); }));
  h_.Adapter().SetRefuseFrames(false);

  other.Send(mtJ1939, J1939(1, 0x81, 0xFF, 0xFE));
  other.Send(mtJ1939Filter, {0x09});
  refused.Send(mtQuery08, {7});
  h_.Pump();
  h_.Ticks().Advance(TTolaServer::kPauseMs);
  h_.Pump();  // 50 ms are not more than 50 ms
  EXPECT_EQ(other.Pending(), 2);
  EXPECT_EQ(refused.Pending(), 1);
  EXPECT_TRUE(other.Take().empty());

  h_.Ticks().Advance(1);
  h_.Pump();  // ends the pause
  h_.Pump();  // serves, in order
  EXPECT_FALSE(h_.Server().Paused());
  EXPECT_EQ(other.Pending(), 0);
  EXPECT_EQ(refused.Pending(), 0);
  EXPECT_EQ(other.Take(), (std::vector<Record>{{mtAck, {mtJ1939Filter, 1}}}));
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtQuery08, {7}), kWait));
  h_.SyncAdapter();
  // The refusal itself is relayed to nobody.
  EXPECT_EQ(refused.Take(), (std::vector<Record>{{mtReply09, {7}}}));
}

// Bus frames numbered 0..count-1 in their first two payload bytes.
Bytes Numbered(int i) {
  return J1939(1, 0x90, 0xFF, 0xFE, {uint8_t(i), uint8_t(i >> 8), 0, 0, 0, 0, 0, 0});
}

void ServerTest::SendFromTheAdapter(TestClient& client, int count) {
  h_.Connect();
  client.Send(mtJ1939Filter, {0x09});
  h_.Pump();
  client.Take();
  for (int i = 0; i < count; ++i) ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, Numbered(i)));
  h_.SyncAdapter();
}

// More frames than a reply ring holds reach a client that reads late, all of them and in order;
// what waited aside moves on when the client's drain wakes the pump (here: a pump turn).
TEST_F(ServerTest, ClientThatReadsLateGetsEveryFrameInOrder) {
  TestClient late;
  constexpr int kFrames = 1500;  // about three reply rings
  ASSERT_NO_FATAL_FAILURE(SendFromTheAdapter(late, kFrames));

  std::vector<int> order;
  ASSERT_TRUE(Eventually([&] {
    for (const Record& record : late.Take()) {
      if (record.type == mtJ1939) order.push_back(record.data[5] | record.data[6] << 8);
    }
    h_.Pump();
    return order.size() >= kFrames;
  }));
  std::vector<int> expected(kFrames);
  for (int i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// The adapter's frames wake the client they reach: a reader asleep on its event is told, rather
// than finding them at its next look (up to a second later).
TEST_F(ServerTest, AdapterFramesWakeTheClientTheyReach) {
  TestClient reader;
  ASSERT_NO_FATAL_FAILURE(SendFromTheAdapter(reader, 0));
  const uint32_t ticket = reader.Queue().DataTicket();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, Numbered(i)));
  // Without a pulse the wait would last its whole bound and answer false.
  ASSERT_TRUE(reader.Queue().WaitForData(ticket, static_cast<uint32_t>(kWait.count())));
  std::vector<Record> frames;
  ASSERT_TRUE(Eventually([&] {
    for (const Record& record : reader.Take()) frames.push_back(record);
    return frames.size() >= 10;
  }));
  EXPECT_EQ(frames.back(), (Record{mtJ1939, Numbered(9)}));
}

// What waited aside for a client that disconnected never reaches the next holder of its slot.
TEST_F(ServerTest, HeldFramesOfAClientThatLeftAreDropped) {
  auto gone = std::make_unique<TestClient>();
  const int slot = gone->Slot();
  ASSERT_NO_FATAL_FAILURE(SendFromTheAdapter(*gone, 1000));
  gone->Disconnect();

  TestClient next;
  ASSERT_EQ(next.Slot(), slot);
  next.Send(mtJ1939Filter, {0x09});
  h_.Pump();
  ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, Numbered(4242)));
  h_.SyncAdapter();
  h_.Pump();
  std::vector<Record> frames = next.Take();
  std::erase_if(frames, [](const Record& r) { return r.type != mtJ1939; });
  EXPECT_EQ(frames, (std::vector<Record>{{mtJ1939, Numbered(4242)}}));
}

TEST(ReplyBacklogTest, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
  TReplyBacklog backlog;
  TMessageRecord record{};
  record.Type = mtJ1939;
  record.Length = 2045;  // a size that does not divide the capacity: records wrap around its end
  int pushed = 0, popped = 0;
  for (int round = 0; round < 3; ++round) {
    while (true) {
      record.Data[0] = static_cast<uint8_t>(pushed);
      record.Data[2044] = static_cast<uint8_t>(pushed);
      if (!backlog.Push(record)) break;
      ++pushed;
    }
    EXPECT_LE(backlog.Bytes(), TReplyBacklog::kCapacity);
    // Half of it out, checked in order.
    TMessageRecord out{};
    for (int i = 0; i < pushed - popped; i += 2) {
      ASSERT_TRUE(backlog.Peek(out));
      EXPECT_EQ(out.Length, 2045);
      EXPECT_EQ(out.Data[0], static_cast<uint8_t>(popped));
      EXPECT_EQ(out.Data[2044], static_cast<uint8_t>(popped));
      backlog.Pop();
      ++popped;
    }
  }
  EXPECT_EQ(backlog.Dropped(), 3u);
  TMessageRecord out{};
  while (backlog.Peek(out)) {
    EXPECT_EQ(out.Data[0], static_cast<uint8_t>(popped++));
    backlog.Pop();
  }
  EXPECT_EQ(popped, pushed);
  EXPECT_TRUE(backlog.Empty());
}

TEST_F(ServerTest, RequestThatCannotBeQueuedWaitsAtTheHeadAndNothingIsLost) {
  h_.Connect();
  TestClient blocked, other;
  h_.Link().SetWriteStalled(true);  // the transmit ring fills up
  h_.Adapter().ClearHostMessages();
  constexpr int kFrames = 400;  // more than the transmit ring holds
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(blocked.Send(mtJ1939, J1939(1, 0x80, 0xFF, 0xFE, {uint8_t(i), uint8_t(i >> 8)})));
  }
  h_.Pump();
  ASSERT_GT(blocked.Pending(), 0);
  const int waiting = blocked.Pending();

  // Requests that need no room in the transmit ring go on meanwhile.
  other.Send(mtJ1708Mode, {1});
  other.Send(mtJ1939, J1939(1, 0x81, 0xFF, 0xFE));  // waits for room too
  h_.Pump();
  EXPECT_TRUE(h_.Server().J1708Mode());
  EXPECT_EQ(other.Pending(), 1);
  EXPECT_EQ(blocked.Pending(), waiting);

  h_.Link().SetWriteStalled(false);
  ASSERT_TRUE(Eventually([&] { return blocked.Pending() == 0 && other.Pending() == 0; }));
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1939,
              J1939(1, 0x80, 0xFF, 0xFE, {uint8_t(kFrames - 1), uint8_t((kFrames - 1) >> 8)})),
      kWait));
  std::vector<int> order;
  for (const SimMessage& m : h_.HostMessages()) {
    if (m.type == mtJ1939 && m.data[1] == 0x80) order.push_back(m.data[5] | m.data[6] << 8);
  }
  std::vector<int> expected(kFrames);
  for (int i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// Slots that keep the line full take turns for it, request by request: neither waits for the
// other to run dry, so a connection's frames (a transfer's packets among them) always get their
// share. The transmit queue holds little, so a frame queued now reaches the line soon.
TEST_F(ServerTest, SlotsKeepingTheLineFullTakeTurnsForIt) {
  h_.Connect();
  TestClient first, second;
  h_.Link().SetWriteStalled(true);
  constexpr int kFrames = 60;  // each: several times what the transmit queue takes
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(first.Send(mtJ1939, J1939(1, 0x81, 0xFF, 0xFE, {uint8_t(i)})));
  }
  h_.Pump();  // the line has its fill of the first's frames: nothing more goes until it moves
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(second.Send(mtJ1939, J1939(1, 0x82, 0xFF, 0xFE, {uint8_t(i)})));
  }
  ASSERT_GT(first.Pending(), 0);
  h_.Link().SetWriteStalled(false);
  ASSERT_TRUE(Eventually([&] { return first.Pending() == 0 && second.Pending() == 0; }));
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1939, J1939(1, 0x82, 0xFF, 0xFE, {uint8_t(kFrames - 1)})), kWait));
  std::string sources;  // '1' and '2' in the order the adapter got them
  for (const SimMessage& m : h_.HostMessages()) {
    if (m.type == mtJ1939) sources += m.data[1] == 0x81 ? '1' : '2';
  }
  // What the first queued before the second had sent anything goes first; from then on they
  // alternate until one has nothing left.
  const size_t start = sources.find('2');
  const size_t end = std::min(sources.rfind('1'), sources.rfind('2'));
  ASSERT_LT(start, end);
  const std::string shared = sources.substr(start, end - start);
  EXPECT_EQ(shared.find("11"), std::string::npos) << sources;
  EXPECT_EQ(shared.find("22"), std::string::npos) << sources;
}

// Frames held aside for a client whose ring was full move in once it has drained some, though it
// tells no one (a small batch) and no new traffic comes.
TEST_F(ServerTest, HeldFramesMoveInAfterASilentDrainWithoutNewTraffic) {
  TestClient late;
  constexpr int kFrames = 1500;  // about three reply rings
  ASSERT_NO_FATAL_FAILURE(SendFromTheAdapter(late, kFrames));

  std::vector<int> order;
  ASSERT_TRUE(Eventually(
      [&] {
        // A few records at a time, never pulsing the server.
        for (int i = 0; i < 8; ++i) {
          std::optional<Record> record = late.Next(0ms);
          if (!record) break;
          if (record->type == mtJ1939) order.push_back(record->data[5] | record->data[6] << 8);
        }
        return order.size() >= kFrames;
      },
      30s))
      << order.size();
  std::vector<int> expected(kFrames);
  for (int i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// While a client that reads nothing keeps frames held aside, the pump comes back for them less
// and less often instead of every few milliseconds for as long as the client sleeps; once the
// client reads again, they move in as before.
TEST_F(ServerTest, BacklogOfAStalledClientIsRetriedLessAndLessOften) {
  TestClient stalled;
  constexpr int kFrames = 1500;  // about three reply rings
  ASSERT_NO_FATAL_FAILURE(SendFromTheAdapter(stalled, kFrames));
  const uint64_t before = h_.Server().PumpTurns();
  std::this_thread::sleep_for(1500ms);
  const uint64_t turns = h_.Server().PumpTurns() - before;
  std::printf("%llu pump turns in 1.5 s with a backlog held\n",
              static_cast<unsigned long long>(turns));
  // Every 5 ms that is about 300; doubling up to a second, about ten.
  EXPECT_LT(turns, 40u);

  size_t received = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (std::optional<Record> record; (record = stalled.Next(0ms));) {
          received += record->type == mtJ1939;
        }
        return received >= kFrames;
      },
      30s))
      << received;
}

// A server that starts where another died finds that one's channel status in the header: it
// clears it, so until its own link reports, a client's frame (which the next link-up empties out
// of the transmit queue) is shown to no other client.
TEST_F(ServerTest, NewServerClearsTheStatusItFindsAndCopiesNothingBeforeItsLinkReports) {
  h_.Connect();
  h_.ChannelsUp();
  TestClient sender, reader;
  reader.Send(mtJ1939Filter, {0x0B});
  reader.Send(mtJ1708Filter, {0x02});
  h_.Pump();
  reader.Take();
  h_.StopServer();
  ASSERT_NE(LoadShared(h_.Header().StatusBytes[0]), 0);

  TTolaServer next(TLinkTable{}, CurrentProcessId(), h_.Ticks());
  for (const uint8_t& status : h_.Header().StatusBytes) EXPECT_EQ(LoadShared(status), 0);
  sender.Send(mtJ1939, J1939(1, 0x80, 0xFF, 0xFE));
  sender.Send(mtJ1939Network, J1939(1, 0x80, 0xFF, 0xEB, {1, 2, 3, 4, 5, 6, 7, 8}));
  sender.Send(mtJ1708, {0, 8, 3, 0x80, 0x55});
  next.Pump();
  EXPECT_EQ(sender.Pending(), 0);  // taken for the link to come
  EXPECT_TRUE(reader.Take().empty());
}

// The wake thread sleeps between turns however close together pulses come: it never keeps a
// processor busy looking for the next one.
TEST(WaitThreadTest, SleepsBetweenPulsesThatComeClosely) {
  UseFreshObjectPrefix();
  NamedEvent event("Global\\TOLA_Test_Wait");
  std::atomic<int> turns{0};
  TWaitThread thread(event, [&] { turns.fetch_add(1); });
  thread.Start();
  constexpr int kPulses = 1000;
  constexpr auto kApart = 300us;  // closer than a wake-up's worth of looking would cover
  timespec cpuBefore{}, cpuAfter{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPulses; ++i) {
    std::this_thread::sleep_until(start + i * kApart);
    event.Pulse();
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
  thread.Stop();
  EXPECT_GT(turns.load(), 0);
  // A turn costs a wake-up of microseconds; a thread that looked between them would use about
  // all of the time. The processor time is the whole process's (the pulses included), and a
  // loaded machine stretches the wall time, never the processor time.
  const double cpuNs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e9 +
                       static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
  const double wallNs = static_cast<double>(std::chrono::nanoseconds(wall).count());
  EXPECT_LT(cpuNs, 0.5 * wallNs);
}

TEST_F(ServerTest, SilentLinkIsDroppedAndTheFiltersArePushedToTheNextOne) {
  h_.Connect();
  TestClient client;
  client.Send(mtJ1939Filter, FilterCommand(0x01, 0x00FF0000, 0x00EF0000));
  h_.Pump();
  ASSERT_TRUE(client.Next());
  h_.Adapter().SetSilent(true);
  h_.Adapter().ClearHostMessages();
  h_.Ticks().Advance(TZelMgr::kSilenceDropMs);
  // The search finds the adapter again: version request, then every filter from the slots.
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(
      [](const SimMessage& m) { return m.type == mtGetVersion; }, kWait));
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1939Filter, FilterCommand(0x01, 0x00FF0000, 0x00EF0000)), kWait));
  // The status asked for at link-up went unanswered: connected only once a status has come.
  h_.Pump();
  EXPECT_EQ(LoadShared(h_.Header().LinkState), lsSearching);
  h_.Adapter().SetSilent(false);
  h_.Ticks().Advance(TZelMgr::kKeepAliveMs);
  EXPECT_TRUE(Eventually([&] {
    h_.Pump();
    return LoadShared(h_.Header().LinkState) == lsConnected;
  }));
}

// Another process that holds the shared mutex for a while, past the waits of whoever wants it
// meanwhile.
class MutexHolderProcess {
 public:
  /// Forks the holder, which keeps the mutex for `hold`, and returns once it has it.
  void Start(timespec hold) {
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a threaded process.
      if (!mutex_.Lock(5000)) _exit(1);
      const char byte = 1;
      (void)!write(locked[1], &byte, 1);
      nanosleep(&hold, nullptr);
      mutex_.Unlock();
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);
    close(locked[0]);
    close(locked[1]);
  }
  /// Waits for the holder to end, having let the mutex go.
  void Finish() {
    int status = -1;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  NamedMutex mutex_{"Global\\TOLA_Driver_Mutex"};
  pid_t pid_ = -1;
};

// Another process holds the shared mutex past every wait while the adapter's frames arrive: their
// deliveries fail whole (no reader is woken for a record that never landed), and traffic flows
// again once the mutex is free.
TEST_F(ServerTest, AdapterFramesWhileAnotherProcessHoldsTheMutexAreDroppedCleanly) {
  h_.Connect();
  TestClient reader;
  reader.Send(mtJ1939Filter, {0x0B});
  h_.Pump();
  reader.Take();
  MutexHolderProcess holder;
  ASSERT_NO_FATAL_FAILURE(holder.Start({2, 500000000}));
  const Bytes held = J1939(1, 0x21, 0xFF, 0xFE);
  ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, held));
  ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, held));
  ASSERT_NO_FATAL_FAILURE(holder.Finish());

  const Bytes after = J1939(1, 0x22, 0xFF, 0xFE);
  ASSERT_TRUE(h_.Adapter().Inject(mtJ1939, after));
  std::optional<Record> record;
  do {
    record = reader.Next();
    ASSERT_TRUE(record);
  } while (record->data != after);
}

// The pump is woken to serve a ring (the line made room) while another process holds the shared
// mutex past the turn's wait for it: the turn cannot look at the ring, and takes that for "not
// now", not for "empty". It looks again soon, without a further pulse, so the requests go out once
// the mutex is free (before, they waited for whatever request someone put next).
TEST_F(ServerTest, ARingLockedOutIsServedOnceTheMutexIsFreeWithoutAnotherPulse) {
  h_.Connect();
  TestClient sender;
  h_.Link().SetWriteStalled(true);
  constexpr int kFrames = 400;  // more than the transmit ring holds
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(sender.Send(mtJ1939, J1939(1, 0x80, 0xFF, 0xFE, {uint8_t(i), uint8_t(i >> 8)})));
  }
  h_.Pump();
  ASSERT_GT(sender.Pending(), 0);
  MutexHolderProcess holder;
  ASSERT_NO_FATAL_FAILURE(holder.Start({3, 0}));  // past two waits of a turn
  h_.Link().SetWriteStalled(false);
  ASSERT_NO_FATAL_FAILURE(holder.Finish());

  EXPECT_TRUE(h_.Adapter().WaitForHostMessage(
      HostHas(mtJ1939,
              J1939(1, 0x80, 0xFF, 0xFE, {uint8_t(kFrames - 1), uint8_t((kFrames - 1) >> 8)})),
      kWait));
}

// A slot given up by its holder (it could not have the mutex to free it) is served no more: what
// it left unread is dropped with it, never sent after its disconnect said it was not.
TEST_F(ServerTest, RequestsOfASlotGivenUpAreNotServed) {
  h_.Connect();
  TestClient leaving, other;
  h_.Link().SetWriteStalled(true);
  constexpr int kFrames = 400;  // more than the transmit ring holds
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(leaving.Send(mtJ1939, J1939(1, 0x80, 0xFF, 0xFE, {uint8_t(i), uint8_t(i >> 8)})));
  }
  h_.Pump();
  const int waiting = leaving.Pending();
  ASSERT_GT(waiting, 0);
  // As the holder leaves it when it gives the slot up.
  std::atomic_ref<uint32_t>(leaving.Queue().Owners().SlotOwner[leaving.Slot()]).store(0);
  SetSlotHolder(leaving.Shared(), 0);
  h_.Link().SetWriteStalled(false);
  h_.SyncHost(other);
  EXPECT_EQ(leaving.Pending(), waiting);
}

TEST_F(ServerTest, AccessorsForTheMainWindow) {
  h_.Connect();
  TestClient first, second;
  second.Send(mtJ1939Filter, {0x08});  // no channel: no reply
  first.Send(mtJ1939Filter, {0x09});
  h_.Pump();
  EXPECT_EQ(h_.Server().GetQueueCount(0, false), 0);
  EXPECT_EQ(h_.Server().GetQueueCount(16, true), 0);
  EXPECT_EQ(h_.Server().GetQueueCount(0, true), 1);
  EXPECT_EQ(h_.Server().GetQueueCount(1, true), 0);
  EXPECT_TRUE(h_.Server().IsSlotUsed(1));
  EXPECT_FALSE(h_.Server().IsSlotUsed(2));
  EXPECT_FALSE(h_.Server().IsSlotUsed(-1));
  EXPECT_EQ(LoadShared(h_.Header().SlotMask), 0b11);
  EXPECT_EQ(h_.Server().GetPortName(), "Sim Device");
}

// The status timer switches the adapter's channels off while nobody uses it, and the server looks
// again when it does so: a connection that took its slot since the timer looked keeps the channels
// its filters switched on.
TEST_F(ServerTest, ChannelsGoOffOnlyWhileNoSlotIsInUse) {
  h_.Connect();
  auto user = std::make_unique<TestClient>();
  user->Send(mtJ1939Filter, {0x09});  // pass all on channel 1
  h_.SyncHost(*user);
  h_.Adapter().ClearHostMessages();
  h_.Server().ChannelsOff();
  h_.SyncHost(*user);
  EXPECT_EQ(h_.HostMessages(), std::vector<SimMessage>{});

  user->Disconnect();
  h_.Pump();  // sees the slot go: the J1708 filters are pushed
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtJ1708Filter, {3}), kWait));
  h_.Adapter().ClearHostMessages();
  h_.Server().ChannelsOff();
  ASSERT_TRUE(h_.Adapter().WaitForHostMessage(HostHas(mtChannelEnable, {3, 0}), kWait));
  EXPECT_EQ(h_.HostMessages(),
            (std::vector<SimMessage>{
                {mtChannelEnable, {1, 0}}, {mtChannelEnable, {2, 0}}, {mtChannelEnable, {3, 0}}}));
}

}  // namespace
}  // namespace tola::test
