/*
 * Tests drive a TUpdateProcedure through a FakeHost and a FakeTickSource, checking the exact
 * payloads sent, the state reached, the progress reported and the error count. The fixture binds
 * one host and one tick source to the procedure, and Tick advances the clock by one timer interval
 * before each step, so every time-out is measured in steps. Acks are fed by hand, or by
 * RunWithAnsweringDevice, which acts as a device that accepts everything. Tests make the device
 * vanish or return by flipping the host's open and deviceBack flags between steps.
 */
#include "flashtool/UpdateProcedure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/helpers/FakeTickSource.h"

namespace tola::flash {

// Lets gtest print a TUpdateState as its number in failure messages.
void PrintTo(TUpdateState state, std::ostream* out) {
  *out << "state " << static_cast<int>(state);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Payloads as the procedure sends them; the first byte is the kind that Ack echoes back.
const Bytes kReprogram{0x10, 0x01};
const Bytes kNormal{0x10, 0x00};
// The erase payload sent when Start's third argument is 0; with 12 the middle bytes differ (see
// the reprogram-mode test).
const Bytes kEraseSector4{0x0B, 0x04, 0xFF};
// The extended linear address record of 0, ahead of the file's first record.
const Bytes kAddressBase{0x11, 0x07, 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA};

// Records every payload and progress report; whether the device is present is set by the tests
// through open and deviceBack.
class FakeHost : public TUpdateHost {
 public:
  bool IsDeviceOpen() const override { return open; }
  void SendAdapterMessage(const uint8_t* payload, int length) override {
    sent.emplace_back(payload, payload + length);
  }
  // Succeeds, and reopens the device, only while deviceBack is true; the count and last path let
  // tests check the search.
  bool FindAndSelectDevice(const std::string& path) override {
    ++searches;
    lastPath = path;
    if (!deviceBack) return false;
    open = true;
    return true;
  }
  void SetProgress(int percent) override { progress.push_back(percent); }
  void UpdateFinished(bool success) override { finished = success; }

  // Number of times this exact payload was sent, in any position.
  size_t Count(const Bytes& payload) const {
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), payload));
  }

  bool open = true;
  bool deviceBack = true;
  int searches = 0;
  std::string lastPath;
  std::vector<Bytes> sent;
  std::vector<int> progress;
  // Empty until UpdateFinished is called, so "not finished" differs from "finished with failure".
  std::optional<bool> finished;
};

class UpdateProcedureTest : public ::testing::Test {
 protected:
  // Status 1 is taken as acceptance; 0 is a refusal that must change nothing.
  void Ack(uint8_t type, uint8_t status = 1) {
    const Bytes ack{0x01, type, status};
    procedure_.AdapterMessageReceived(ack.data(), static_cast<int>(ack.size()));
  }
  // One 30 ms timer step.
  void Tick(int count = 1) {
    // The clock moves first, so the step sees the time as already past this interval.
    for (int i = 0; i < count; ++i) {
      ticks_.Advance(TUpdateProcedure::kTimerInterval);
      procedure_.Tick();
    }
  }
  // Acknowledges whatever the procedure asks for until it stops (or `limit` steps pass).
  void RunWithAnsweringDevice(int limit = 10000) {
    // The limit keeps a procedure that never stops from hanging the test.
    for (int i = 0; i < limit && procedure_.Running(); ++i) {
      const size_t before = host_.sent.size();
      Tick();
      // Acks only the payloads sent during this step, each with the kind of its first byte.
      for (size_t k = before; k < host_.sent.size(); ++k) Ack(host_.sent[k][0]);
    }
  }

  test::FakeTickSource ticks_{5000};
  FakeHost host_;
  // Declared after host_ and ticks_ so that both exist before the procedure is built from them.
  TUpdateProcedure procedure_{host_, ticks_};
};

TEST_F(UpdateProcedureTest, NormalModeDeviceGoesThroughEveryStepAndEndsDone) {
  procedure_.Start(0, "dev", 0, {":0400000001020304F2", ":", ":00000001FF"});
  EXPECT_TRUE(procedure_.InProgress());
  RunWithAnsweringDevice();
  EXPECT_EQ(procedure_.State(), usDone);
  EXPECT_EQ(host_.finished, true);
  EXPECT_FALSE(procedure_.Running());
  EXPECT_FALSE(procedure_.InProgress());

  // The full sequence for mode 0: reprogram, erase, address base, each record, then back to normal
  // mode.
  const std::vector<Bytes> expected{
      kReprogram,
      kEraseSector4,
      kAddressBase,
      {0x11, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF2},
      {0x11, 0x05, 0x00, 0x00, 0x00, 0x01, 0xFF},  // ":" yields nothing and is skipped
      kNormal,
  };
  EXPECT_EQ(host_.sent, expected);
  EXPECT_EQ(host_.progress.back(), 100);
}

TEST_F(UpdateProcedureTest, ADeviceAlreadyInReprogramModeStartsWithTheErase) {
  // Both modes skip the reprogram request, so the first payload is already the erase.
  for (const uint8_t mode : {1, 2}) {
    host_.sent.clear();
    procedure_.Start(mode, "dev", 12, {":00000001FF"});
    Tick();
    ASSERT_FALSE(host_.sent.empty());
    EXPECT_EQ(host_.sent.front(), (Bytes{0x0B, 2, 3, 0xFF}));
    EXPECT_EQ(procedure_.State(), usWaitErase);
  }
}

// A device left in reprogram mode by a broken-off update still holds that update's address base;
// the retry starts at the erase, and its records must land where the file's check placed them.
TEST_F(UpdateProcedureTest, EachUpdateStartsItsRecordsFromAddressBaseZero) {
  for (const uint8_t mode : {0, 1}) {
    host_.sent.clear();
    procedure_.Start(mode, "dev", 0, {":0400100001020304E2", ":00000001FF"});
    RunWithAnsweringDevice();
    ASSERT_EQ(procedure_.State(), usDone);
    const auto base = std::find(host_.sent.begin(), host_.sent.end(), kAddressBase);
    ASSERT_NE(base, host_.sent.end()) << "mode " << int{mode};
    // The address base comes right after the erase and is sent exactly once, whatever the mode.
    EXPECT_EQ(*(base - 1), kEraseSector4);
    EXPECT_EQ((*(base + 1))[2], 0x04) << "the file's first record follows";
    EXPECT_EQ(host_.Count(kAddressBase), 1u);
  }
  // Without records there is nothing to place.
  host_.sent.clear();
  // Empty record list: the procedure still runs to the end but sends no address base.
  procedure_.Start(1, "dev", 0, {});
  RunWithAnsweringDevice();
  EXPECT_EQ(host_.Count(kAddressBase), 0u);
}

TEST_F(UpdateProcedureTest, ProgressFollowsTheRecordIndex) {
  procedure_.Start(1, "dev", 0, TRecordLines(std::vector<std::string>(200, ":00")));
  RunWithAnsweringDevice();
  ASSERT_EQ(procedure_.State(), usDone);
  // Start 0, erased +1, then index * 100 / 200 before each record, then 100.
  std::vector<int> expected{0, 1};
  // For example, i = 1 gives 0 and i = 199 gives 99, so 100 appears only at the end.
  for (int i = 0; i < 200; ++i) expected.push_back(i * 100 / 200);
  expected.push_back(100);
  EXPECT_EQ(host_.progress, expected);
}

TEST_F(UpdateProcedureTest, ARestartingDeviceIsFoundAgainUnderItsPath) {
  procedure_.Start(0, "/sys/devices/usb1/1-1", 0, {":00"});
  Tick(2);             // request sent, waiting
  host_.open = false;  // the device restarts: its removal closed it
  host_.deviceBack = false;
  // Three steps without the device: the procedure notices the loss and starts searching.
  Tick(3);
  EXPECT_EQ(procedure_.State(), usFindDevice);
  host_.deviceBack = true;
  Tick();
  EXPECT_EQ(host_.lastPath, "/sys/devices/usb1/1-1");
  EXPECT_EQ(procedure_.State(), usErase);
  RunWithAnsweringDevice();
  EXPECT_EQ(procedure_.State(), usDone);
}

TEST_F(UpdateProcedureTest, ADeviceThatDoesNotComeBackWithinTenSecondsFailsTheUpdate) {
  procedure_.Start(0, "dev", 0, {":00"});
  Tick(2);
  host_.open = false;
  host_.deviceBack = false;
  // 320 steps are 9600 ms, still under ten seconds; 20 more reach 10200 ms and the search fails.
  Tick(320);
  EXPECT_EQ(procedure_.State(), usFindDevice);
  Tick(20);
  EXPECT_EQ(procedure_.State(), usFailed);
  EXPECT_EQ(host_.finished, false);
  EXPECT_FALSE(procedure_.Running());
}

TEST_F(UpdateProcedureTest, TheReprogramRequestIsResentEverySixTicksAndTimesOut) {
  procedure_.Start(0, "dev", 0, {":00"});
  // 334 steps: the first request plus one every six steps, 1 + 55 = 56 sends.
  Tick(1 + 333);
  EXPECT_EQ(host_.Count(kReprogram), 1u + 333 / 6);
  EXPECT_EQ(procedure_.ErrorCount(), 0);
  Tick(4);  // four ticks past the limit
  // Each step past the limit adds one error; the fifth ends the update.
  EXPECT_EQ(procedure_.ErrorCount(), 4);
  Tick();
  EXPECT_EQ(procedure_.State(), usFailed);
}

TEST_F(UpdateProcedureTest, EraseTimeOutsResendUntilTheFourthThenFail) {
  procedure_.Start(1, "dev", 0, {":00"});
  Tick();  // erase sent
  // Four time-outs of 533 steps each: the first send plus four resends make five, and the next
  // step fails.
  Tick(533 * 4);
  EXPECT_EQ(host_.Count(kEraseSector4), 5u);
  EXPECT_EQ(procedure_.State(), usWaitErase);
  Tick();
  EXPECT_EQ(procedure_.State(), usFailed);
}

TEST_F(UpdateProcedureTest, ARecordTimeOutSendsTheSameRecordAgainAndAnAckClearsTheCount) {
  procedure_.Start(1, "dev", 0, {":0102", ":0304"});
  Tick();
  Ack(0x0B);
  Tick(3);  // erased, start, the address base sent
  ASSERT_EQ(host_.sent.back(), kAddressBase);
  // 400 steps without an ack count one error; the resend follows on the next step.
  Tick(400);  // unanswered: sent again
  EXPECT_EQ(procedure_.ErrorCount(), 1);
  Tick();
  EXPECT_EQ(host_.Count(kAddressBase), 2u);
  Ack(0x11);
  // An ack resets the error count but leaves the index at 0, since it answered the address base,
  // not a record.
  EXPECT_EQ(procedure_.ErrorCount(), 0);
  EXPECT_EQ(procedure_.RecordIndex(), 0);
  Tick();  // the first record
  const Bytes first{0x11, 0x02, 0x01, 0x02};
  ASSERT_EQ(host_.sent.back(), first);
  Tick(400);
  EXPECT_EQ(procedure_.ErrorCount(), 1);
  Tick();
  EXPECT_EQ(host_.Count(first), 2u);
  Ack(0x11);
  EXPECT_EQ(procedure_.ErrorCount(), 0);
  EXPECT_EQ(procedure_.RecordIndex(), 1);
}

TEST_F(UpdateProcedureTest, RefusalsWrongKindsAndShortAcksChangeNothing) {
  procedure_.Start(1, "dev", 0, {":00"});
  Tick();
  ASSERT_EQ(procedure_.State(), usWaitErase);
  Ack(0x0B, 0);  // refused
  Ack(0x11);     // a record ack outside state 9
  Ack(0x10);     // a mode ack outside states 2 and 11
  const Bytes shortAck{0x01, 0x0B};
  procedure_.AdapterMessageReceived(shortAck.data(), 2);
  // A null payload is ignored even though its length claims three bytes.
  procedure_.AdapterMessageReceived(nullptr, 3);
  EXPECT_EQ(procedure_.State(), usWaitErase);
  EXPECT_EQ(procedure_.RecordIndex(), 0);
}

TEST_F(UpdateProcedureTest, TimeOutsAddUpAcrossStates) {
  procedure_.Start(0, "dev", 0, {":00"});
  // 336 steps: two steps past the reprogram limit, so two errors already.
  Tick(1 + 335);
  EXPECT_EQ(procedure_.ErrorCount(), 2);
  host_.open = false;  // disappears only now
  Tick(3);             // state 2 notices, state 3 finds it again, state 4 sends the erase
  EXPECT_EQ(procedure_.State(), usWaitErase);
  // Two erase time-outs add to the two earlier errors rather than starting over, reaching four.
  Tick(533 * 2);
  EXPECT_EQ(procedure_.ErrorCount(), 4);
  Tick();
  EXPECT_EQ(procedure_.State(), usFailed);
}

TEST_F(UpdateProcedureTest, WaitingForNormalModeEndsEvenWhenTheDeviceDoesNotReturn) {
  procedure_.Start(1, "dev", 0, {});
  Tick();
  Ack(0x0B);
  Tick(4);  // erased, start, no records, leave: mtSetMode {0} sent
  ASSERT_EQ(procedure_.State(), usWaitNormal);
  host_.open = false;
  host_.deviceBack = false;
  // 332 steps are 9960 ms, just under ten seconds.
  Tick(10000 / 30 - 1);
  EXPECT_EQ(procedure_.State(), usWaitNormal);
  EXPECT_TRUE(host_.searches > 0);  // it looks for the restarted device meanwhile
  // Past ten seconds the update is reported as successful, yet the state stays usWaitNormal while
  // the procedure stops.
  Tick(2);
  EXPECT_EQ(host_.finished, true);
  EXPECT_EQ(procedure_.State(), usWaitNormal);
  EXPECT_FALSE(procedure_.Running());
}

TEST_F(UpdateProcedureTest, WaitingForNormalModeResendsOnEachTickAndFailsAfterFour) {
  procedure_.Start(1, "dev", 0, {});
  Tick();
  Ack(0x0B);
  Tick(4);
  Tick(4);
  // The first send plus one resend on each of the four later steps.
  EXPECT_EQ(host_.Count(kNormal), 5u);
  Tick();
  EXPECT_EQ(procedure_.State(), usFailed);
}

TEST_F(UpdateProcedureTest, TickCountsThatWrapDoNotEndTheSearchEarly) {
  // Starts 256 counts below the 32-bit wrap, so the clock wraps early in the 100 steps that
  // follow.
  ticks_.Set(0xFFFFFF00u);
  procedure_.Start(0, "dev", 0, {":00"});
  Tick(2);
  host_.open = false;
  host_.deviceBack = false;
  Tick(100);  // 3 s, across the wrap
  EXPECT_EQ(procedure_.State(), usFindDevice);
  EXPECT_EQ(procedure_.ErrorCount(), 0);
}

TEST_F(UpdateProcedureTest, AStepDuringAStepDoesNothing) {
  // The host shows the outcome in a modal box, whose message loop can run a timer step.
  struct ReentrantHost : FakeHost {
    // Set after the procedure is built, since the procedure needs the host first.
    TUpdateProcedure* procedure = nullptr;
    int finishes = 0;
    void UpdateFinished(bool success) override {
      ++finishes;
      // A step run from inside the finish callback, as a modal box's message loop would.
      procedure->Tick();
      FakeHost::UpdateFinished(success);
    }
  } host;
  TUpdateProcedure procedure(host, ticks_);
  host.procedure = &procedure;
  procedure.Start(1, "dev", 0, {});
  for (int i = 0; i < 5 && procedure.Running(); ++i) procedure.Tick();
  const Bytes eraseAck{0x01, 0x0B, 0x01};
  procedure.AdapterMessageReceived(eraseAck.data(), 3);
  for (int i = 0; i < 10 && procedure.Running(); ++i) procedure.Tick();
  // The nested step must not finish the update a second time.
  EXPECT_EQ(host.finishes, 1);
}

}  // namespace
}  // namespace tola::flash
