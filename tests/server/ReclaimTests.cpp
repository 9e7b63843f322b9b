// The reclaim of what dead client processes hold, with real processes: a child takes slots and
// counts itself, is killed outright, and the server's pass gives everything back.

#include "server/Reclaim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/Process.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

class ReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshObjectPrefix();
    server = std::make_unique<TZelQueue>(TZelQueue::sdServer, CurrentProcessId());
  }

  // A child that connects `slots` times, counts itself `counts` times, leaves a request and
  // J1939 and CAN filters in its first slot, and then waits to be killed.
  pid_t StartClient(int slots, int counts) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      std::vector<std::unique_ptr<TZelQueue>> connections;
      for (int i = 0; i < slots; ++i) {
        connections.push_back(std::make_unique<TZelQueue>(TZelQueue::sdClient));
      }
      for (int i = 0; i < counts; ++i) UpdateProcessCount(true);
      TZelQueue& first = *connections.front();
      TClientSlot& slot = *first.GetSlot(first.SlotIndex());
      TMessageRecord record{};
      record.Type = 0x30;
      record.Length = 4;
      first.Put(&slot.RequestRing, &record);
      slot.J1939Filter[0].Count = 3;
      slot.J1939Filter[0].Mode = 1;
      slot.CanFilter[1].Count = 2;
      slot.CanFilter[1].Mode = 1;
      const char byte = 1;
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    return child;
  }

  static void Kill(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);  // a zombie still exists; only a reaped process is gone
  }

  std::unique_ptr<TZelQueue> server;
};

TEST_F(ReclaimTest, GivesBackSlotsAndCountsOfKilledProcess) {
  TZelQueue mine(TZelQueue::sdClient);  // a live client of this process
  UpdateProcessCount(true);
  const pid_t child = StartClient(2, 2);
  TSharedHeader& header = server->Header();
  ASSERT_EQ(header.ProcessCount, 3);
  ASSERT_EQ(header.SlotMask, 0b111);

  // While it lives, nothing is taken from it.
  EXPECT_EQ(ReclaimDeadProcesses(*server), TReclaimResult{});

  Kill(child);
  EXPECT_EQ(ReclaimDeadProcesses(*server), (TReclaimResult{2, 1, 2}));

  EXPECT_EQ(header.ProcessCount, 1);
  EXPECT_EQ(header.SlotMask, 1u << mine.SlotIndex());
  for (int n : {1, 2}) {
    const TClientSlot& slot = *server->GetSlot(n);
    EXPECT_EQ(slot.SlotNumber, -1);
    EXPECT_EQ(slot.RequestRing.ReadIndex, slot.RequestRing.WriteIndex);
    EXPECT_EQ(slot.RequestRing.MessageCount, 0);
    EXPECT_EQ(slot.J1939Filter[0].Count, 0);
    EXPECT_EQ(slot.J1939Filter[0].Mode, 0);
    // Its CAN filters too, as the library's disconnect would have set them.
    EXPECT_EQ(slot.CanFilter[1].Count, 0);
    EXPECT_EQ(slot.CanFilter[1].Mode, 0);
    EXPECT_EQ(server->Owners().SlotOwner[n], 0u);
  }
  // A second pass finds nothing more; the freed slots serve new connections.
  EXPECT_EQ(ReclaimDeadProcesses(*server), TReclaimResult{});
  TZelQueue next(TZelQueue::sdClient);
  EXPECT_EQ(next.SlotIndex(), 1);
  UpdateProcessCount(false);
}

TEST_F(ReclaimTest, LeavesEntriesThatChangedHandsAlone) {
  TOwnerTable& owners = server->Owners();
  TSharedHeader& header = server->Header();
  constexpr uint32_t kDead = 999999;
  // A slot taken by someone alive and a process entry of a dead process counted twice, next to
  // a count that is already lower than the dead process's share (a lost update elsewhere).
  owners.SlotOwner[4] = CurrentProcessId();
  header.SlotMask = 1u << 4;
  owners.Processes[7] = {kDead, 2};
  header.ProcessCount = 1;

  const auto alive = [](uint32_t pid) { return pid != kDead; };
  EXPECT_EQ(ReclaimDeadProcesses(*server, alive), (TReclaimResult{0, 1, 2}));
  EXPECT_EQ(header.SlotMask, 1u << 4);
  EXPECT_EQ(header.ProcessCount, 0);  // never below zero
  EXPECT_EQ(owners.Processes[7].Pid, 0u);
}

// Bits set by a stray write, with no owner behind them, stay for one pass (a connect may be
// between taking the bit and recording itself) and are freed by the next; a bit whose owner is
// alive stays, and only the slots with live owners count as clients.
TEST_F(ReclaimTest, OwnerlessSlotBitsAreFreedAfterAGracePass) {
  TZelQueue mine(TZelQueue::sdClient);
  TSharedHeader& header = server->Header();
  const uint16_t own = static_cast<uint16_t>(1u << mine.SlotIndex());
  header.SlotMask |= 0xFF00;
  EXPECT_EQ(SlotsWithLiveOwners(*server), own);

  TReclaimState state;
  EXPECT_EQ(ReclaimDeadProcesses(*server, state), TReclaimResult{});
  EXPECT_EQ(header.SlotMask, own | 0xFF00);
  EXPECT_EQ(state.Unowned, 0xFF00);
  // Slot 8 got its owner in between: it is a connection, not a stray bit.
  server->Owners().SlotOwner[8] = CurrentProcessId();
  EXPECT_EQ(ReclaimDeadProcesses(*server, state), (TReclaimResult{7, 0, 0}));
  EXPECT_EQ(header.SlotMask, own | 0x0100);
  EXPECT_EQ(state.Unowned, 0);
  server->FreeSlotLocked(8);
}

// A stray write zeroes the count, the mask and a slot's number: the live owners' bits and numbers
// come back, the count is the table's, and what the table does not name is left to the reclaim.
TEST_F(ReclaimTest, HeaderIsWrittenBackFromTheOwnerTable) {
  TZelQueue mine(TZelQueue::sdClient);
  UpdateProcessCount(true);
  const pid_t child = StartClient(1, 2);
  TSharedHeader& header = server->Header();
  ASSERT_EQ(header.SlotMask, 0b11);
  ASSERT_EQ(LiveProcessCount(*server), 3);
  header.ProcessCount = 0;
  header.SlotMask = 0x8000;  // slot 15 has no owner
  server->GetSlot(0)->SlotNumber = -1;

  EXPECT_TRUE(RewriteSlotsAndCount(*server, kMutexWaitMs));
  EXPECT_EQ(header.SlotMask, 0x8003);
  EXPECT_EQ(server->GetSlot(0)->SlotNumber, 0);
  EXPECT_EQ(header.ProcessCount, 3);

  // A dead process counts for nothing and gets no bit back, even before the reclaim.
  Kill(child);
  header.SlotMask = 0;
  EXPECT_TRUE(RewriteSlotsAndCount(*server, kMutexWaitMs));
  EXPECT_EQ(header.SlotMask, 1u << mine.SlotIndex());
  EXPECT_EQ(header.ProcessCount, 1);
  UpdateProcessCount(false);
}

// Counts written by a hostile process: each dead entry gives back at most what one process can
// hold, the sum never overflows, and live processes keep their share.
TEST_F(ReclaimTest, HostileCountsAreClampedBeforeTheyAreTakenAway) {
  TOwnerTable& owners = server->Owners();
  TSharedHeader& header = server->Header();
  owners.Processes[0] = {999991, 0xFFFFFFFF};
  owners.Processes[1] = {999992, 0x80000000};
  owners.Processes[2] = {CurrentProcessId(), 0xFFFFFFFF};
  header.ProcessCount = 40;

  const auto alive = [](uint32_t pid) { return pid == CurrentProcessId(); };
  const uint32_t most = TOwnerTable::kMaxCountsPerProcess;
  EXPECT_EQ(ReclaimDeadProcesses(*server, alive), (TReclaimResult{0, 2, int(2 * most)}));
  EXPECT_EQ(header.ProcessCount, 40 - 2 * most);

  // Our own hostile entry is cut to the bound before an uncount takes one away.
  EXPECT_TRUE(UpdateProcessCount(false));
  EXPECT_EQ(owners.Processes[2].Count, most - 1);
}

// One stray write into either record of a live connection's slot (the owner table's entry or the
// slot's own) frees nothing, however many passes run, and the status tick writes it back from the
// other; only both records saying the holder is gone free the slot.
TEST_F(ReclaimTest, OneStrayWriteIntoEitherRecordFreesNothingInUse) {
  TZelQueue mine(TZelQueue::sdClient);
  const int n = mine.SlotIndex();
  TClientSlot& slot = *server->GetSlot(n);
  uint32_t& owner = server->Owners().SlotOwner[n];
  const uint32_t me = CurrentProcessId();
  constexpr uint32_t kDead = 999999;
  const auto alive = [](uint32_t pid) { return pid != kDead && ProcessExists(pid); };
  const struct {
    const char* name;
    std::function<void()> write;
  } strays[] = {
      {"owner entry zeroed", [&] { owner = 0; }},
      {"owner entry names a dead process", [&] { owner = kDead; }},
      {"slot record zeroed", [&] { SetSlotHolder(slot, 0); }},
      {"slot record names a dead process", [&] { SetSlotHolder(slot, kDead); }},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.name);
    stray.write();
    TReclaimState state;
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(ReclaimDeadProcesses(*server, alive, state), TReclaimResult{});
    }
    EXPECT_EQ(server->Header().SlotMask, 1u << n);
    EXPECT_EQ(SlotsWithLiveOwners(*server), 1u << n);
    EXPECT_TRUE(RewriteSlotsAndCount(*server, kMutexWaitMs));
    EXPECT_EQ(owner, me);
    EXPECT_EQ(SlotHolder(slot), me);
  }

  owner = kDead;
  SetSlotHolder(slot, kDead);
  EXPECT_EQ(ReclaimDeadProcesses(*server, alive).Slots, 1);
  EXPECT_EQ(server->Header().SlotMask, 0);
}

// A release that cannot have the mutex (another participant holds it past the wait) gives the
// slot up: it stays taken, so nobody else gets it, until the holder of the mutex lets go; then
// the reclaim frees it after its grace pass, rings and tables cleared.
TEST_F(ReclaimTest, ASlotGivenUpForWantOfTheMutexIsFreedByTheReclaim) {
  auto client = std::make_unique<TZelQueue>(TZelQueue::sdClient);
  const int n = client->SlotIndex();
  TClientSlot& slot = *server->GetSlot(n);
  TMessageRecord record{};
  record.Type = 0x30;
  record.Length = 4;
  ASSERT_TRUE(client->Put(&slot.RequestRing, &record));
  slot.CanFilter[0].Mode = 1;

  std::promise<bool> held;
  std::promise<void> letGo;
  std::thread holder([&] {
    const bool locked = server->Lock(kMutexWaitMs);
    held.set_value(locked);
    letGo.get_future().wait();
    if (locked) server->Unlock();
  });
  EXPECT_TRUE(held.get_future().get());
  EXPECT_FALSE(client->GiveBackSlot());
  EXPECT_EQ(client->SlotIndex(), -1);
  EXPECT_TRUE(server->GivenUp(n));
  EXPECT_EQ(server->Header().SlotMask, 1u << n);
  EXPECT_EQ(SlotsWithLiveOwners(*server), 0);
  letGo.set_value();
  holder.join();

  TReclaimState state;
  EXPECT_EQ(ReclaimDeadProcesses(*server, state), TReclaimResult{});
  EXPECT_EQ(ReclaimDeadProcesses(*server, state).Slots, 1);
  EXPECT_EQ(server->Header().SlotMask, 0);
  EXPECT_EQ(slot.RequestRing.ReadIndex, slot.RequestRing.WriteIndex);
  EXPECT_EQ(slot.CanFilter[0].Mode, 0);
  client.reset();  // holds nothing any more
  EXPECT_EQ(server->Header().SlotMask, 0);
}

}  // namespace
}  // namespace tola
