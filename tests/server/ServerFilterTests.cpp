// Receive filters: commands and their replies, the summaries pushed to the adapter (and what the
// adapter then forwards), and delivery of adapter traffic by each slot's filters.

#include <gtest/gtest.h>

#include "tests/helpers/ServerHarness.h"

namespace tola::test {
namespace {

using sim::SimMessage;
using Command = std::pair<uint8_t, Bytes>;

// Builds a J1708 record: bytes 0x00 and 0x08, then N as the message size plus one for the MID,
// then the MID, the message, and a checksum that makes MID, message and checksum add up to zero
// modulo 256. For MID 0x80 and message {0x55}, N is 2, the sum is 0xD5 and the checksum is 0x2B.
Bytes J1708Frame(uint8_t mid, Bytes message) {
  Bytes data;
  for (uint8_t byte :
       {uint8_t{0x00}, uint8_t{0x08}, static_cast<uint8_t>(message.size() + 1), mid}) {
    data.push_back(byte);
  }
  // The checksum covers the MID as well as the message, so the running sum starts from it; each
  // addition wraps at 256.
  uint8_t sum = mid;
  for (uint8_t byte : message) {
    sum = static_cast<uint8_t>(sum + byte);
    data.push_back(byte);
  }
  // Negating the 8-bit sum gives the byte that brings the total back to zero, for example -0xD5
  // wraps to 0x2B.
  data.push_back(static_cast<uint8_t>(-sum));
  return data;
}

// Each case gets a new client on one connected server. All of its commands are sent before a
// single pump serves them. The case then checks the number of replies, the last reply and the
// slot's own filter table.
TEST(ServerFilterTest, CommandsAnswerAndChangeTheSlotsTable) {
  ServerHarness h;
  h.Connect();
  // Builds `times` commands from their index, so a case can fill a table past its size in one
  // expression.
  auto repeat = [](int times, const std::function<Command(int)>& make) {
    std::vector<Command> commands;
    for (int i = 0; i < times; ++i) commands.push_back(make(i));
    return commands;
  };
  // Takes the first list by value, so appending to it and returning it builds the joined list
  // without touching `b`.
  auto concat = [](std::vector<Command> a, const std::vector<Command>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Sets every mask bit, so `value` is stored whole. In the cases, flag 0x01 adds a pass entry,
  // and 0x05 adds to a block list or removes from a pass list.
  auto j1939Entry = [](uint8_t flags, uint32_t value) {
    return Command{mtJ1939Filter, FilterCommand(flags, 0xFFFFFFFF, value)};
  };
  // 0x0B asks for pass-all on both channels (0x09 is channel 1 alone, 0x0A channel 2 alone), so
  // one command changes two tables.
  const Bytes passAllBoth = {0x0B};

  // `replies` is the exact number of answers to the whole command list. `lastReply` is compared
  // only with the final answer, which carries the success or failure under test. `check` then
  // reads the slot's table.
  const struct {
    const char* name;
    std::vector<Command> commands;
    size_t replies;
    Record lastReply;
    std::function<void(TClientSlot&)> check;
  } cases[] = {
      {"65th J1939 pass entry",
       repeat(65, [&](int i) { return j1939Entry(0x01, i); }),
       65,
       {mtAck, {mtJ1939Filter, 0, 2, 1, 0, 0}},
       [](TClientSlot& s) { EXPECT_EQ(s.J1939Filter[0].Count, 64); }},
      {"65th J1939 block entry",
       concat({{mtJ1939Filter, {0x09}}}, repeat(65, [&](int i) { return j1939Entry(0x05, i); })),
       66,
       {mtAck, {mtJ1939Filter, 0, 2, 3, 0, 0}},
       [](TClientSlot& s) {
         // The list that 0x09 switched to mode 1 is still capped at 64 entries: the 65th block
         // entry fails, yet the mode stays.
         EXPECT_EQ(s.J1939Filter[0].Mode, 1);
         EXPECT_EQ(s.J1939Filter[0].Count, 64);
       }},
      {"J1939 removal of an entry not listed",
       {j1939Entry(0x01, 7), j1939Entry(0x05, 8)},
       2,
       {mtAck, {mtJ1939Filter, 0, 2, 4, 0, 0}},
       [](TClientSlot& s) { EXPECT_EQ(s.J1939Filter[0].Count, 1); }},
      {"removal of a twice-listed entry removes the first",
       {j1939Entry(0x01, 7), j1939Entry(0x01, 8), j1939Entry(0x01, 7), j1939Entry(0x05, 7)},
       4,
       {mtAck, {mtJ1939Filter, 1}},
       [](TClientSlot& s) {
         // Only the first of the two 7s is removed, so the survivors keep their order: 8 first,
         // then the later 7.
         ASSERT_EQ(s.J1939Filter[0].Count, 2);
         EXPECT_EQ(s.J1939Filter[0].Entries[0].Value, 8u);
         EXPECT_EQ(s.J1939Filter[0].Entries[1].Value, 7u);
       }},
      {"stored value has no bits outside its mask",
       {{mtJ1939Filter, FilterCommand(0x01, 0x00FF0000, 0x12EF3456)},
        {mtJ1939Filter, FilterCommand(0x05, 0x00FF0000, 0x12EF3456)},
        {mtJ1939Filter, FilterCommand(0x05, 0x00FF0000, 0x00EF0000)}},
       3,
       {mtAck, {mtJ1939Filter, 1}},
       [](TClientSlot& s) { EXPECT_EQ(s.J1939Filter[0].Count, 0); }},
      {"J1939 pass entry on a block list starts a new pass list",
       {{mtJ1939Filter, {0x09}},
        j1939Entry(0x05, 1),
        j1939Entry(0x05, 2),
        {mtJ1939Filter, PassFormat(0x01, 0xEA)}},
       4,
       {mtAck, {mtJ1939Filter, 1}},
       [](TClientSlot& s) {
         // The pass entry discards the block list and its two entries. PassFormat(0x01, 0xEA)
         // lands as value 0x00EA0000, with the format byte in bits 16 to 23.
         EXPECT_EQ(s.J1939Filter[0].Mode, 0);
         ASSERT_EQ(s.J1939Filter[0].Count, 1);
         EXPECT_EQ(s.J1939Filter[0].Entries[0].Value, 0x00EA0000u);
       }},
      {"both channel bits: one reply per channel",
       {{mtJ1939Filter, passAllBoth}},
       2,
       {mtAck, {mtJ1939Filter, 1}},
       [](TClientSlot& s) {
         // A single 0x0B command sets mode 1 in both channel tables, and each change is answered
         // by its own reply, two in all.
         EXPECT_EQ(s.J1939Filter[0].Mode, 1);
         EXPECT_EQ(s.J1939Filter[1].Mode, 1);
       }},
      {"CAN pass entry on a block list keeps the entries",
       {{mtCanFilter, {0x09}},
        {mtCanFilter, FilterCommand(0x05, 0x7FF, 1)},
        {mtCanFilter, FilterCommand(0x05, 0x7FF, 2)},
        {mtCanFilter, FilterCommand(0x01, 0x7FF, 3)}},
       4,
       {mtAck, {mtCanFilter, 1}},
       [](TClientSlot& s) {
         // A CAN pass entry on a block list switches the table to mode 0 but keeps all three
         // entries, where the J1939 table starts over with one.
         EXPECT_EQ(s.CanFilter[0].Mode, 0);
         EXPECT_EQ(s.CanFilter[0].Count, 3);
       }},
      {"CAN 29-bit entry is stored with bit 31",
       {{mtCanFilter, {0x0D}}, {mtCanFilter, FilterCommand(0x11, 0x1FFFFFFF, 0x18FEF100)}},
       2,
       {mtAck, {mtCanFilter, 1}},
       [](TClientSlot& s) {
         // Flag 0x11 marks a 29-bit entry, which is stored with bit 31 set in mask and value:
         // 0x1FFFFFFF becomes 0x9FFFFFFF and 0x18FEF100 becomes 0x98FEF100.
         ASSERT_EQ(s.CanFilter[0].Count, 1);
         EXPECT_EQ(s.CanFilter[0].Entries[0].Mask, 0x9FFFFFFFu);
         EXPECT_EQ(s.CanFilter[0].Entries[0].Value, 0x98FEF100u);
       }},
      {"CAN failure carries error 0",
       {{mtCanFilter, {0x0D}}, {mtCanFilter, FilterCommand(0x05, 0x7FF, 1)}},
       2,
       {mtAck, {mtCanFilter, 0, 2, 0, 0, 0}},
       [](TClientSlot&) {}},
      {"257th MID",
       repeat(257,
              [](int i) {
                // Index 256 casts back to MID 0, so the 257th command repeats the first MID. The
                // table stops at 256 MIDs and that command gets the failure reply.
                return Command{mtJ1708Filter, {0, static_cast<uint8_t>(i)}};
              }),
       257,
       {mtAck, {mtJ1708Filter, 0, 2, 0, 0, 0}},
       [](TClientSlot& s) { EXPECT_EQ(s.J1708Filter.Count, 256); }},
      {"J1708 removal",
       {{mtJ1708Filter, {0, 5}}, {mtJ1708Filter, {0, 6}}, {mtJ1708Filter, {1, 5}}},
       3,
       {mtAck, {mtJ1708Filter, 1}},
       [](TClientSlot& s) {
         // {1, 5} removes MID 5 from the pass list, leaving only 6.
         ASSERT_EQ(s.J1708Filter.Count, 1);
         EXPECT_EQ(s.J1708Filter.Mids[0], 6);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so no case starts from another case's entries.
    TestClient client;
    // Every command is in before the pump, so one turn serves them all in order.
    for (const auto& [type, data] : c.commands) ASSERT_TRUE(client.Send(type, data));
    h.Pump();
    const std::vector<Record> replies = client.Take();
    // ASSERT ends the case before back() could be taken from an empty vector.
    ASSERT_EQ(replies.size(), c.replies);
    EXPECT_EQ(replies.back(), c.lastReply);
    c.check(client.Shared());
  }
}

// Each case runs on a fresh server. Every command is sent except the last client's last one, and
// the adapter's log is cleared. Then that last command goes out, and the adapter's messages must
// equal `pushed` exactly. Finally each probe asks the simulated adapter whether its filter now
// forwards a frame.
TEST(ServerFilterTest, PushSummariesTellTheAdapterWhatToForward) {
  // `count` pass entries with flag `flags`, for PDU formats base, base + 1, and so on.
  auto entries = [](uint8_t flags, int count, int base) {
    std::vector<Command> commands;
    for (int i = 0; i < count; ++i)
      commands.push_back({mtJ1939Filter, PassFormat(flags, uint8_t(base + i))});
    return commands;
  };
  // The message the adapter should get for one summary entry, in the same layout as a client's
  // entry command.
  auto entryMessage = [](uint8_t type, uint8_t flags, uint32_t mask, uint32_t value) {
    return SimMessage{type, FilterCommand(flags, mask, value)};
  };
  const SimMessage channel1On{mtChannelEnable, {1, 1}};

  struct Probe {
    uint8_t type;
    Bytes frame;
    bool forwarded;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Command>> clients;  // the last command of the last client is pushed
    std::vector<SimMessage> pushed;
    std::vector<Probe> probes;
  };
  // The push for three clients with five entries each: channel 1 on, pass-none to reset the list,
  // then the fifteen formats in client order. For i = 7 the format is 0x10 * 1 + 2 = 0x12, sent as
  // value 0x00120000 under mask 0x00FF0000.
  std::vector<SimMessage> fifteen = {channel1On, {mtJ1939Filter, {0x0D}}};
  for (int i = 0; i < 15; ++i) {
    fifteen.push_back(
        entryMessage(mtJ1939Filter, 1, 0x00FF0000, uint32_t(0x10 * (i / 5) + i % 5) << 16));
  }
  // The cases pin down the summary rules. Fifteen entries fit, and a sixteenth turns the summary
  // into pass-all (0x09). A block entry reaches the adapter only when every block list holds it. A
  // pass-all client beside a pass list makes the push pass-all as well.
  const Case cases[] = {
      {"three clients with five entries each",
       {entries(1, 5, 0x00), entries(1, 5, 0x10), entries(1, 5, 0x20)},
       fifteen,
       {{mtJ1939, J1939(1, 0x80, 0x00, 0x13), true}, {mtJ1939, J1939(1, 0x80, 0x00, 0x15), false}}},
      {"a sixteenth entry passes everything",
       {entries(1, 5, 0x00), entries(1, 5, 0x10), entries(1, 5, 0x20), entries(1, 1, 0x30)},
       {channel1On, {mtJ1939Filter, {0x09}}},
       {{mtJ1939, J1939(1, 0x80, 0x00, 0x55), true}}},
      {"block lists alone",
       {{{mtJ1939Filter, {0x09}}, {mtJ1939Filter, PassFormat(0x05, 0xFE)}}},
       {channel1On,
        {mtJ1939Filter, {0x09}},
        entryMessage(mtJ1939Filter, 0x05, 0x00FF0000, 0x00FE0000)},
       {{mtJ1939, J1939(1, 0x80, 0x00, 0xFE), false}, {mtJ1939, J1939(1, 0x80, 0x00, 0xFD), true}}},
      // The adapter filters for everybody: it blocks only what every block list lists, each
      // entry once; the server gives each client the rest of its own filter.
      {"three block lists share one entry",
       {{{mtJ1939Filter, {0x09}},
         {mtJ1939Filter, PassFormat(0x05, 0xFE)},
         {mtJ1939Filter, PassFormat(0x05, 0xFD)}},
        {{mtJ1939Filter, {0x09}},
         {mtJ1939Filter, PassFormat(0x05, 0xFD)},
         {mtJ1939Filter, PassFormat(0x05, 0xFD)}},
        {{mtJ1939Filter, {0x09}}, {mtJ1939Filter, PassFormat(0x05, 0xFD)}}},
       {channel1On,
        {mtJ1939Filter, {0x09}},
        entryMessage(mtJ1939Filter, 0x05, 0x00FF0000, 0x00FD0000)},
       {{mtJ1939, J1939(1, 0x80, 0x00, 0xFE), true}, {mtJ1939, J1939(1, 0x80, 0x00, 0xFD), false}}},
      {"one client's block entry beside a client that blocks nothing",
       {{{mtJ1939Filter, {0x09}}, {mtJ1939Filter, PassFormat(0x05, 0xF1)}},
        {{mtJ1939Filter, {0x09}}}},
       {channel1On, {mtJ1939Filter, {0x09}}},
       {{mtJ1939, J1939(1, 0x80, 0x00, 0xF1), true}}},
      // Bit 31 limits the entry to PDU1 identifiers, which an adapter need not know: it would
      // block PGN 0xFF21 too.
      {"a PDU1-only block entry stays with the server",
       {{{mtJ1939Filter, {0x09}}, {mtJ1939Filter, FilterCommand(0x05, 0x8000FF00, 0x2100)}}},
       {channel1On, {mtJ1939Filter, {0x09}}},
       {{mtJ1939, J1939(1, 0x80, 0x21, 0xFF), true}}},
      {"CAN block lists share the 29-bit entry",
       {{{mtCanFilter, {0x09}},
         {mtCanFilter, FilterCommand(0x15, 0x1FFFFFFF, 0x18FEF1AA)},
         {mtCanFilter, FilterCommand(0x05, 0x7FF, 0x123)}},
        {{mtCanFilter, {0x09}}, {mtCanFilter, FilterCommand(0x15, 0x1FFFFFFF, 0x18FEF1AA)}}},
       {channel1On, {mtCanFilter, {0x09}}, entryMessage(mtCanFilter, 0x15, 0x1FFFFFFF, 0x18FEF1AA)},
       {{mtCan, {0x11, 0xAA, 0xF1, 0xFE, 0x18, 1}, false},
        {mtCan, {0x01, 0x23, 0x01, 0x00, 0x00, 1}, true}}},
      {"J1708 block lists share one MID",
       {{{mtJ1708Filter, {2}}, {mtJ1708Filter, {1, 0x81}}, {mtJ1708Filter, {1, 0x82}}},
        {{mtJ1708Filter, {2}}, {mtJ1708Filter, {1, 0x82}}}},
       {{mtChannelEnable, {3, 1}}, {mtJ1708Filter, {2}}, {mtJ1708Filter, {1, 0x82}}},
       {{mtJ1708, J1708Frame(0x81, {1}), true}, {mtJ1708, J1708Frame(0x82, {1}), false}}},
      {"a pass-all client beside a pass-list client",
       {{{mtJ1939Filter, {0x09}}}, {{mtJ1939Filter, PassFormat(0x01, 0xEF)}}},
       {channel1On, {mtJ1939Filter, {0x09}}},
       {}},
      {"pass none everywhere",
       {{{mtJ1939Filter, {0x0D}}}},
       {channel1On, {mtJ1939Filter, {0x0D}}},
       {{mtJ1939, J1939(1, 0x80, 0x00, 0xFE), false},
        {mtJ1939, J1939(2, 0x80, 0x00, 0xFE), false}}},
      {"CAN 29-bit entry",
       {{{mtCanFilter, FilterCommand(0x11, 0x1FFFFFFF, 0x18FEF100)}}},
       {channel1On, {mtCanFilter, {0x0D}}, entryMessage(mtCanFilter, 0x11, 0x1FFFFFFF, 0x18FEF100)},
       {{mtCan, {0x11, 0x00, 0xF1, 0xFE, 0x18, 1}, true},
        {mtCan, {0x01, 0x00, 0xF1, 0xFE, 0x18, 1}, false}}},
      {"J1708 pass MIDs",
       {{{mtJ1708Filter, {0, 128}}, {mtJ1708Filter, {0, 130}}}},
       {{mtChannelEnable, {3, 1}},
        {mtJ1708Filter, {2}},
        {mtJ1708Filter, {0, 128}},
        {mtJ1708Filter, {0, 130}}},
       {{mtJ1708, J1708Frame(130, {1}), true}, {mtJ1708, J1708Frame(129, {1}), false}}},
      {"J1708 block MIDs",
       {{{mtJ1708Filter, {2}}, {mtJ1708Filter, {1, 128}}}},
       {{mtChannelEnable, {3, 1}}, {mtJ1708Filter, {2}}, {mtJ1708Filter, {1, 128}}},
       {{mtJ1708, J1708Frame(128, {1}), false}, {mtJ1708, J1708Frame(129, {1}), true}}},
  };
  // A fresh server per case, so no push or table from one case leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness h;
    h.Connect();
    std::vector<std::unique_ptr<TestClient>> clients;
    // All clients connect before any command, so the pushes their connections cause are among what
    // the clear below discards.
    for (size_t i = 0; i < c.clients.size(); ++i) clients.push_back(std::make_unique<TestClient>());
    for (size_t i = 0; i < c.clients.size(); ++i) {
      const auto& commands = c.clients[i];
      // For the last client, one command is held back; it is the change whose push is compared.
      const size_t last = i + 1 == c.clients.size() ? commands.size() - 1 : commands.size();
      for (size_t k = 0; k < last; ++k) clients[i]->Send(commands[k].first, commands[k].second);
    }
    // Lets the server finish every push due so far before the log is cleared, so `pushed` holds
    // only what the held-back command causes.
    h.SyncHost(*clients.back());
    h.Adapter().ClearHostMessages();
    clients.back()->Send(c.clients.back().back().first, c.clients.back().back().second);
    h.SyncHost(*clients.back());
    EXPECT_EQ(h.HostMessages(), c.pushed);
    for (const Probe& probe : c.probes) {
      EXPECT_EQ(h.Adapter().Forwards(probe.type, probe.frame), probe.forwarded)
          << testing::PrintToString(probe.frame);
    }
  }
}

// With no client connected, link-up sends the version request and then a pass-none state. It
// resets J1939 and CAN with 0x0D for channel 1 and 0x0E for channel 2, switches channel 3 off and
// sends J1708 filter 3.
TEST(ServerFilterTest, LinkUpWithNoClientPushesPassNone) {
  ServerHarness h;
  h.Connect();
  EXPECT_EQ(h.HostMessages(), (std::vector<SimMessage>{{mtGetVersion, {}},
                                                       {mtJ1939Filter, {0x0D}},
                                                       {mtJ1939Filter, {0x0E}},
                                                       {mtCanFilter, {0x0D}},
                                                       {mtCanFilter, {0x0E}},
                                                       {mtChannelEnable, {3, 0}},
                                                       {mtJ1708Filter, {3}}}));
}

// Fixed clients with one kind of filter each; every adapter frame must reach exactly its set.
TEST(ServerFilterTest, AdapterTrafficReachesExactlyTheSlotsWhoseFiltersPassIt) {
  // Each client filters one kind of traffic, or is set so that it matches nothing of one kind, so
  // every frame below has a single exact set of receivers.
  ServerHarness h;
  h.Connect();
  TestClient clients[6];
  const std::vector<Command> filters[6] = {
      {{mtJ1939Filter, {0x09}}},                                      // J1939 channel 1: all
      {{mtJ1939Filter, {0x0A}}},                                      // J1939 channel 2: all
      {{mtJ1939Filter, PassFormat(0x01, 0xEF)}},                      // PDU format EF
      {{mtJ1939Filter, FilterCommand(0x01, 0x80FF0000, 0x00FE0000)},  // PDU1 only: matches none
       {mtCanFilter, {0x09}}},                                        // CAN channel 1: all
      {{mtCanFilter, FilterCommand(0x01, 0x7FF, 0x123)},              // CAN 11-bit 0x123
       {mtJ1708Filter, {0, 128}}},                                    // MID 128
      {{mtCanFilter, FilterCommand(0x11, 0x1FFFFFFF, 0x18FEF100)},    // CAN 29-bit
       {mtJ1708Filter, {2}},
       {mtJ1708Filter, {1, 128}}},  // all MIDs but 128
  };
  for (int i = 0; i < 6; ++i) {
    for (const auto& [type, data] : filters[i]) clients[i].Send(type, data);
  }
  h.Pump();
  // Drops the filter replies, so each later Take holds only delivered frames.
  for (TestClient& client : clients) client.Take();

  // Adding one to the checksum byte leaves the sum one off zero, so the frame must be dropped even
  // though MID 128 passes client 4.
  Bytes badChecksum = J1708Frame(128, {1, 2});
  ++badChecksum.back();
  // A CAN record's first byte holds the channel, plus 0x10 for a 29-bit identifier, followed by
  // the identifier least significant byte first: {0x11, 0x00, 0xF1, 0xFE, 0x18, 9} is 29-bit
  // 0x18FEF100 on channel 1. The too-short J1708 record has a correct checksum (128 + 0x80 = 256)
  // but only a MID, so it is dropped on length alone.
  const struct {
    const char* name;
    uint8_t type;
    Bytes data;
    std::vector<int> receivers;
  } cases[] = {
      {"J1939 channel 1, PDU format EF", mtJ1939, J1939(1, 0x20, 0x30, 0xEF), {0, 2}},
      {"J1939 channel 1, PDU format FE", mtJ1939, J1939(1, 0x20, 0x30, 0xFE), {0}},
      {"J1939 channel 2", mtJ1939, J1939(2, 0x20, 0x30, 0xEF), {1}},
      {"J1939 on channel bits 3", mtJ1939, J1939(3, 0x20, 0x30, 0xEF), {}},
      {"CAN 11-bit 0x123", mtCan, {0x01, 0x23, 0x01, 0, 0, 9}, {3, 4}},
      {"CAN 29-bit 0x123", mtCan, {0x11, 0x23, 0x01, 0, 0, 9}, {3}},
      {"CAN 29-bit 0x18FEF100", mtCan, {0x11, 0x00, 0xF1, 0xFE, 0x18, 9}, {3, 5}},
      {"CAN channel 2", mtCan, {0x02, 0x23, 0x01, 0, 0, 9}, {}},
      // Beyond its length an identifier would match entries of the other length.
      {"CAN 11-bit id with bit 31", mtCan, {0x01, 0x23, 0x01, 0, 0x80, 9}, {}},
      {"CAN 29-bit id past 29 bits", mtCan, {0x11, 0x00, 0xF1, 0xFE, 0x38, 9}, {}},
      {"J1708 MID 128", mtJ1708, J1708Frame(128, {1, 2}), {4}},
      {"J1708 MID 129", mtJ1708, J1708Frame(129, {1, 2}), {5}},
      {"J1708 bad checksum", mtJ1708, badChecksum, {}},
      {"J1708 too short", mtJ1708, {0x00, 0x08, 0x01, 128, 0x80}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame must be accepted by the simulated adapter. SyncAdapter then waits for the server
    // to handle it before any slot is read.
    ASSERT_TRUE(h.Adapter().Inject(c.type, c.data));
    h.SyncAdapter();
    for (int i = 0; i < 6; ++i) {
      const bool expected = std::count(c.receivers.begin(), c.receivers.end(), i) > 0;
      const std::vector<Record> got = clients[i].Take();
      // A receiver gets the adapter's record unchanged and exactly once; every other client gets
      // nothing.
      const std::vector<Record> want =
          expected ? std::vector<Record>{{c.type, c.data}} : std::vector<Record>{};
      EXPECT_EQ(got, want) << "client " << i;
    }
  }
}

// An application re-applies its filters, each command answered at once, while the link takes
// nothing. The burst gathers into one push behind the one already on its way, and once the link
// takes bytes again the adapter holds the summary of every connection's entries, the other
// connection's among them.
// A filter change answered before a frame was offered reaches the adapter before that frame, even
// while its push waits for the one before it: the bus's copies follow the filters the connections
// have set.
TEST(ServerFilterTest, AFrameOfferedAfterAFilterChangeGoesBehindItsPush) {
  ServerHarness h;
  h.Connect();
  TestClient observer, sender;
  // Drains and clears the pushes caused by the two connections, so `sent` holds only what follows.
  h.SyncHost(observer);
  h.Adapter().ClearHostMessages();

  h.Link().SetWriteStalled(true);
  observer.Send(mtJ1939Filter, PassFormat(0x01, 0xF0));
  h.Pump();  // this push waits in the transmit queue
  observer.Send(mtJ1939Filter, PassFormat(0x01, 0xF1));
  h.Pump();  // and this one for it
  // Both filter commands are answered while nothing reaches the adapter: the replies do not wait
  // for the link.
  ASSERT_EQ(observer.Take().size(), 2u);
  // Format 0xF1 is the one the second push adds, so the frame is one that the observer's new
  // filter passes.
  const Bytes frame = J1939(1, 0x80, 0xFF, 0xF1);
  sender.Send(mtJ1939, frame);
  h.Pump();
  h.Link().SetWriteStalled(false);
  // Unstalls the link, then waits until everything queued so far, the frame included, has reached
  // the adapter.
  h.SyncHost(sender);

  const std::vector<SimMessage> sent = h.HostMessages();
  // The second push's entry: mask 0x00FF0000, value 0x00F10000, least significant byte first.
  const SimMessage entry{mtJ1939Filter, {0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xF1, 0x00}};
  // The last time the entry was sent must still come before the frame, so the search runs from the
  // end.
  const auto last = std::find(sent.rbegin(), sent.rend(), entry);
  const auto sentFrame = std::find(sent.begin(), sent.end(), SimMessage{mtJ1939, frame});
  ASSERT_NE(last, sent.rend());
  ASSERT_NE(sentFrame, sent.end());
  // A reverse iterator's distance from rend() is the element's index plus one. An entry at index 5
  // gives rend() - last = 6, so the left side is 5, compared with the frame's index.
  EXPECT_LT(sent.rend() - last - 1, sentFrame - sent.begin()) << testing::PrintToString(sent);
}

TEST(ServerFilterTest, BurstWhileTheLinkIsStalledEndsInOnePushOfTheFinalSummary) {
  ServerHarness h;
  h.Connect();
  TestClient other, burst;
  // The other connection's entry must survive in the final summary the burst leads to.
  other.Send(mtJ1939Filter, PassFormat(0x01, 0xFF));
  h.SyncHost(other);
  other.Take();
  h.Adapter().ClearHostMessages();

  h.Link().SetWriteStalled(true);
  // Ten rounds of a reset to pass-none followed by 13 entries, formats 0xE0 to 0xEC: 10 * 14 = 140
  // commands, each answered with success while the link is stalled.
  for (int round = 0; round < 10; ++round) {
    burst.Send(mtJ1939Filter, {0x0D});
    for (uint8_t i = 0; i < 13; ++i) burst.Send(mtJ1939Filter, PassFormat(0x01, 0xE0 + i));
  }
  h.Pump();
  const std::vector<Record> replies = burst.Take();
  EXPECT_EQ(replies.size(), 140u);
  EXPECT_TRUE(std::all_of(replies.begin(), replies.end(), [](const Record& r) {
    return r == Record{mtAck, {mtJ1939Filter, 1}};
  }));
  h.Link().SetWriteStalled(false);
  h.SyncHost(other);

  const std::vector<SimMessage> pushed = h.HostMessages();
  // Every reset between the first and the last is folded away.
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), SimMessage{mtJ1939Filter, {0x0D}}), 2)
      << "the push on its way when the link stalled, and the final one";
  // The final summary holds the burst's 13 formats plus other's 0xFF, 14 entries. That is within
  // the 15 the summary takes in the cases above, so it stays a list and 0xED is blocked.
  for (uint8_t format = 0xE0; format <= 0xEC; ++format) {
    EXPECT_TRUE(h.Adapter().Forwards(mtJ1939, J1939(1, 0x80, 0x00, format))) << int(format);
  }
  EXPECT_TRUE(h.Adapter().Forwards(mtJ1939, J1939(1, 0x80, 0x00, 0xFF)));
  EXPECT_FALSE(h.Adapter().Forwards(mtJ1939, J1939(1, 0x80, 0x00, 0xED)));
}

// A freed slot starts clean whatever its last holder could still send (here: not even its
// pass-nothing command): its CAN table passes nothing, and the adapter is told, even when another
// connection takes the slot before the server looks again.
TEST(ServerFilterTest, AFreedSlotStartsCleanAndTheAdapterIsTold) {
  ServerHarness h;
  h.Connect();
  const Bytes frame = {0x01, 0x23, 0x01, 0, 0, 9};
  auto holder = std::make_unique<TestClient>();
  TestClient other;
  // Pass-all on CAN channel 1, so the adapter forwards the 11-bit 0x123 frame used below.
  holder->Send(mtCanFilter, {0x09});
  h.Pump();
  // Waits until no filter push is due, so the adapter's filter reflects the holder's pass-all
  // before it is checked.
  ASSERT_TRUE(Eventually([&] { return !h.Server().FiltersDue(); }));
  h.SyncHost(other);
  ASSERT_TRUE(h.Adapter().Forwards(mtCan, frame));
  // Destroying the client frees slot 0 without any pass-nothing command from it.
  holder.reset();

  TestClient next;  // takes the same slot
  ASSERT_EQ(next.Slot(), 0);
  // The new holder's CAN table is mode 0 with no entries, passing nothing, in place of the old
  // pass-all.
  EXPECT_EQ(next.Shared().CanFilter[0].Mode, 0);
  EXPECT_EQ(next.Shared().CanFilter[0].Count, 0);
  h.SyncHost(other);
  // The adapter was told as well: its filter no longer lets the frame through.
  EXPECT_FALSE(h.Adapter().Forwards(mtCan, frame));
  h.Adapter().Inject(mtCan, frame);
  h.SyncAdapter();
  // The server delivers the injected frame to nobody, so the freed slot's old filter is gone there
  // too.
  EXPECT_TRUE(next.Take().empty());
}

}  // namespace
}  // namespace tola::test
