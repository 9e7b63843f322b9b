// The main window's logic on a fake server and a fake clock: status texts, statistics rows, the
// channels-off duty, the auto-exit rule and the close question.

#include "server/MainModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/helpers/FakeTickSource.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

struct FakeSource : TStatusSource {
  int16_t state = lsSearching;
  std::string portName = "Port";
  std::string portInfo = "Info";
  uint16_t version = 0x0205;
  uint16_t slotMask = 0;
  uint16_t processCount = 0;
  uint32_t countsMade = 0;
  std::array<uint32_t, 11> counters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::array<uint8_t, 4> status{0x03, 0x11, 0x83, 0x00};
  int channelsOff = 0;
  std::vector<bool> j1708Modes;
  int reclaims = 0;
  int rewrites = 0;
  bool throwOnState = false;
  bool intact = true;
  bool published = true;
  std::vector<bool> publications;
  std::function<void()> onUnpublish;  // what happens in the window after the id is cleared

  int16_t LinkState() override {
    if (throwOnState) throw std::runtime_error("state");
    return state;
  }
  std::string PortName() override { return portName; }
  std::string PortInfo() override { return portInfo; }
  uint16_t AdapterVersion() override { return version; }
  uint16_t SlotMask() override { return slotMask; }
  uint16_t ProcessCount() override { return processCount; }
  uint32_t CountsMade() override { return countsMade; }
  std::array<uint32_t, 11> Counters() override { return counters; }
  std::array<uint8_t, 4> StatusBytes() override { return status; }
  void ChannelsOff() override { ++channelsOff; }
  void SetJ1708Mode(bool on) override { j1708Modes.push_back(on); }
  void ReclaimDeadProcesses() override { ++reclaims; }
  void RewriteHeader() override { ++rewrites; }
  bool ChannelIntact() override { return intact; }
  bool Published() override { return published; }
  void Publish(bool on) override {
    published = on;
    publications.push_back(on);
    if (!on && onUnpublish) onUnpublish();
  }
};

class MainModelTest : public ::testing::Test {
 protected:
  // One timer tick, the clock moved on by the timer's period first.
  bool Tick(bool visible = false) {
    ticks.Advance(TMainModel::kTimerMs);
    return model.Tick(visible);
  }

  FakeSource source;
  test::FakeTickSource ticks;
  TMainModel model{source, ticks};
};

TEST_F(MainModelTest, InitialRowsAndStatusTexts) {
  const TMainView& view = model.View();
  EXPECT_EQ(view.Values[0], "0");
  EXPECT_EQ(view.Values[10], "0");
  EXPECT_EQ(view.Values[11], "?");
  EXPECT_EQ(view.Values[17], "?");
  EXPECT_STREQ(TMainModel::RowDescriptions()[8], "Tola Server Packets Received");

  struct Case {
    int16_t state;
    const char* status;
    const char* port;
  } cases[] = {
      {lsSearching, "Searching", "Port"},
      {lsConnected, "Connected", "Port"},
      {lsStopped, "Stopped", ""},
  };
  for (const Case& c : cases) {
    FakeSource fresh;
    fresh.state = c.state;
    TMainModel m(fresh, ticks);
    m.Tick(false);
    EXPECT_EQ(m.View().Status, c.status);
    EXPECT_EQ(m.View().Port, c.port);
    EXPECT_EQ(m.View().ApplicationsConnected, "Applications Connected:  0");
  }
}

TEST_F(MainModelTest, PortTextsFreezeWhileConnected) {
  source.state = lsConnected;
  Tick();
  source.portName = "Other";
  Tick();
  EXPECT_EQ(model.View().Port, "Port");  // the tick that first saw the link took the texts
  source.state = lsSearching;
  Tick();  // the tick that sees the drop still had the link at its start
  Tick();
  EXPECT_EQ(model.View().Port, "Other");  // and they are taken again after a drop
}

TEST_F(MainModelTest, StatisticsAndVersionOnlyWhileVisible) {
  source.state = lsConnected;
  source.slotMask = 0b1011;
  Tick(false);
  EXPECT_EQ(model.View().Version, "");
  EXPECT_EQ(model.View().Values[0], "0");

  Tick(true);
  const TMainView& view = model.View();
  EXPECT_EQ(view.Version, "Version 2.05");
  EXPECT_EQ(view.Values[0], "1");
  EXPECT_EQ(view.Values[10], "11");
  EXPECT_EQ(view.Values[11], "03");
  EXPECT_EQ(view.Values[12], "250kbps");
  EXPECT_EQ(view.Values[13], "11");
  EXPECT_EQ(view.Values[14], "500kbps");
  EXPECT_EQ(view.Values[15], "83");
  EXPECT_EQ(view.Values[16], "00");
  EXPECT_EQ(view.Values[17], "3");

  source.version = 0xFFFF;  // unknown: the last version stays
  Tick(true);
  EXPECT_EQ(model.View().Version, "Version 2.05");
  source.state = lsSearching;
  Tick(true);
  EXPECT_EQ(model.View().Version, "");
}

TEST(MainModelFormat, BitRatesAndVersions) {
  struct Case {
    uint8_t status;
    std::optional<std::string> text;
  } cases[] = {
      {0x01, "250kbps"},       {0x11, "500kbps"},    {0x21, "1000kbps"},
      {0x10, "Not Available"}, {0x31, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TMainModel::BitRateText(c.status), c.text) << +c.status;
  EXPECT_EQ(TMainModel::FormatVersion(0x0105), "Version 1.05");
  EXPECT_EQ(TMainModel::FormatVersion(0x0C0F), "Version 12.15");
}

TEST_F(MainModelTest, BitRateRowKeepsItsTextForUndefinedRate) {
  source.status[0] = 0x11;
  Tick(true);
  source.status[0] = 0x31;
  Tick(true);
  EXPECT_EQ(model.View().Values[12], "500kbps");
  EXPECT_EQ(model.View().Values[11], "31");
}

TEST_F(MainModelTest, UnusedLinkHasItsChannelsTurnedOffEveryTick) {
  source.state = lsConnected;
  Tick();
  Tick();
  EXPECT_EQ(source.channelsOff, 2);
  EXPECT_EQ(source.j1708Modes, (std::vector<bool>{false, false}));

  source.slotMask = 1;  // a client uses it
  Tick();
  source.slotMask = 0;
  source.state = lsSearching;  // no link
  Tick();
  source.state = lsConnected;
  source.throwOnState = true;  // a failing read counts as searching
  Tick();
  EXPECT_EQ(source.channelsOff, 2);
  EXPECT_EQ(source.reclaims, 5);
}

TEST_F(MainModelTest, AutoExitRule) {
  // Script of process counts per tick, and the tick (1-based) at which the model asks to end.
  struct Case {
    const char* name;
    std::vector<uint16_t> counts;
    int exitTick;             // 0: never within the script
    int briefClientTick = 0;  // a client process counted and gone before this tick looked
  } cases[] = {
      {"no client ever came", std::vector<uint16_t>(30, 0), 0},
      // Tick n runs at t = 400n. Last counted at t=400: the first tick more than 3000 ms later is
      // tick 9 (t=3600).
      {"one client came and went", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
      {"a client returned in time", {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 14},
      {"still there", std::vector<uint16_t>(20, 3), 0},
      {"a client came and went between two ticks", std::vector<uint16_t>(20, 0), 10, 2},
  };
  for (const Case& c : cases) {
    FakeSource fresh;
    test::FakeTickSource clock(0);
    TMainModel m(fresh, clock);
    int exitTick = 0;
    for (size_t i = 0; i < c.counts.size() && exitTick == 0; ++i) {
      fresh.processCount = c.counts[i];
      if (static_cast<int>(i) + 1 == c.briefClientTick) ++fresh.countsMade;
      clock.Advance(TMainModel::kTimerMs);
      if (m.Tick(false)) exitTick = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(exitTick, c.exitTick) << c.name;
  }
}

// The server never leaves a client behind: a live slot holder keeps it, the id is cleared before
// the last look, and a process that came in that window keeps the server (id published again).
TEST_F(MainModelTest, AutoExitClearsTheIdFirstAndNeverLeavesAClientBehind) {
  struct Case {
    const char* name;
    uint16_t slotMask;  // held by a live process on every tick
    std::function<void(FakeSource&)> cameInTheWindow;
    bool exits;
    std::vector<bool> publications;
  } cases[] = {
      {"nobody came", 0, nullptr, true, {false}},
      {"a slot is held", 1, nullptr, false, {}},
      {"counted in the window", 0, [](FakeSource& f) { f.processCount = 1; }, false, {false, true}},
      {"came and went in the window",
       0,
       [](FakeSource& f) { ++f.countsMade; },
       false,
       {false, true}},
      {"took a slot in the window", 0, [](FakeSource& f) { f.slotMask = 1; }, false, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource fresh;
    test::FakeTickSource clock(0);
    TMainModel m(fresh, clock);
    fresh.processCount = 1;
    clock.Advance(TMainModel::kTimerMs);
    EXPECT_FALSE(m.Tick(false));
    fresh.processCount = 0;
    fresh.slotMask = c.slotMask;
    bool exited = false;
    for (int tick = 0; tick < 20 && !exited; ++tick) {
      fresh.onUnpublish = [&] {
        if (c.cameInTheWindow) c.cameInTheWindow(fresh);
        fresh.onUnpublish = nullptr;
      };
      clock.Advance(TMainModel::kTimerMs);
      exited = m.Tick(false);
      if (!fresh.publications.empty()) break;  // the last look has run
    }
    EXPECT_EQ(exited, c.exits);
    EXPECT_EQ(fresh.publications, c.publications);
    EXPECT_EQ(fresh.published, !c.exits);
  }
}

// What another process may have written over is written back on every tick: the id when it is
// not this server's, the header's counts and link state always.
TEST_F(MainModelTest, OverwrittenIdAndHeaderAreWrittenBackAndALostChannelEndsTheServer) {
  source.processCount = 1;
  source.published = false;  // another process wrote over it
  EXPECT_FALSE(Tick());
  EXPECT_EQ(source.publications, std::vector<bool>{true});
  EXPECT_FALSE(Tick());
  EXPECT_EQ(source.publications.size(), 1u);
  EXPECT_EQ(source.rewrites, 2);

  source.intact = false;
  EXPECT_TRUE(Tick());
  EXPECT_EQ(source.rewrites, 2);  // nothing is written into a channel that reaches nobody
}

TEST_F(MainModelTest, CloseQuestionRule) {
  int asked = 0;
  auto answer = [&](bool yes) {
    return [&asked, yes] {
      ++asked;
      return yes;
    };
  };
  EXPECT_TRUE(model.CloseQuery(answer(false)));  // nobody there: no question
  EXPECT_EQ(asked, 0);

  source.slotMask = 1;
  EXPECT_FALSE(model.CloseQuery(answer(false)));
  EXPECT_TRUE(model.CloseQuery(answer(true)));
  EXPECT_EQ(asked, 2);

  // While the question is open, a second request (the auto-exit) is granted once nobody is left,
  // without an answer.
  bool nestedGranted = false;
  EXPECT_FALSE(model.CloseQuery([&] {
    EXPECT_TRUE(model.QuestionShown());
    EXPECT_FALSE(model.CloseQuery(answer(true)));  // clients still there: refused, not asked
    source.slotMask = 0;
    nestedGranted = model.CloseQuery(answer(true));
    return false;
  }));
  EXPECT_TRUE(nestedGranted);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(model.QuestionShown());
}

}  // namespace
}  // namespace tola
