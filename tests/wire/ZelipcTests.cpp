#include "wire/Zelipc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/Process.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

TMessageRecord MakeRecord(uint8_t type, uint16_t length, uint8_t seed = 0) {
  TMessageRecord record{};
  record.Type = type;
  record.Length = length;
  for (int i = 0; i < length; ++i) record.Data[i] = static_cast<uint8_t>(seed + i);
  return record;
}

bool SameRecord(const TMessageRecord& a, const TMessageRecord& b) {
  return a.Type == b.Type && a.Length == b.Length && std::memcmp(a.Data, b.Data, a.Length) == 0;
}

class ZelipcTest : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = test::UseFreshObjectPrefix(); }
  std::string prefix_;
};

TEST_F(ZelipcTest, NewAreaHasItsInitialValues) {
  TZelQueue server(TZelQueue::sdServer, 4242);
  const TSharedHeader& header = server.Header();
  EXPECT_EQ(header.ServerWindow, 4242u);
  EXPECT_EQ(header.ProcessCount, 0);
  EXPECT_EQ(header.SlotMask, 0);
  EXPECT_EQ(header.LinkState, lsStopped);  // its own, until its request server publishes one
  for (uint8_t byte : header.AdapterInfo) EXPECT_EQ(byte, 0xFF);
  for (uint8_t byte : header.StatusBytes) EXPECT_EQ(byte, 0);
  for (int n = 0; n < kSlotCount; ++n) {
    const TClientSlot& slot = *server.GetSlot(n);
    EXPECT_EQ(slot.SlotNumber, -1);
    EXPECT_EQ(slot.Claim[0].Address, 0xFE);
    EXPECT_EQ(slot.Claim[1].Name[7], 0xFF);
  }
  EXPECT_EQ(server.GetSlot(-1), nullptr);
  EXPECT_EQ(server.GetSlot(16), nullptr);
}

// A client outlived its server, whose link state and status are still in the header: the next
// server clears them before it publishes itself, so no client that finds it reads the link or a
// channel as up.
TEST_F(ZelipcTest, NewServerIsPublishedWithTheDeadServersLinkStatusCleared) {
  TZelQueue survivor(TZelQueue::sdClient);
  ASSERT_GE(survivor.SlotIndex(), 0);
  {
    TZelQueue dead(TZelQueue::sdServer, 1111);
    for (uint8_t& status : dead.Header().StatusBytes) status = 0x03;
    dead.Header().LinkState = lsConnected;
  }
  TZelQueue next(TZelQueue::sdServer, 2222);
  ASSERT_TRUE(next.Published());
  EXPECT_EQ(next.Header().LinkState, lsStopped);
  for (uint8_t byte : next.Header().StatusBytes) EXPECT_EQ(byte, 0);
}

TEST_F(ZelipcTest, RingAcceptsOnlyWhatLeavesOneByteFree) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(0)->ReplyRing;
  TMessageRecord out{};

  EXPECT_FALSE(server.Peek(ring, &out));
  server.Remove(ring);  // empty: no change, and the mutex is left free
  EXPECT_TRUE(server.Lock(0));
  server.Unlock();

  // 6141 bytes held from position 100 on, so exactly 2051 are free.
  ring->ReadIndex = ring->WriteIndex = 100;
  const auto largest = std::make_unique<TMessageRecord>(MakeRecord(0x30, 2048, 1));
  const auto filler = std::make_unique<TMessageRecord>(MakeRecord(0x30, 2036, 2));
  ASSERT_TRUE(server.Put(ring, largest.get()));
  ASSERT_TRUE(server.Put(ring, largest.get()));
  ASSERT_TRUE(server.Put(ring, filler.get()));
  // A record of 2048 would leave no byte free.
  EXPECT_FALSE(server.Put(ring, largest.get()));
  const auto record = std::make_unique<TMessageRecord>(MakeRecord(0x30, 2047, 7));
  EXPECT_TRUE(server.Put(ring, record.get()));
  EXPECT_EQ(ring->WriteIndex, 99);

  for (const TMessageRecord* expected :
       {largest.get(), largest.get(), filler.get(), record.get()}) {
    ASSERT_TRUE(server.Peek(ring, &out));
    EXPECT_TRUE(SameRecord(out, *expected));
    server.Remove(ring);
  }
  EXPECT_EQ(server.Count(ring), 0);
}

TEST_F(ZelipcTest, FullRingRefusesUntilTheReaderRemoves) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(3)->RequestRing;
  // 8191 bytes: nine records of 900 bytes and one of 91.
  for (int i = 0; i < 9; ++i) {
    const auto record = std::make_unique<TMessageRecord>(MakeRecord(0x20, 897, uint8_t(i)));
    ASSERT_TRUE(server.Put(ring, record.get()));
  }
  auto small = MakeRecord(0x20, 88);
  ASSERT_TRUE(server.Put(ring, &small));
  auto tiny = MakeRecord(0x20, 0);
  EXPECT_FALSE(server.Put(ring, &tiny));
  EXPECT_NE(ring->ReadIndex, ring->WriteIndex);
  EXPECT_EQ(server.Count(ring), 10);

  server.Remove(ring);
  EXPECT_TRUE(server.Put(ring, &tiny));
  EXPECT_EQ(server.Count(ring), 10);
}

TEST_F(ZelipcTest, RecordsSurviveEveryPositionOfTheWrap) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(0)->ReplyRing;
  TMessageRecord out{};
  // Start positions put the length bytes, the type byte and the data across the end of the ring.
  for (uint16_t start : {8191, 8190, 8189, 8180, 0}) {
    SCOPED_TRACE(start);
    ring->ReadIndex = ring->WriteIndex = start;
    const auto record = MakeRecord(0x35, 13, uint8_t(start));
    ASSERT_TRUE(server.Put(ring, &record));
    ASSERT_TRUE(server.Peek(ring, &out));
    EXPECT_TRUE(SameRecord(out, record));
    server.Remove(ring);
    EXPECT_EQ(ring->ReadIndex, ring->WriteIndex);
  }
}

// Any local process can write the area; a corrupt ring must never be read past its end or wedge
// its reader.
TEST_F(ZelipcTest, CorruptRingIsResynchronisedNotRead) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(1)->RequestRing;
  TMessageRecord out{};

  struct Case {
    const char* what;
    uint16_t read, write, length;
  };
  for (const Case& c : std::vector<Case>{
           {"length above 2048", 0, 3000, 2049},
           {"length past the written bytes", 0, 10, 8},
           {"positions out of range", 0xFFFF, 0x2005, 5000},
       }) {
    SCOPED_TRACE(c.what);
    ring->ReadIndex = c.read;
    ring->WriteIndex = c.write;
    const uint16_t read = c.read & (kRingSize - 1);
    ring->Data[read] = c.length & 0xFF;
    ring->Data[(read + 1) % kRingSize] = c.length >> 8;
    EXPECT_FALSE(server.Peek(ring, &out));
    EXPECT_EQ(ring->ReadIndex, ring->WriteIndex & (kRingSize - 1));
    // The ring works again at once.
    const auto record = MakeRecord(0x30, 5, 1);
    ASSERT_TRUE(server.Put(ring, &record));
    ASSERT_TRUE(server.Peek(ring, &out));
    EXPECT_TRUE(SameRecord(out, record));
    server.Remove(ring);
  }

  // Remove resynchronises too, rather than jumping by a corrupt length.
  ring->ReadIndex = 0;
  ring->WriteIndex = 4;
  ring->Data[0] = 0xFF;
  ring->Data[1] = 0xFF;
  server.Remove(ring);
  EXPECT_EQ(ring->ReadIndex, 4);
}

TEST_F(ZelipcTest, DrainTakesEveryRecordInOrderAndStopsAtCorruption) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(2)->ReplyRing;
  ring->ReadIndex = ring->WriteIndex = 8180;  // the batch crosses the end of the ring
  std::vector<TMessageRecord> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(MakeRecord(0x30, uint16_t(13 + i), uint8_t(i)));
    ASSERT_TRUE(server.Put(ring, &sent.back()));
  }
  auto scratch = std::make_unique<TMessageRecord>();
  std::vector<TMessageRecord> taken;
  auto keep = [&](const TMessageRecord& record) { taken.push_back(record); };
  EXPECT_EQ(server.Drain(ring, *scratch, keep), 5);
  ASSERT_EQ(taken.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameRecord(taken[i], sent[i])) << i;
  EXPECT_EQ(ring->ReadIndex, ring->WriteIndex);
  EXPECT_EQ(server.Count(ring), 0);
  EXPECT_EQ(server.Drain(ring, *scratch, keep), 0);

  // A record whose length runs past the written bytes ends the batch and empties the ring.
  ASSERT_TRUE(server.Put(ring, &sent[0]));
  const uint16_t bad = ring->WriteIndex;
  ASSERT_TRUE(server.Put(ring, &sent[1]));
  ring->Data[bad] = 0xFF;
  taken.clear();
  EXPECT_EQ(server.Drain(ring, *scratch, keep), 1);
  EXPECT_EQ(ring->ReadIndex, ring->WriteIndex);
}

TEST_F(ZelipcTest, SeventeenthConnectionGetsNoSlotAndChangesNothing) {
  TZelQueue server(TZelQueue::sdServer);
  std::vector<std::unique_ptr<TZelQueue>> clients;
  for (int n = 0; n < kSlotCount; ++n) {
    clients.push_back(std::make_unique<TZelQueue>(TZelQueue::sdClient));
    EXPECT_EQ(clients.back()->SlotIndex(), n);
    EXPECT_EQ(server.GetSlot(n)->SlotNumber, n);
    EXPECT_EQ(server.Owners().SlotOwner[n], CurrentProcessId());
  }
  EXPECT_EQ(server.Header().SlotMask, 0xFFFF);
  {
    TZelQueue extra(TZelQueue::sdClient);
    EXPECT_EQ(extra.SlotIndex(), -1);
  }
  EXPECT_EQ(server.Header().SlotMask, 0xFFFF);

  clients[5].reset();
  EXPECT_EQ(server.Header().SlotMask, 0xFFFF & ~(1 << 5));
  EXPECT_EQ(server.Owners().SlotOwner[5], 0u);
  TZelQueue again(TZelQueue::sdClient);
  EXPECT_EQ(again.SlotIndex(), 5);
}

// A stray write clears the mask: a newcomer passes over the slot whose owner entry is taken; a
// connection whose slot is no longer its own (both records name another process) leaves it as it
// is when it goes, and one whose owner entry alone was overwritten still frees its slot.
TEST_F(ZelipcTest, SlotIsTakenOnlyWithItsOwnerEntryFreeAndFreedOnlyByItsOwner) {
  TZelQueue server(TZelQueue::sdServer);
  TZelQueue first(TZelQueue::sdClient);
  ASSERT_EQ(first.SlotIndex(), 0);
  server.Header().SlotMask = 0;

  auto second = std::make_unique<TZelQueue>(TZelQueue::sdClient);
  EXPECT_EQ(second->SlotIndex(), 1);
  EXPECT_EQ(server.Header().SlotMask, 0b10);
  EXPECT_EQ(server.GetSlot(0)->SlotNumber, 0);
  EXPECT_EQ(server.Owners().SlotOwner[0], CurrentProcessId());

  EXPECT_EQ(SlotHolder(*server.GetSlot(0)), CurrentProcessId());

  // Reclaimed and taken by another process meanwhile: both records name it, and the release
  // leaves its slot alone.
  constexpr uint32_t kOther = 999999;
  server.Owners().SlotOwner[1] = kOther;
  SetSlotHolder(*server.GetSlot(1), kOther);
  server.GetSlot(1)->J1939Filter[0].Mode = 1;
  second.reset();
  EXPECT_EQ(server.Header().SlotMask, 0b10);
  EXPECT_EQ(server.GetSlot(1)->SlotNumber, 1);
  EXPECT_EQ(server.GetSlot(1)->J1939Filter[0].Mode, 1);
  EXPECT_EQ(server.Owners().SlotOwner[1], kOther);
  server.Owners().SlotOwner[1] = 0;
  SetSlotHolder(*server.GetSlot(1), 0);
  server.Header().SlotMask = 0;

  // One stray write into the owner table leaves the slot's own record: the release still frees it.
  auto third = std::make_unique<TZelQueue>(TZelQueue::sdClient);
  ASSERT_EQ(third->SlotIndex(), 1);
  server.Owners().SlotOwner[1] = 0;
  EXPECT_TRUE(third->GiveBackSlot());
  EXPECT_EQ(server.Header().SlotMask, 0);
  EXPECT_EQ(SlotHolder(*server.GetSlot(1)), 0u);
}

// Every filter table, the CAN ones too: the holder's own pass-nothing commands may never have been
// queued (its ring was full).
TEST_F(ZelipcTest, ReleasedSlotClearsRingsAndEveryFilterTableButKeepsClaims) {
  TZelQueue server(TZelQueue::sdServer);
  {
    TZelQueue client(TZelQueue::sdClient);
    TClientSlot& slot = *server.GetSlot(client.SlotIndex());
    const auto record = MakeRecord(0x30, 13);
    ASSERT_TRUE(client.Put(&slot.RequestRing, &record));
    ASSERT_TRUE(server.Put(&slot.ReplyRing, &record));
    slot.J1939Filter[1] = {1, 0, 3, {}};
    slot.J1708Filter.Mode = 1;
    slot.J1708Filter.Count = 2;
    slot.CanFilter[0].Count = 4;
    slot.CanFilter[1].Mode = 1;
    slot.Claim[0].Address = 0x80;
  }
  TZelQueue client(TZelQueue::sdClient);
  const TClientSlot& slot = *server.GetSlot(client.SlotIndex());
  EXPECT_EQ(client.SlotIndex(), 0);
  EXPECT_EQ(slot.RequestRing.WriteIndex, 0);
  EXPECT_EQ(slot.ReplyRing.MessageCount, 0);
  EXPECT_EQ(slot.J1939Filter[1].Mode, 0);
  EXPECT_EQ(slot.J1939Filter[1].Count, 0);
  EXPECT_EQ(slot.J1708Filter.Count, 0);
  EXPECT_EQ(slot.CanFilter[0].Count, 0);
  EXPECT_EQ(slot.CanFilter[1].Mode, 0);
  EXPECT_EQ(slot.Claim[0].Address, 0x80);
}

TEST_F(ZelipcTest, ServerRunningSeesOnlyALiveServer) {
  uint32_t handle = 1;
  EXPECT_FALSE(ServerRunning(handle));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(test::ListSharedObjects(prefix_), "");  // a probe leaves nothing behind

  {
    TZelQueue server(TZelQueue::sdServer, CurrentProcessId());
    EXPECT_TRUE(ServerRunning(handle));
    EXPECT_EQ(handle, CurrentProcessId());

    // A server killed outright leaves the id of a process that is gone.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    server.Header().ServerWindow = static_cast<uint32_t>(child);
    EXPECT_FALSE(ServerRunning(handle));
    server.Header().ServerWindow = CurrentProcessId();
  }
  EXPECT_FALSE(ServerRunning(handle));
  EXPECT_EQ(test::ListSharedObjects(prefix_), "");
}

TEST_F(ZelipcTest, ProcessCountIsCountedAndTracked) {
  EXPECT_FALSE(UpdateProcessCount(true));  // no area: nothing happens, and none is created
  EXPECT_EQ(test::ListSharedObjects(prefix_), "");

  TZelQueue server(TZelQueue::sdServer);
  UpdateProcessCount(true);
  UpdateProcessCount(true);
  EXPECT_EQ(server.Header().ProcessCount, 2);
  const auto& entries = server.Owners().Processes;
  const auto ours = std::find_if(std::begin(entries), std::end(entries),
                                 [](const auto& e) { return e.Pid == CurrentProcessId(); });
  ASSERT_NE(ours, std::end(entries));
  EXPECT_EQ(ours->Count, 2u);

  UpdateProcessCount(false);
  UpdateProcessCount(false);
  EXPECT_EQ(server.Header().ProcessCount, 0);
  EXPECT_EQ(ours->Pid, 0u);
  // Nothing of this process is left to take back: another process's count stays as it is.
  server.Header().ProcessCount = 1;
  EXPECT_FALSE(UpdateProcessCount(false));
  EXPECT_EQ(server.Header().ProcessCount, 1);
}

TEST_F(ZelipcTest, AreaVanishesWithItsLastHandle) {
  {
    TZelQueue server(TZelQueue::sdServer);
    TZelQueue client(TZelQueue::sdClient);
    EXPECT_NE(test::ListSharedObjects(prefix_).find("TOLA_Driver "), std::string::npos);
  }
  EXPECT_EQ(test::ListSharedObjects(prefix_).find("TOLA_Driver "), std::string::npos);
}

TEST_F(ZelipcTest, AreaLeftByAKilledProcessIsInitialisedAfresh) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    TZelQueue client(TZelQueue::sdClient);
    client.Header().ProcessCount = 7;
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  TZelQueue client(TZelQueue::sdClient);
  EXPECT_EQ(client.SlotIndex(), 0);
  EXPECT_EQ(client.Header().SlotMask, 1);
  EXPECT_EQ(client.Header().ProcessCount, 0);
}

// A client process takes a slot, sends requests and reads replies while the server side runs in
// another process, as the client library and the server do.
TEST_F(ZelipcTest, TwoProcessesPassRecordsBothWays) {
  constexpr int kRecords = 2000;
  TZelQueue server(TZelQueue::sdServer, CurrentProcessId());

  const pid_t child = fork();
  if (child == 0) {
    int failures = 0;
    {
      TZelQueue client(TZelQueue::sdClient);
      TClientSlot* slot = client.GetSlot(client.SlotIndex());
      if (slot == nullptr) _exit(10);
      TMessageRecord in{};
      for (int i = 0; i < kRecords; ++i) {
        const auto record = MakeRecord(0x30, 13, uint8_t(i));
        while (!client.Put(&slot->RequestRing, &record)) client.WaitForData(10);
        client.SignalServer();
        // Wait for the echo of this record.
        for (;;) {
          const uint32_t ticket = client.DataTicket();
          if (client.Peek(&slot->ReplyRing, &in)) break;
          client.WaitForData(ticket, 1000);
        }
        client.Remove(&slot->ReplyRing);
        if (!SameRecord(in, record)) ++failures;
      }
    }
    _exit(failures == 0 ? 0 : 1);
  }

  TMessageRecord request{};
  int echoed = 0;
  while (echoed < kRecords) {
    const uint32_t ticket = server.ServerEvent().Ticket();
    bool any = false;
    for (int n = 0; n < kSlotCount; ++n) {
      TClientSlot* slot = server.GetSlot(n);
      if (!server.Peek(&slot->RequestRing, &request)) continue;
      ASSERT_TRUE(server.Put(&slot->ReplyRing, &request));
      server.Remove(&slot->RequestRing);
      server.SignalClient(n);
      ++echoed;
      any = true;
    }
    if (!any) {
      ASSERT_TRUE(server.ServerEvent().Wait(ticket, 5000)) << "echoed " << echoed;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.Header().SlotMask, 0);  // the child gave its slot back
}

// One connecting process's report: its pid and the slot it took.
struct TakenSlot {
  int32_t pid;
  int32_t slot;
};

// Connects in a child process, reports the slot to `report` and keeps it until killed.
pid_t ConnectInChild(int report, const TZelQueue::TSlotTaking& whileTaking = {}) {
  const pid_t child = fork();
  if (child != 0) return child;
  TZelQueue client(TZelQueue::sdClient, 0, whileTaking);
  const TakenSlot taken{getpid(), client.SlotIndex()};
  if (write(report, &taken, sizeof taken) != sizeof taken) _exit(1);
  for (;;) pause();
}

// A connect that stalls while it holds the mutex, between finding its slot free and taking it (a
// debugger, a machine loaded far past its cores), keeps the mutex however long the stall: other
// connects wait rather than take it over after half a second, and each connection ends in a slot
// of its own.
TEST_F(ZelipcTest, AConnectStalledWhileTakingItsSlotIsNotTakenOver) {
  TZelQueue server(TZelQueue::sdServer, CurrentProcessId());
  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  struct Children : std::vector<pid_t> {
    ~Children() {
      for (pid_t child : *this) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    }
  } children;
  children.push_back(ConnectInChild(reports[1], [](int) { raise(SIGSTOP); }));
  int status = 0;
  ASSERT_EQ(waitpid(children[0], &status, WUNTRACED), children[0]);
  ASSERT_TRUE(WIFSTOPPED(status)) << "stopped with the mutex held";
  for (int i = 0; i < 2; ++i) children.push_back(ConnectInChild(reports[1]));

  // Four times the half second after which a holder that is no participant is taken over.
  pollfd report{reports[0], POLLIN, 0};
  EXPECT_EQ(poll(&report, 1, 2000), 0) << "a connect went ahead while the stalled one held";
  kill(children[0], SIGCONT);

  std::vector<TakenSlot> taken;
  while (taken.size() < children.size() && poll(&report, 1, 30000) == 1) {
    TakenSlot one{};
    ASSERT_EQ(read(reports[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
    taken.push_back(one);
  }
  ASSERT_EQ(taken.size(), children.size()) << "every connect ends";
  uint16_t mask = 0;
  for (const TakenSlot& one : taken) {
    SCOPED_TRACE(one.slot);
    ASSERT_GE(one.slot, 0);
    EXPECT_EQ(mask & (1u << one.slot), 0u) << "a slot taken twice";
    mask = static_cast<uint16_t>(mask | 1u << one.slot);
    EXPECT_EQ(server.Owners().SlotOwner[one.slot], static_cast<uint32_t>(one.pid));
    EXPECT_EQ(server.GetSlot(one.slot)->SlotNumber, one.slot);
  }
  EXPECT_EQ(server.Header().SlotMask, mask);
  close(reports[0]);
  close(reports[1]);
}

// The mutex holder dies mid-operation; the survivor takes the mutex over within the wait time and
// its own data stays intact.
TEST_F(ZelipcTest, MutexHeldByAKilledProcessIsRecovered) {
  TZelQueue server(TZelQueue::sdServer);
  TMessageRing* ring = &server.GetSlot(0)->ReplyRing;
  const auto record = MakeRecord(0x40, 20, 3);
  ASSERT_TRUE(server.Put(ring, &record));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    TZelQueue client(TZelQueue::sdClient);
    client.Lock(kMutexWaitMs);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(server.Lock(50));  // held by the child
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  TMessageRecord out{};
  ASSERT_TRUE(server.Peek(ring, &out));
  EXPECT_TRUE(SameRecord(out, record));
  EXPECT_TRUE(server.Put(ring, &record));
  EXPECT_EQ(server.Count(ring), 2);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace tola
