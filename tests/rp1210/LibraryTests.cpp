// The RP1210A functions over a recording client library: connect and the client table, sending,
// reading, the client threads, commands, hardware status and window posts.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rp1210/Rp1210Library.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/rp1210/FakeTola.h"

#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

using test::WaitUntil;

using test::Bytes;
using namespace std::chrono_literals;

const Bytes kJ1939Received = {2, 0xF1, 0xFE, 0x00, 6, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOLA_INI_DIR", dir.Path().c_str(), 1);
    dir.Write("TL121032.INI",
              "[VendorInformation]\r\nMessageString=TestMessage\r\nErrorString=TestError\r\n"
              "Protocols=1,2\r\n[ProtocolInformation2]\r\nProtocolString=CAN\r\n"
              "ProtocolParams=500\r\n");
    MakeLibrary();
  }
  void TearDown() override {
    library.reset();
    unsetenv("TOLA_INI_DIR");
  }
  void MakeLibrary() {
    library.reset();
    library = std::make_unique<Rp1210Library>(
        [this]() -> std::shared_ptr<TolaBinding> {
          if (loaderFails) return nullptr;
          return std::shared_ptr<TolaBinding>(tola, tola.get());
        },
        pacer, "TL121032.INI");
  }
  int16_t Connect(const char* protocol, RP1210_HWND window = nullptr, int16_t packetize = 0,
                  int32_t rxSize = 0) {
    return library->ClientConnect(window, 1, protocol, 0, rxSize, packetize);
  }
  int16_t Send(int16_t id, const Bytes& message) {
    return library->SendMessage(id, message.data(), static_cast<int32_t>(message.size()));
  }
  int16_t Command(int16_t command, int16_t id, const Bytes& data) {
    return library->SendCommand(command, id, data.data(), static_cast<int32_t>(data.size()));
  }
  // Reads until a record arrives (or 5 s pass).
  Bytes ReadOne(int16_t id) {
    uint8_t buffer[4096];
    int16_t n = 0;
    WaitUntil([&] { return (n = library->ReadMessage(id, buffer, sizeof buffer, 0)) != 0; });
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{static_cast<uint8_t>(-n)};
  }
  // A J1939 message (PGN 0xEF00, from 0x80) to `destination`, its data bytes all `marker`.
  static Bytes ToNode(uint8_t destination, uint8_t marker, int dataBytes) {
    Bytes m = {0x00, 0xEF, 0x00, 6, 0x80, destination};
    m.resize(6 + static_cast<size_t>(dataBytes), marker);
    return m;
  }
  // The first data byte of each J1939 message the client library took, in order.
  std::vector<int> AcceptedMarkers() {
    std::vector<int> seen;
    for (const Bytes& m : tola->Accepted()) {
      if (m[0] == 2) seen.push_back(m[7]);
    }
    return seen;
  }
  // The puts after `from` that are not raw server requests.
  std::vector<Bytes> SentAfter(size_t from) {
    const auto all = tola->Puts();
    std::vector<Bytes> sent;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i][0] != 0x20) sent.push_back(all[i]);
    }
    return sent;
  }

  test::TempDirectory dir;
  std::shared_ptr<test::FakeTola> tola = std::make_shared<test::FakeTola>();
  test::FakePacer pacer;
  bool loaderFails = false;
  std::unique_ptr<Rp1210Library> library;
};

TEST_F(LibraryTest, ProtocolNamesSelectKindAndChannel) {
  const struct {
    const char* name;
    int16_t result;  // 0: connects
    uint8_t kindByte;
  } cases[] = {
      {"J1939", 0, 2},   {"j1939:channel=2", 0, 5},   {"CAN", 0, 1},      {"CAN:Channel=2", 0, 4},
      {"J1708", 0, 3},   {"J1939:Channel=3", 136, 0}, {"J1939 ", 136, 0}, {"", 136, 0},
      {nullptr, 136, 0},
  };
  for (const auto& c : cases) {
    const int16_t id = Connect(c.name);
    SCOPED_TRACE(c.name != nullptr ? c.name : "null");
    if (c.result != 0) {
      EXPECT_EQ(id, c.result);
      continue;
    }
    ASSERT_EQ(id, 0);
    // A message of each kind's minimum shape shows which kind byte the client uses.
    const Bytes message = c.kindByte == 3       ? Bytes{8, 0x80, 0x11}
                          : c.kindByte % 3 == 2 ? Bytes{0xF1, 0xFE, 0, 6, 0x80, 0xFF}
                                                : Bytes{1, 0, 0, 0, 1};
    const size_t before = tola->Puts().size();
    EXPECT_EQ(Send(id, message), 0);
    ASSERT_TRUE(tola->WaitForPuts(before + 1));
    EXPECT_EQ(SentAfter(before).at(0)[0], c.kindByte);
    EXPECT_EQ(library->ClientDisconnect(id), 0);
  }
  EXPECT_EQ(tola->OpenConnections(), 0);
}

TEST_F(LibraryTest, AFailedConnectLeavesNoEntryAndNoConnection) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* protocol;
    int16_t packetize;
    int16_t expected;
  } cases[] = {
      {"library not bound", [&] { loaderFails = true; }, "J1939", 0, 128},
      {"no slot", [&] { tola->connectFails = true; }, "J1939", 0, 131},
      {"link never up", [&] { tola->linkStatus = 0x10101; }, "CAN", 0, 142},
      {"J1708 mode on", [&] { tola->SetStatus(4, 0x83); }, "J1708", 0, 149},
      {"transport mode with another connection", [&] { tola->SetStatus(1, 2); }, "J1939", 1, 149},
  };
  for (const auto& c : cases) {
    tola = std::make_shared<test::FakeTola>();
    loaderFails = false;
    MakeLibrary();
    c.arrange();
    EXPECT_EQ(library->ClientConnect(nullptr, 1, c.protocol, 0, 0, c.packetize), c.expected)
        << c.what;
    EXPECT_EQ(tola->OpenConnections(), 0) << c.what;
    loaderFails = false;
    tola->connectFails = false;
    tola->linkStatus = 0x10102;
    tola->SetStatus(4, 0x03);
    tola->SetStatus(1, 1);
    EXPECT_EQ(Connect("J1939"), 0) << c.what << ": id 0 is free again";
  }
}

TEST_F(LibraryTest, TheTableHolds128ClientsAndGivesFreedIdsAgain) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Connect("J1708"), i);
  EXPECT_EQ(Connect("J1708"), 131);
  EXPECT_EQ(tola->OpenConnections(), 128);
  EXPECT_EQ(library->ClientDisconnect(57), 0);
  EXPECT_EQ(library->ClientDisconnect(57), 129);
  EXPECT_EQ(Connect("CAN"), 57);
  library.reset();  // unload disconnects every client
  EXPECT_EQ(tola->OpenConnections(), 0);
}

TEST_F(LibraryTest, TheFirstCanClientSetsTheBitRateFromTheIniFile) {
  const Bytes rate500{0x20, 0x0C, 0x01, 1};
  tola->QueuePutResults({TOLA_SEND_FAILED});
  EXPECT_EQ(Connect("CAN"), 142) << "a bit rate not taken fails the connect";
  EXPECT_EQ(tola->OpenConnections(), 0);
  ASSERT_EQ(Connect("CAN"), 0);
  EXPECT_EQ(tola->Puts(), (std::vector<Bytes>{rate500, rate500}));
  tola->SetStatus(1, 2);
  ASSERT_EQ(Connect("CAN"), 1);
  EXPECT_EQ(tola->Puts().size(), 2u) << "not while another connection is open";
}

TEST_F(LibraryTest, AJ1939ClientSetsTheTransportModeItAsksFor) {
  ASSERT_EQ(Connect("J1939", nullptr, 1), 0);
  EXPECT_EQ(tola->Puts(), (std::vector<Bytes>{{0x20, 0x36, 1}}));
  tola->SetStatus(1, 2);
  EXPECT_EQ(Connect("J1939", nullptr, 1), 1) << "already in that mode";
  EXPECT_EQ(Connect("J1939", nullptr, 0), 149);
}

TEST_F(LibraryTest, BadInputGetsItsErrorNumber) {
  const int16_t j1939 = Connect("J1939");
  const int16_t j1708 = Connect("J1708");
  ASSERT_EQ(j1939, 0);
  const Bytes j1939Message{0xF1, 0xFE, 0, 6, 0x80, 0xFF, 1};
  uint8_t buffer[64];
  const struct {
    const char* what;
    std::function<int16_t()> call;
    int16_t expected;
  } cases[] = {
      {"send, id -1", [&] { return Send(-1, j1939Message); }, 129},
      {"send, id 128", [&] { return Send(128, j1939Message); }, 129},
      {"send, free id", [&] { return Send(5, j1939Message); }, 129},
      {"send, null message", [&] { return library->SendMessage(j1939, nullptr, 7); }, 129},
      {"send, negative length",
       [&] { return library->SendMessage(j1939, j1939Message.data(), -1); }, 144},
      {"send, too short", [&] { return library->SendMessage(j1939, j1939Message.data(), 5); }, 144},
      {"send, J1708 507 bytes", [&] { return Send(j1708, Bytes(507, 8)); }, 141},
      {"send, J1939 1792 bytes", [&] { return Send(j1939, Bytes(1792, 0)); }, 141},
      {"read, id 200", [&] { return library->ReadMessage(200, buffer, 64, 0); }, -129},
      {"read, null buffer", [&] { return library->ReadMessage(j1939, nullptr, 64, 0); }, -129},
      {"command, id -3", [&] { return Command(3, -3, {}); }, 129},
      {"command 4, 13 bytes", [&] { return Command(4, j1939, Bytes(13, 1)); }, 144},
      {"command 4, null data", [&] { return library->SendCommand(4, j1939, nullptr, 7); }, 144},
      {"command 4, negative", [&] { return library->SendCommand(4, j1939, buffer, -7); }, 144},
      {"command 5 at a J1939 client", [&] { return Command(5, j1939, Bytes(9, 1)); }, 144},
      {"command 7 at a J1939 client", [&] { return Command(7, j1939, {0x80}); }, 144},
      {"command 15 at a J1939 client", [&] { return Command(15, j1939, {0}); }, 144},
      {"command 15 without data", [&] { return Command(15, j1708, {}); }, 144},
      {"command 16 without data", [&] { return library->SendCommand(16, j1939, nullptr, 1); }, 144},
      {"command 16 with 2", [&] { return Command(16, j1939, {2}); }, 144},
      {"command 18 without data", [&] { return Command(18, j1939, {}); }, 144},
      {"command 19 with 9 bytes", [&] { return Command(19, j1939, Bytes(9, 0x21)); }, 144},
      {"command 19 ending in 3",
       [&] {
         return Command(19, j1939, {0x21, 1, 2, 3, 4, 5, 6, 7, 8, 3});
       },
       144},
      {"command 19 at a J1708 client", [&] { return Command(19, j1708, Bytes(10, 0)); }, 144},
      {"command 300 at a connected client", [&] { return Command(300, j1939, {}); }, 143},
      {"command 42", [&] { return Command(42, j1939, {}); }, 143},
      {"command 42 at a free id", [&] { return Command(42, 99, {}); }, 129},
      {"status, length 8", [&] { return library->GetHardwareStatus(j1939, buffer, 8); }, 129},
      {"status, negative length", [&] { return library->GetHardwareStatus(j1939, buffer, -16); },
       129},
      {"status, null buffer", [&] { return library->GetHardwareStatus(j1939, nullptr, 16); }, 129},
      {"status, id 128", [&] { return library->GetHardwareStatus(128, buffer, 16); }, 129},
      {"error text, null buffer", [&] { return Rp1210Library::GetErrorMsg(130, nullptr); }, 144},
      {"error text of 163",
       [&] { return Rp1210Library::GetErrorMsg(163, reinterpret_cast<char*>(buffer)); }, 154},
      {"error text of 127",
       [&] { return Rp1210Library::GetErrorMsg(127, reinterpret_cast<char*>(buffer)); }, 154},
      {"disconnect, id -1", [&] { return library->ClientDisconnect(-1); }, 129},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_TRUE(tola->Filters().empty()) << "no bad command reached the client library";
  EXPECT_TRUE(SentAfter(0).empty()) << "no bad message was queued";
}

TEST_F(LibraryTest, LongDirectedJ1939MessagesNeedAClaimedAddress) {
  const int16_t id = Connect("J1939");
  const Bytes header{0x00, 0xEF, 0x00, 6, 0x80};
  auto message = [&](uint8_t destination, uint8_t priority, int length) {
    Bytes m = header;
    m[3] = priority;
    m.push_back(destination);
    m.resize(length, 0xAA);
    return m;
  };
  EXPECT_EQ(Send(id, message(0x21, 6, 14)), 0) << "8 data bytes: one frame";
  EXPECT_EQ(Send(id, message(0x21, 6, 15)), 157);
  EXPECT_EQ(Send(id, message(0xFF, 6, 15)), 0) << "to all";
  EXPECT_EQ(Send(id, message(0x21, 0x86, 15)), 0) << "sent as a broadcast transfer";
  const Bytes name{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes protect{0x80};
  protect.insert(protect.end(), name.begin(), name.end());
  protect.push_back(0);
  tola->claimResult = TOLA_CLAIM_FAILED;
  EXPECT_EQ(Command(19, id, protect), 146);
  EXPECT_EQ(Send(id, message(0x21, 6, 15)), 157);
  tola->claimResult = TOLA_SUCCESS;
  EXPECT_EQ(Command(19, id, protect), 0);
  EXPECT_EQ(tola->Claims().back(), (Bytes{2, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Send(id, message(0x21, 6, 15)), 0);
  EXPECT_EQ(library->ClientDisconnect(id), 0);
  EXPECT_EQ(tola->Releases(), 1) << "a disconnect gives the claim up";
}

// Another node takes the protected address: sends answer 153 until it is protected again, and
// nothing still queued goes out from it. A transfer the client library refuses for want of the
// claim tells the same, before the library's notification has come.
TEST_F(LibraryTest, ALostProtectedAddressIsToldUntilItIsProtectedAgain) {
  const int16_t id = Connect("J1939");
  const Bytes protect{0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  ASSERT_EQ(Command(19, id, protect), 0);
  tola->SetStatus(2, 0x0B);  // CAN 1 busy: what is sent waits in the queue
  ASSERT_EQ(Send(id, ToNode(0x21, 1, 8)), 0);
  Bytes fromNullAddress = ToNode(0xFF, 2, 8);
  fromNullAddress[4] = 0xFE;
  ASSERT_EQ(Send(id, fromNullAddress), 0);
  tola->LoseAddress(0x80);
  EXPECT_EQ(Send(id, ToNode(0x21, 3, 8)), 153);
  EXPECT_EQ(Send(id, ToNode(0x21, 3, 100)), 153);
  tola->SetStatus(2, 0x03);
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(AcceptedMarkers(), std::vector<int>{2}) << "nothing more from the lost address";

  ASSERT_EQ(Command(19, id, protect), 0);
  EXPECT_EQ(Send(id, ToNode(0x21, 4, 8)), 0);
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 2; }));

  tola->claimLost = true;  // no notification yet
  ASSERT_EQ(Send(id, ToNode(0x21, 5, 100)), 0);
  EXPECT_TRUE(WaitUntil([&] { return Send(id, ToNode(0x21, 6, 8)) == 153; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(AcceptedMarkers(), (std::vector<int>{2, 4}));
}

// Another node takes the protected address while messages from it still wait, and the client
// protects a new one. The transmit thread drops the old address's messages when it comes to them,
// while the new claim is being watched or after it stands: either way the new address stays
// protected, its sends answer 0 and go out, and nothing from the lost address does (a send from it
// answers 153 until it is protected again).
TEST_F(LibraryTest, MessagesDroppedFromALostAddressLeaveANewProtectionStanding) {
  for (const bool duringTheWatch : {true, false}) {
    SCOPED_TRACE(duringTheWatch ? "dropped during the new claim's watch" : "dropped after it");
    const int16_t id = Connect("J1939");
    ASSERT_EQ(Command(19, id, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0}), 0);
    const size_t before = tola->Accepted().size();
    auto from = [](uint8_t source, uint8_t marker) {
      return Bytes{0xF1, 0xFE, 0x00, 6, source, 0xFF, marker};
    };
    tola->SetStatus(2, 0x0B);  // CAN 1 busy: what is sent waits in the queue
    for (uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(Send(id, from(0x80, i)), 0);
    ASSERT_EQ(Send(id, from(0x90, 6)), 0);  // behind them, from an address never protected
    tola->LoseAddress(0x80);
    ASSERT_TRUE(WaitUntil([&] { return Send(id, from(0x80, 7)) == 153; }));

    tola->HoldClaims(duringTheWatch);
    int16_t protect = -1;
    std::thread protecting([&] { protect = Command(19, id, {0x81, 1, 2, 3, 4, 5, 6, 7, 9, 0}); });
    if (duringTheWatch) {
      ASSERT_TRUE(WaitUntil([&] { return tola->ClaimsWaiting() == 1; }));
    } else {
      protecting.join();
    }
    tola->SetStatus(2, 0x03);
    // The old address's messages ahead of it have been dropped by the time it is taken.
    ASSERT_TRUE(WaitUntil([&] { return tola->Accepted().size() == before + 1; }));
    tola->HoldClaims(false);
    if (protecting.joinable()) protecting.join();
    EXPECT_EQ(protect, 0);
    EXPECT_EQ(Send(id, from(0x81, 8)), 0) << "the new address is protected";
    EXPECT_EQ(Send(id, from(0x80, 9)), 153) << "the lost one is not";
    ASSERT_TRUE(WaitUntil([&] { return tola->Accepted().size() == before + 2; }));
    const std::vector<Bytes> accepted = tola->Accepted();
    const std::vector<Bytes> sent(accepted.begin() + static_cast<std::ptrdiff_t>(before),
                                  accepted.end());
    EXPECT_EQ(sent, (std::vector<Bytes>{{2, 0xF1, 0xFE, 0x00, 6, 0x90, 0xFF, 6},
                                        {2, 0xF1, 0xFE, 0x00, 6, 0x81, 0xFF, 8}}));
    EXPECT_EQ(library->ClientDisconnect(id), 0);
    tola->claimLost = false;
  }
}

TEST_F(LibraryTest, TheTransmitThreadWaitsForABusyChannelAndRetriesAFullLibrary) {
  const int16_t id = Connect("CAN:Channel=2");
  const size_t before = tola->Puts().size();
  tola->SetStatus(3, 0x0B);  // CAN 2 busy
  const Bytes frame{1, 0x18, 0xFE, 0xF1, 0x00, 0x11};
  ASSERT_EQ(Send(id, frame), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(SentAfter(before).empty()) << "held while the channel is busy";
  tola->QueuePutResults({TOLA_SEND_FAILED, TOLA_TRANSPORT_BUSY, TOLA_BAD_LENGTH});
  tola->SetStatus(3, 0x03);
  ASSERT_TRUE(tola->WaitForPuts(before + 3));
  const Bytes api{4, 0x00, 0xF1, 0xFE, 0x18, 0x11};
  EXPECT_EQ(SentAfter(before), (std::vector<Bytes>(3, api))) << "retried twice, then refused";
  ASSERT_EQ(Send(id, {1, 0, 0, 0, 2}), 0);
  ASSERT_TRUE(tola->WaitForPuts(before + 4));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(SentAfter(before).size(), 4u) << "the refused one was dropped, not retried";
}

// A transfer refused while one to the same node runs waits aside: the client's other messages go
// on, and transfers to that node keep their order.
TEST_F(LibraryTest, ABusyTransferDoesNotHoldUpTheClientsOtherMessages) {
  const int16_t id = library->ClientConnect(nullptr, 1, "J1939", 1024, 0, 0);
  ASSERT_EQ(Command(19, id, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0}), 0);
  tola->busyNode = 0xFF;
  ASSERT_EQ(Send(id, ToNode(0xFF, 1, 100)), 0);
  ASSERT_EQ(Send(id, ToNode(0xFF, 2, 100)), 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Send(id, ToNode(0xFF, 3, 8)), 0) << "single frame " << i << ": the ring drains";
  }
  ASSERT_EQ(Send(id, ToNode(0x21, 4, 100)), 0);
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 101; }));
  std::vector<int> expected(100, 3);
  expected.push_back(4);
  EXPECT_EQ(AcceptedMarkers(), expected) << "single frames and the transfer to 0x21 went on";

  tola->busyNode = -1;
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 103; }));
  expected.push_back(1);
  expected.push_back(2);
  EXPECT_EQ(AcceptedMarkers(), expected) << "the broadcast transfers follow, in their order";
}

// Messages to one node leave in the order they were sent, whatever their size: a single frame
// stays behind a transfer to its node that waits aside, and behind one that runs (refused until
// then), while messages to other nodes go on.
TEST_F(LibraryTest, ASingleFrameToANodeStaysBehindItsTransfersWhileOtherNodesGoOn) {
  const int16_t id = library->ClientConnect(nullptr, 1, "J1939", 1024, 0, 0);
  ASSERT_EQ(Command(19, id, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0}), 0);
  tola->busyNode = 0x21;
  ASSERT_EQ(Send(id, ToNode(0x21, 1, 100)), 0);  // waits aside
  ASSERT_EQ(Send(id, ToNode(0x21, 2, 8)), 0);
  ASSERT_EQ(Send(id, ToNode(0x22, 3, 8)), 0);
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 1; }));
  std::this_thread::sleep_for(30ms);  // a few retry turns
  EXPECT_EQ(AcceptedMarkers(), (std::vector<int>{3})) << "only the frame to another node went";

  tola->busyNode = -1;
  ASSERT_TRUE(WaitUntil([&] { return AcceptedMarkers().size() == 3; }));
  EXPECT_EQ(AcceptedMarkers(), (std::vector<int>{3, 1, 2}))
      << "the transfer, then the frame behind it";
}

TEST_F(LibraryTest, AFullTransmitQueueRefusesTheMessage) {
  const int16_t id = library->ClientConnect(nullptr, 1, "J1939", 1024, 0, 0);
  tola->SetStatus(2, 0x0B);  // busy: nothing leaves the queue
  const Bytes largest(1791, 0xFF);
  EXPECT_EQ(Send(id, largest), 0) << "the smallest queue holds the largest message";
  EXPECT_EQ(Send(id, largest), 137);
}

TEST_F(LibraryTest, ReceivedRecordsCarryABigEndianStampAndTheEchoByteWhileEchoIsOn) {
  const int16_t id = Connect("J1939");
  const uint32_t stamp = pacer.Now();
  const Bytes stampBytes{uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8),
                         uint8_t(stamp)};
  tola->Receive({1, 0, 0, 0, 0x18});  // CAN: not for this client
  tola->Receive(kJ1939Received);
  Bytes expected = stampBytes;
  expected.insert(expected.end(), kJ1939Received.begin() + 1, kJ1939Received.end());
  EXPECT_EQ(ReadOne(id), expected);

  ASSERT_EQ(Command(16, id, {1}), 0);
  tola->Receive(kJ1939Received);
  Bytes withEcho = expected;
  withEcho.insert(withEcho.begin() + 4, 0);
  EXPECT_EQ(ReadOne(id), withEcho);
  const Bytes sent{0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 9};
  ASSERT_EQ(Send(id, sent), 0);
  Bytes echo = stampBytes;
  echo.push_back(1);
  echo.insert(echo.end(), sent.begin(), sent.end());
  EXPECT_EQ(ReadOne(id), echo);

  ASSERT_EQ(Command(18, id, {0}), 0);
  tola->Receive(kJ1939Received);
  // Messages are handled one at a time: once the second is taken, the first is done with.
  tola->Receive({1, 0, 0, 0, 0x18});
  ASSERT_TRUE(WaitUntil([&] { return tola->InboxEmpty(); }));
  ASSERT_EQ(Command(18, id, {1}), 0);
  uint8_t buffer[64];
  EXPECT_EQ(library->ReadMessage(id, buffer, sizeof buffer, 0), 0) << "taken while receive was off";
}

// The receive thread sleeps until the client library notifies a message; it never polls.
TEST_F(LibraryTest, TheReceiveThreadSleepsUntilAMessageIsNotified) {
  const int16_t id = Connect("J1939");
  // The thread's first look comes when it starts, which a loaded machine may put off for longer
  // than any pause here; a look that a set arrival flag asks for follows it at once.
  ASSERT_TRUE(WaitUntil([&] { return tola->Gets() > 0; }));
  std::this_thread::sleep_for(50ms);
  const int looks = tola->Gets();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tola->Gets(), looks) << "no look while nothing comes";
  for (int i = 0; i < 3; ++i) {
    tola->Receive(kJ1939Received);
    EXPECT_EQ(ReadOne(id).size(), 18u) << "message " << i << " after a pause";
  }
}

TEST_F(LibraryTest, ARecordLongerThanTheBufferStaysQueued) {
  const int16_t id = Connect("J1939");
  tola->Receive(kJ1939Received);
  uint8_t buffer[64];
  ASSERT_TRUE(WaitUntil([&] { return library->ReadMessage(id, buffer, 10, 0) == -141; }));
  EXPECT_EQ(library->ReadMessage(id, buffer, -1, 0), -141);
  EXPECT_EQ(library->ReadMessage(id, buffer, 64, 0), 18);
  tola->linkStatus = 0x10101;
  EXPECT_EQ(library->ReadMessage(id, buffer, 64, 0), -142) << "link down, nothing queued";
  EXPECT_EQ(Send(id, {0xF1, 0xFE, 0, 6, 0x80, 0xFF}), 142);
}

TEST_F(LibraryTest, ABlockingReadWakesForAMessageForTheServersEndAndForADisconnect) {
  const int16_t id = Connect("J1939");
  std::atomic<int> result{1};
  const auto blockingRead = [&] {
    result = 1;
    return std::thread([&] {
      uint8_t buffer[64];
      result = library->ReadMessage(id, buffer, sizeof buffer, 1);
    });
  };
  std::thread reader = blockingRead();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), 1) << "still waiting";
  tola->Receive(kJ1939Received);
  reader.join();
  EXPECT_EQ(result.load(), 18);

  // No event tells a blocked read that the server went away: it finds out at its next look.
  reader = blockingRead();
  std::this_thread::sleep_for(20ms);
  tola->linkStatus = 0x10103;  // no server
  const bool ended = WaitUntil([&] { return result.load() != 1; });
  if (!ended) library->ClientDisconnect(id);  // lets the thread be joined
  reader.join();
  ASSERT_TRUE(ended) << "the read still waited 5 s after the server went";
  EXPECT_EQ(result.load(), -142);
  tola->linkStatus = 0x10102;  // a server is back

  // A read finds nothing queued, asks for the link state and waits: from then on it holds the
  // client, so the disconnect cannot pull the id from under it.
  const int statusReads = tola->StatusReads();
  reader = blockingRead();
  ASSERT_TRUE(WaitUntil([&] { return tola->StatusReads() > statusReads; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), 1) << "waiting again";
  EXPECT_EQ(library->ClientDisconnect(id), 0);
  reader.join();
  EXPECT_EQ(result.load(), -148);
}

TEST_F(LibraryTest, FilterCommandsSendOneRequestPerEntryInOrder) {
  const int16_t j1939 = Connect("J1939:Channel=2");
  const int16_t can = Connect("CAN");
  const int16_t can2 = Connect("CAN:Channel=2");
  const int16_t j1708 = Connect("J1708");
  auto request = [](const TFilterRequest& r) {
    return Bytes{r.Operation, r.Protocol, r.Entry[0], r.Entry[1], r.Entry[2],
                 r.Entry[3],  r.Entry[4], r.Entry[5], r.Entry[6], r.Entry[7]};
  };
  const struct {
    const char* what;
    int16_t id, command;
    Bytes data;
    std::vector<Bytes> expected;
  } cases[] = {
      {"two J1939 entries",
       j1939,
       4,
       {1, 0xF1, 0xFE, 0, 0, 0, 0, 0x09, 0, 0xEA, 0, 0, 0, 0x21},
       {{3, 5, 1, 0xF1, 0xFE, 0, 0, 0, 0, 0}, {3, 5, 0x09, 0, 0xEA, 0, 0, 0, 0x21, 0}}},
      {"flags 0 stops the list",
       j1939,
       4,
       {1, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6},
       {{3, 5, 1, 1, 2, 3, 4, 5, 6, 0}}},
      {"11-bit CAN entry",
       can,
       5,
       {0, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x07, 0xE8},
       {{3, 0x81, 0xFF, 0x07, 0, 0, 0xE8, 0x07, 0, 0}}},
      {"29-bit CAN entry",
       can2,
       5,
       {1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xFE, 0xF1, 0x00},
       {{3, 4, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0xF1, 0xFE, 0x18}}},
      {"MIDs", j1708, 7, {0x80, 0x81}, {{3, 3, 0x80}, {3, 3, 0x81}}},
      {"no entries", j1708, 7, {}, {}},
      {"pass all on CAN 2", can2, 3, {}, {{1, 4}}},
      {"pass nothing on J1708", j1708, 17, {}, {{2, 3}}},
      {"pass nothing (201) on J1939 2", j1939, 201, {}, {{2, 5}}},
  };
  for (const auto& c : cases) {
    const size_t before = tola->Filters().size();
    const int16_t result = Command(c.command, c.id, c.data);
    EXPECT_EQ(result, c.what == std::string("flags 0 stops the list") ? 144 : 0) << c.what;
    const auto filters = tola->Filters();
    std::vector<Bytes> sent;
    for (size_t i = before; i < filters.size(); ++i) {
      Bytes r = request(filters[i]);
      Bytes expected = i - before < c.expected.size() ? c.expected[i - before] : Bytes{};
      r.resize(std::max<size_t>(expected.size(), 2));
      sent.push_back(r);
    }
    EXPECT_EQ(sent, c.expected) << c.what;
  }
}

TEST_F(LibraryTest, FilterResultsBecomeErrorNumbers) {
  const int16_t id = Connect("J1708");
  const struct {
    uint32_t result;
    int16_t entry, all;
  } cases[] = {{TOLA_SUCCESS, 0, 0},
               {TOLA_FILTER_REFUSED, 161, 128},
               {TOLA_FILTER_BAD_ARGS, 144, 128},
               {TOLA_FILTER_NO_ACK, 144, 128},
               {TOLA_BAD_HANDLE, 128, 128},
               {0x4242, 0, 128}};
  for (const auto& c : cases) {
    tola->filterResult = c.result;
    EXPECT_EQ(Command(7, id, {0x80, 0x81}), c.entry) << std::hex << c.result;
    EXPECT_EQ(Command(3, id, {}), c.all) << std::hex << c.result;
  }
}

// What RP1210_SendMessage accepted was reported sent: a disconnect hands the client's queue and
// the transfers it holds aside to the client library before it closes the connection, however
// long the channel stays busy or the node's transfer runs (within the stall limit). Sends
// meanwhile answer that the hardware is not responding.
TEST_F(LibraryTest, ADisconnectHandsOverTheQueueAndTheTransfersHeldAside) {
  const int16_t id = Connect("J1939");
  ASSERT_EQ(Command(19, id, {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0}), 0);
  tola->busyNode = 0x21;
  ASSERT_EQ(Send(id, ToNode(0x21, 1, 100)), 0);
  ASSERT_TRUE(WaitUntil([&] { return !SentAfter(0).empty(); })) << "offered, then set aside";
  tola->SetStatus(2, 0x0B);  // CAN 1 busy: nothing leaves the queue
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(Send(id, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 2, uint8_t(i)}), 0);
  }
  int16_t result = -1;
  std::thread disconnect([&] { result = library->ClientDisconnect(id); });
  uint8_t status[16];
  EXPECT_TRUE(WaitUntil([&] { return library->GetHardwareStatus(id, status, 16) == 129; }))
      << "the disconnect began";
  EXPECT_EQ(Send(id, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 2, 0}), 142);
  std::this_thread::sleep_for(30ms);  // several turns of the busy wait and of the retry aside
  EXPECT_TRUE(AcceptedMarkers().empty());
  tola->SetStatus(2, 0x03);
  tola->busyNode = -1;
  disconnect.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tola->OpenConnections(), 0);
  std::vector<int> frames, transfers;
  for (const Bytes& m : tola->Accepted()) {
    if (m[0] != 2) continue;
    (m.size() > 15 ? transfers : frames).push_back(m.size() > 15 ? m[7] : m[8]);
  }
  std::vector<int> expected(kFrames);
  for (int i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(frames, expected) << "every frame, in order, before the connection closed";
  EXPECT_EQ(transfers, std::vector<int>{1}) << "the transfer held aside";
}

// The hand-over ends when nothing can be carried: at once when the link or the server is gone,
// once nothing has moved for the stall limit when the channel stays busy. The disconnect never
// hangs.
TEST_F(LibraryTest, ADisconnectEndsWhenNothingCanLeave) {
  const struct {
    const char* what;
    uint32_t linkStatus;
  } cases[] = {{"link searching", 0x10101}, {"no server", 0x10103}, {"channel busy", 0x10102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int16_t id = library->ClientConnect(nullptr, 1, "J1939", 32768, 0, 0);
    ASSERT_EQ(id, 0);
    tola->SetStatus(2, 0x0B);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(id, {0xF1, 0xFE, 0x00, 6, 0x80, 0xFF, 3}), 0);
    tola->linkStatus = c.linkStatus;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread disconnect([&] {
      EXPECT_EQ(library->ClientDisconnect(id), 0);
      done = true;
    });
    const bool ended = WaitUntil([&] { return done.load(); }, 30s);
    if (!ended) tola->SetStatus(2, 0x03);  // lets the thread be joined
    disconnect.join();
    ASSERT_TRUE(ended) << "the disconnect still waited after 30 s";
    if (c.linkStatus != 0x10102) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the line's time was waited";
    }
    EXPECT_TRUE(AcceptedMarkers().empty());
    EXPECT_EQ(tola->OpenConnections(), 0);
    tola->linkStatus = 0x10102;
    tola->SetStatus(2, 0x03);
  }
}

// The client's transfers end before the connection closes (the client library would stop them);
// one that neither ends nor moves is given up once the stall limit has passed.
TEST_F(LibraryTest, ADisconnectLetsTheClientsTransfersEndFirst) {
  const int16_t id = Connect("J1939");
  tola->transfers = 1;
  std::atomic<bool> done{false};
  std::thread disconnect([&] {
    EXPECT_EQ(library->ClientDisconnect(id), 0);
    done = true;
  });
  uint8_t status[16];
  ASSERT_TRUE(WaitUntil([&] { return library->GetHardwareStatus(id, status, 16) == 129; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(tola->OpenConnections(), 1) << "closed while a transfer ran";
  tola->transfers = 0;
  disconnect.join();
  EXPECT_EQ(tola->OpenConnections(), 0);

  const int16_t stuck = Connect("J1939");
  tola->transfers = 1;
  EXPECT_EQ(library->ClientDisconnect(stuck), 0);
  EXPECT_EQ(tola->OpenConnections(), 0);
}

// At unload every client closes at once: against a server that reads nothing each close waits
// its stall limit, and sixteen of them one after another would hold the process's exit for half
// a minute.
TEST_F(LibraryTest, UnloadClosesEveryClientAtOnce) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Connect("J1939"), i);
  tola->disconnectsTogether = 4;
  library.reset();
  EXPECT_EQ(tola->MostDisconnectsAtOnce(), 4);
  EXPECT_EQ(tola->OpenConnections(), 0);
}

TEST_F(LibraryTest, ResetOnlyWhenAloneAndTheClientIsDisconnectedAfterIt) {
  const int16_t id = Connect("J1939");
  tola->SetStatus(1, 2);
  EXPECT_EQ(Command(0, id, {}), 156);
  EXPECT_EQ(tola->OpenConnections(), 1);
  tola->SetStatus(1, 1);
  const size_t before = tola->Puts().size();
  EXPECT_EQ(Command(0, id, {}), 0);
  EXPECT_EQ(tola->Puts().at(before), (Bytes{0x20, 0x00}));
  EXPECT_EQ(tola->OpenConnections(), 0);
  uint8_t buffer[64];
  EXPECT_EQ(library->ReadMessage(id, buffer, 64, 0), -148);
  EXPECT_EQ(library->ReadMessage(id, buffer, 64, 1), -148) << "never blocks";
  EXPECT_EQ(Send(id, {0xF1, 0xFE, 0, 6, 0x80, 0xFF}), 142);
  EXPECT_EQ(Command(3, id, {}), 129);
  EXPECT_EQ(library->GetHardwareStatus(id, buffer, 16), 129);
  EXPECT_EQ(library->ClientDisconnect(id), 0);
  EXPECT_EQ(library->ClientDisconnect(id), 129);
}

TEST_F(LibraryTest, J1708ModeIsSwitchedByCommandAndOffAgainAtDisconnect) {
  const int16_t id = Connect("J1708");
  const size_t before = tola->Puts().size();
  EXPECT_EQ(Command(15, id, {0}), 0);
  EXPECT_EQ(Command(15, id, {0}), 0) << "already on: nothing sent";
  tola->SetStatus(1, 2);
  EXPECT_EQ(Command(15, id, {1}), 150) << "another connection is open";
  EXPECT_EQ(library->ClientDisconnect(id), 0) << "others connected: off all the same";
  const auto puts = tola->Puts();
  EXPECT_EQ(std::vector<Bytes>(puts.begin() + before, puts.end()),
            (std::vector<Bytes>{{0x20, 0x45, 1}, {0x20, 0x45, 0}}));
  tola->SetStatus(1, 1);
  EXPECT_EQ(Connect("J1708"), 0) << "the next J1708 client is let in";
}

// The client that switched the transport mode on switches it off when it leaves, even with others
// connected; one that found the mode already on leaves it to its owner.
TEST_F(LibraryTest, TheTransportModeEndsWithTheClientThatSetIt) {
  const int16_t owner = Connect("J1939", nullptr, 1);
  tola->SetStatus(1, 2);
  const int16_t sharer = Connect("J1939", nullptr, 1);
  ASSERT_EQ(sharer, 1);
  EXPECT_EQ(library->ClientDisconnect(sharer), 0);
  EXPECT_EQ(tola->Puts(), (std::vector<Bytes>{{0x20, 0x36, 1}}));
  EXPECT_EQ(library->ClientDisconnect(owner), 0);
  EXPECT_EQ(tola->Puts(), (std::vector<Bytes>{{0x20, 0x36, 1}, {0x20, 0x36, 0}}));
  EXPECT_EQ(Connect("J1939"), 0) << "a plain J1939 client is let in while others are connected";
}

TEST_F(LibraryTest, HardwareStatusMapsTheAdapterStatus) {
  const int16_t can = Connect("CAN");
  const int16_t j1708 = Connect("J1708");
  tola->SetStatus(1, 3);
  tola->SetStatus(2, 0x0F);  // available, bit 2, busy
  tola->SetStatus(3, 0x04);
  tola->SetStatus(4, 0x87);  // J1708 mode bit is not reported
  uint8_t info[16];
  std::memset(info, 0xEE, sizeof info);
  ASSERT_EQ(library->GetHardwareStatus(can, info, 16), 0);
  EXPECT_EQ(Bytes(info, info + 16), (Bytes{5, 3, 7, 0, 3, 0, 7, 1, 0, 0, 2, 0, 0, 0, 0, 0}));
  tola->SetStatus(0, 1);
  std::memset(info, 0xEE, sizeof info);
  ASSERT_EQ(library->GetHardwareStatus(j1708, info, 2), 0);
  EXPECT_EQ(Bytes(info, info + 3), (Bytes{4, 3, 0xEE}));
}

void RecordPost(void* context, RP1210_HWND window, uint32_t message, uintptr_t wParam,
                intptr_t lParam) {
  static_cast<std::vector<std::vector<intptr_t>>*>(context)->push_back(
      {reinterpret_cast<intptr_t>(window), static_cast<intptr_t>(message),
       static_cast<intptr_t>(wParam), lParam});
}

TEST_F(LibraryTest, EveryRecordPostsTheRegisteredMessageToTheClientsWindow) {
  std::vector<std::vector<intptr_t>> posts;
  library->SetMessageSink(RecordPost, &posts);
  RP1210_HWND window = reinterpret_cast<RP1210_HWND>(0x5150);
  const int16_t id = Connect("J1939", window);
  const int16_t quiet = Connect("J1939");  // no window: no posts
  ASSERT_EQ(Command(16, id, {1}), 0);
  tola->Receive(kJ1939Received);  // one of the two clients takes it
  tola->Receive(kJ1939Received);
  ASSERT_EQ(Send(id, {0xF1, 0xFE, 0, 6, 0x80, 0xFF, 9}), 0);
  ASSERT_TRUE(WaitUntil([&] { return tola->InboxEmpty() && SentAfter(0).size() == 1; }));
  std::this_thread::sleep_for(20ms);
  library->FlushPosts();
  ASSERT_FALSE(posts.empty());
  for (const auto& post : posts) {
    EXPECT_EQ(post[0], 0x5150);
    EXPECT_EQ(post[1], 0xC000);
    EXPECT_EQ(post[2], 0);
    EXPECT_TRUE(post[3] == 15 + 4 || post[3] == 4 + 1 + 7) << post[3];
  }
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const auto& p) { return p[3] == 12; }), 1)
      << "the echo, with its record length";
  library->SetMessageSink(nullptr, nullptr);
  library->ClientDisconnect(quiet);
}

// A sink that holds each call until released; it may also remove itself from inside.
struct HeldSink {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool released = false;
  Rp1210Library* removeFromInside = nullptr;

  static void Call(void* context, RP1210_HWND, uint32_t, uintptr_t, intptr_t) {
    auto* self = static_cast<HeldSink*>(context);
    if (self->removeFromInside != nullptr) self->removeFromInside->SetMessageSink(nullptr, nullptr);
    std::unique_lock lock(self->mutex);
    ++self->calls;
    self->changed.notify_all();
    self->changed.wait(lock, [&] { return self->released; });
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return calls >= n; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(LibraryTest, RemovingTheSinkWaitsForTheCallInProgress) {
  HeldSink sink;
  library->SetMessageSink(HeldSink::Call, &sink);
  const int16_t id = Connect("J1939", reinterpret_cast<RP1210_HWND>(0x5150));
  tola->Receive(kJ1939Received);
  ASSERT_TRUE(sink.WaitForCalls(1));

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    library->SetMessageSink(nullptr, nullptr);
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load()) << "the old sink is still running";
  sink.Release();
  remover.join();
  tola->Receive(kJ1939Received);
  ASSERT_TRUE(WaitUntil([&] { return tola->InboxEmpty(); }));
  std::this_thread::sleep_for(20ms);
  library->FlushPosts();
  EXPECT_EQ(sink.calls, 1) << "never called after its removal";
  EXPECT_EQ(library->ClientDisconnect(id), 0);
}

TEST_F(LibraryTest, ASinkMayRemoveItselfFromInside) {
  HeldSink sink;
  sink.removeFromInside = library.get();
  sink.released = true;
  library->SetMessageSink(HeldSink::Call, &sink);
  Connect("J1939", reinterpret_cast<RP1210_HWND>(0x5150));
  tola->Receive(kJ1939Received);
  tola->Receive(kJ1939Received);
  ASSERT_TRUE(sink.WaitForCalls(1));
  ASSERT_TRUE(WaitUntil([&] { return tola->InboxEmpty(); }));
  std::this_thread::sleep_for(20ms);
  library->FlushPosts();
  EXPECT_EQ(sink.calls, 1);
}

TEST_F(LibraryTest, KeepAliveCommandsWorkWithoutAConnectedClient) {
  EXPECT_EQ(Command(300, 200, {}), 0);
  EXPECT_EQ(Command(301, -1, {}), 0);
  loaderFails = true;
  EXPECT_EQ(Command(300, 5, {}), 0);
  EXPECT_EQ(Command(301, 5, {}), -1);
  MakeLibrary();  // loads while the client library cannot be bound
  EXPECT_EQ(Connect("J1939"), 128);
  loaderFails = false;
  EXPECT_EQ(Connect("J1939"), 128) << "remembered until the keep-alive is bound again";
  EXPECT_EQ(Command(301, 5, {}), 0);
  EXPECT_EQ(Connect("J1939"), 0);
}

TEST(Rp1210ExportsTest, VersionAndErrorTexts) {
  char v[4] = {};
  Rp1210Library::ReadVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::string(v, 4), "1020");
  Rp1210Library::ReadVersion(nullptr, nullptr, nullptr, nullptr);
  char text[80];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(Rp1210Library::GetErrorMsg(153, text), 0);
  EXPECT_STREQ(text, "The address has been lost.");
  EXPECT_EQ(text[79], 0) << "zero-filled";
  for (int code = 128; code <= 162; ++code) {
    ASSERT_EQ(Rp1210Library::GetErrorMsg(static_cast<int16_t>(code), text), 0);
    EXPECT_LT(std::strlen(text), 80u);
  }
}

}  // namespace
}  // namespace tola
