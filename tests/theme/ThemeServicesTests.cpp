/*
 * Tests how the theme library is bound, reference-counted and unbound, and how TThemeServices and
 * TThemeManager use its entries. ThemeBindingTest loads a fake library whose answers are set
 * through Controls() and whose calls are logged as strings, so each test checks both results and
 * the exact sequence of calls. ShimLibraryTest loads the system's own visual-styles library and
 * calls its entries directly. Every fixture must call InitThemeLibrary before using the entries,
 * and its TearDown finalizes the library before clearing the file setting.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QWidget>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/helpers/TestEnvironment.h"
#include "tests/theme/FakeThemeLibrary.h"
#include "theme/Thememgr.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace tola::theme {
namespace {

using test::Calls;
using test::Controls;
using test::FakeControls;
using test::FakeLibrary;

// Treats the entry table as kThemeEntryCount consecutive pointers and counts the non-null ones, so
// a test can see at once how many entries a load bound or an unload cleared.
int BoundEntries() {
  const auto* entries = reinterpret_cast<void* const*>(&ThemeEntries());
  int bound = 0;
  for (int i = 0; i < kThemeEntryCount; ++i) bound += entries[i] != nullptr ? 1 : 0;
  return bound;
}

class ThemeBindingTest : public ::testing::Test {
 protected:
  // Every ThemeBindingTest starts from the fake; a test that wants another library sets it again
  // before its first InitThemeLibrary.
  void SetUp() override { SetThemeLibraryFile(FakeLibrary()); }
  // Finalizes first, so a test that leaves references behind cannot keep the library bound for the
  // next fixture.
  void TearDown() override {
    FinalizeThemeLibrary();
    SetThemeLibraryFile("");
  }
};

TEST_F(ThemeBindingTest, ReferencesKeepTheLibraryUntilTheLastOneGoes) {
  EXPECT_TRUE(InitThemeLibrary());
  // A second Init only adds a user; the entries stay bound until the count returns to zero.
  EXPECT_TRUE(InitThemeLibrary());
  EXPECT_EQ(ThemeLibraryUsers(), 2);
  FreeThemeLibrary();
  // After one of the two Frees the table is still fully bound, with one user left.
  EXPECT_EQ(BoundEntries(), 14);  // what the fake exports
  EXPECT_NE(ThemeEntries().OpenThemeData, nullptr);
  EXPECT_EQ(ThemeEntries().DrawThemeIcon, nullptr);  // not exported: empty, no error
  FreeThemeLibrary();
  EXPECT_EQ(ThemeLibraryUsers(), 0);
  EXPECT_EQ(BoundEntries(), 0);
  // A Free with no matching Init must not drive the count negative, or a later Init would not bind
  // again.
  FreeThemeLibrary();  // unmatched: stays at 0
  EXPECT_EQ(ThemeLibraryUsers(), 0);
}

// A failed load still counts its user, so the caller must still call Free to balance it.
TEST_F(ThemeBindingTest, AMissingLibraryLeavesEveryEntryEmpty) {
  SetThemeLibraryFile(tola::test::BinDirectory() + "/libno_such_uxtheme.so");
  EXPECT_FALSE(InitThemeLibrary());
  EXPECT_EQ(ThemeLibraryUsers(), 1);  // counted all the same
  EXPECT_EQ(BoundEntries(), 0);
  EXPECT_FALSE(UseThemes());
  {
    // With nothing bound, the services report themes unavailable and disabled and give no handle,
    // rather than failing.
    TThemeServices services(nullptr);
    EXPECT_FALSE(services.ThemesAvailable());
    EXPECT_FALSE(services.GetThemesEnabled());
    EXPECT_EQ(services.GetTheme(teButton), nullptr);
  }
  FreeThemeLibrary();
  EXPECT_EQ(ThemeLibraryUsers(), 0);
}

TEST_F(ThemeBindingTest, UseThemesAsksTheActiveThemeOnlyForAThemedApplication) {
  // Before any Init, UseThemes answers false without touching the fake's log.
  EXPECT_FALSE(UseThemes());  // not loaded: nothing is called
  ASSERT_TRUE(InitThemeLibrary());
  const FakeControls fake = Controls();
  ASSERT_NE(fake.calls, nullptr);
  // Each case sets the fake's answers and lists the calls UseThemes must make; IsThemeActive is
  // asked only after IsAppThemed returned nonzero.
  const struct {
    BOOL themed, active;
    bool use;
    Calls calls;
  } cases[] = {
      {1, 1, true, {"IsAppThemed", "IsThemeActive"}},
      {1, 0, false, {"IsAppThemed", "IsThemeActive"}},
      {0, 1, false, {"IsAppThemed"}},
  };
  for (const auto& c : cases) {
    fake.answer(c.themed, c.active, STAP_ALLOW_CONTROLS);
    // The log is cleared per case so only this case's calls are compared.
    fake.calls->clear();
    EXPECT_EQ(UseThemes(), c.use);
    EXPECT_EQ(*fake.calls, c.calls);
  }
}

// In use needs both app-themed and theme-active; enabled also needs STAP_ALLOW_CONTROLS, so
// non-client permission alone leaves themes in use but disabled.
TEST_F(ThemeBindingTest, ThemesAreEnabledOnlyWithControlsAllowed) {
  ASSERT_TRUE(InitThemeLibrary());
  const FakeControls fake = Controls();
  const struct {
    BOOL themed, active;
    uint32_t properties;
    bool inUse, enabled;
  } cases[] = {
      {1, 1, STAP_ALLOW_CONTROLS, true, true},
      {1, 1, STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT, true, true},
      {1, 1, STAP_ALLOW_NONCLIENT, true, false},
      {1, 0, STAP_ALLOW_CONTROLS, false, false},
      {0, 1, STAP_ALLOW_CONTROLS, false, false},
  };
  for (const auto& c : cases) {
    fake.answer(c.themed, c.active, c.properties);
    // A fresh services object per case, so each one reads the answers just set.
    TThemeServices services(nullptr);
    EXPECT_TRUE(services.ThemesAvailable());
    EXPECT_EQ(services.ThemesInUse(), c.inUse);
    EXPECT_EQ(services.GetThemesEnabled(), c.enabled);
  }
}

TEST_F(ThemeBindingTest, AThemeChangeClosesTheHandlesAndTheyOpenAgain) {
  ASSERT_TRUE(InitThemeLibrary());
  const FakeControls fake = Controls();
  fake.answer(1, 1, STAP_ALLOW_CONTROLS);
  QWidget window;
  TThemeServices services(&window);
  int changes = 0;
  // Counts OnThemeChange calls to show that one change event triggers exactly one notification.
  services.OnThemeChange = [&](TThemeServices&) { ++changes; };
  fake.calls->clear();
  const HTHEME first = services.GetTheme(teButton);
  // The handle is cached: the second GetTheme returns the same value and the log holds a single
  // OpenThemeData.
  EXPECT_EQ(services.GetTheme(teButton), first);
  EXPECT_EQ(*fake.calls, Calls{"OpenThemeData button"});

  // A ThemeChange event sent to the services' window closes every handle, so none is left stale
  // for the new theme.
  QEvent change(QEvent::ThemeChange);
  QApplication::sendEvent(&window, &change);
  EXPECT_EQ(changes, 1);
  for (const HTHEME handle : services.ThemeHandles()) EXPECT_EQ(handle, nullptr);
  fake.calls->clear();
  services.GetTheme(teButton);
  EXPECT_EQ(fake.calls->front(), "OpenThemeData button");
}

// Checks the part and state numbers each drawing call passes on, and which calls are skipped.
TEST_F(ThemeBindingTest, DrawingPassesPartAndStateAndColoursFollowTheRules) {
  ASSERT_TRUE(InitThemeLibrary());
  const FakeControls fake = Controls();
  fake.answer(1, 1, STAP_ALLOW_CONTROLS);
  QWidget window;
  TThemeServices services(&window);
  fake.calls->clear();
  const auto pushHot = TThemeServices::GetElementDetails(tbPushButtonHot);
  const QRect rect(0, 0, 20, 10);
  services.DrawElement(nullptr, pushHot, rect);
  services.DrawElement(nullptr, pushHot, rect, &rect);
  // The fake insets the content by 3 pixels on each side: 20 by 10 gives 14 by 4 at (3, 3).
  EXPECT_EQ(services.ContentRect(nullptr, pushHot, rect), QRect(3, 3, 14, 4));
  services.DrawEdge(nullptr, TThemeServices::GetElementDetails(trBandNormal), rect, EDGE_SUNKEN,
                    BF_RECT);
  // The group box is drawn through the button theme already open, so no second OpenThemeData
  // appears; the log shows part 4, state 1.
  services.DrawText(nullptr, TThemeServices::GetElementDetails(tbGroupBoxNormal), "Cap", rect, 5,
                    0);
  // DrawThemeIcon is unbound in the fake, so DrawIcon leaves no log line.
  services.DrawIcon(nullptr, pushHot, rect, nullptr, 0);           // empty entry: never called
  // Without element details the parent background is drawn without asking about transparency.
  services.DrawParentBackground(&window, nullptr, nullptr, true);  // no details: draws
  services.DrawParentBackground(&window, nullptr, &pushHot, true, &rect);  // part 1: transparent
  const auto groupBox = TThemeServices::GetElementDetails(tbGroupBoxNormal);
  services.DrawParentBackground(&window, nullptr, &groupBox, true);  // opaque: nothing
  // A plain colour is returned as it is with no call.
  EXPECT_EQ(services.ColorToRGB(0x00FF00, &pushHot), 0x00FF00u);
  // Without details a system colour is returned unchanged; with details it is looked up through
  // GetThemeSysColor with index 15, which the fake answers with 0x123456.
  EXPECT_EQ(services.ColorToRGB(kSystemColorFlag | 15, nullptr), kSystemColorFlag | 15);
  EXPECT_EQ(services.ColorToRGB(kSystemColorFlag | 15, &pushHot), 0x123456u);

  // The rebar theme is opened only when the first rebar element is drawn, after the button calls.
  const Calls expected{
      "OpenThemeData button",
      "DrawThemeBackground 1 2",
      "DrawThemeBackground 1 2 clip",
      "GetThemeBackgroundContentRect 1 2",
      "OpenThemeData rebar",
      "DrawThemeEdge 3 1 10 15",
      "DrawThemeText 4 1 Cap 5",
      "DrawThemeParentBackground",
      "IsThemeBackgroundPartiallyTransparent 1 2",
      "DrawThemeParentBackground bounds",
      "IsThemeBackgroundPartiallyTransparent 4 1",
      "GetThemeSysColor 15",
  };
  EXPECT_EQ(*fake.calls, expected);
}

// The desktop's changes reach the application, never the hidden window: each one is taken in once,
// by the services and by the manager, and the handles are closed.
TEST_F(ThemeBindingTest, ADesktopPaletteStyleOrThemeChangeReachesServicesAndManager) {
  ASSERT_TRUE(InitThemeLibrary());
  const FakeControls fake = Controls();
  fake.answer(1, 1, STAP_ALLOW_CONTROLS);
  // ThemeServices() is the shared instance; it takes its own library reference, so the Free just
  // after leaves the entries bound.
  TThemeServices& services = ThemeServices();
  FreeThemeLibrary();  // the services hold it
  TThemeManager manager;
  int serviceChanges = 0, managerChanges = 0;
  services.OnThemeChange = [&](TThemeServices&) { ++serviceChanges; };
  manager.OnThemeChange = [&](TThemeManager&) { ++managerChanges; };
  // Tells apart a change delivered once to the application from one that also comes through a
  // visible window.
  QWidget shown;  // a window on screen hears the change too: still one change
  shown.show();

  // The palette and style are saved so the test can restore them for later tests.
  const QPalette palette = QApplication::palette();
  const QString style = QApplication::style()->name();
  // A palette change, a style change and a ThemeChange event sent to the application each count as
  // one theme change.
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"palette",
       [] {
         QPalette changed = QApplication::palette();
         changed.setColor(QPalette::Window, QColor(1, 2, 3));
         QApplication::setPalette(changed);
       }},
      {"style", [] { QApplication::setStyle("Windows"); }},
      {"theme",
       [] {
         QEvent change(QEvent::ThemeChange);
         QApplication::sendEvent(QApplication::instance(), &change);
       }},
  };
  for (const auto& c : cases) {
    // Reopens the button handle before each case, so the closing of handles can be observed for
    // every kind of change.
    services.GetTheme(teButton);
    ASSERT_NE(services.ThemeHandles()[teButton], nullptr);
    serviceChanges = managerChanges = 0;
    c.make();
    // Posted change events are handled here, before the counters are read.
    QApplication::processEvents();
    EXPECT_EQ(serviceChanges, 1) << c.change;
    EXPECT_EQ(managerChanges, 1) << c.change;
    EXPECT_EQ(services.ThemeHandles()[teButton], nullptr) << c.change;
  }
  // Restores the application's palette and style and handles the resulting events while the
  // counters are still connected.
  QApplication::setPalette(palette);
  QApplication::setStyle(style);
  QApplication::processEvents();
  // The callback refers to this test's local counters, so it is cleared before the shared services
  // are freed.
  services.OnThemeChange = nullptr;
  FreeThemeServices();
}

// The visual-styles library of this system, driven through its entries as the services drive it.
class ShimLibraryTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp skips the test body when the system library cannot be loaded.
  void SetUp() override {
    SetThemeLibraryFile(test::ShimLibrary());
    ASSERT_TRUE(InitThemeLibrary());
  }
  void TearDown() override {
    FinalizeThemeLibrary();
    SetThemeLibraryFile("");
  }
  // A reference to the shared entry table, bound by SetUp's InitThemeLibrary.
  const TThemeEntries& entries_ = ThemeEntries();
  // An off-screen 40 by 20 image to paint on, so drawing needs no visible window.
  QImage image_{QSize(40, 20), QImage::Format_ARGB32};
};

TEST_F(ShimLibraryTest, AHandleOutlivesItsWindowAndDrawsWithTheApplicationsStyle) {
  auto window = std::make_unique<QWidget>();
  TThemeServices services(window.get());
  const auto pushButton = TThemeServices::GetElementDetails(tbPushButtonNormal);
  ASSERT_NE(services.GetTheme(teButton), nullptr);
  window.reset();
  // With its window destroyed, UnloadThemeData keeps the handles instead of closing them.
  services.UnloadThemeData();  // the window is gone: its handles stay
  ASSERT_NE(services.ThemeHandles()[teButton], nullptr);
  QPainter dc(&image_);
  services.DrawElement(&dc, pushButton, QRect(0, 0, 40, 20));
  EXPECT_EQ(services.ContentRect(&dc, pushButton, QRect(0, 0, 40, 20)).isEmpty(), false);
  // S_OK shows the handle was still open and is now closed by the test itself.
  EXPECT_EQ(entries_.CloseThemeData(services.ThemeHandles()[teButton]), S_OK);  // kept: ours now
}

TEST_F(ShimLibraryTest, ASecondCloseOfOneHandleIsRefused) {
  const HTHEME theme = entries_.OpenThemeData(nullptr, u"button");
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(entries_.CloseThemeData(theme), S_OK);
  // A second close of the same handle returns E_HANDLE instead of acting on it again.
  EXPECT_EQ(entries_.CloseThemeData(theme), E_HANDLE);
  QPainter dc(&image_);
  const TRect rect{0, 0, 40, 20};
  // Drawing with a closed handle fails with E_FAIL rather than drawing.
  EXPECT_EQ(entries_.DrawThemeBackground(theme, &dc, 1, 1, &rect, nullptr), E_FAIL);
}

// A closed handle stays refused when new ones are opened after it: a handle is never given out
// twice, so a stale one can never reach another caller's theme.
TEST_F(ShimLibraryTest, AClosedHandleIsNeverGivenOutAgain) {
  const HTHEME stale = entries_.OpenThemeData(nullptr, u"button");
  ASSERT_NE(stale, nullptr);
  ASSERT_EQ(entries_.CloseThemeData(stale), S_OK);
  std::vector<HTHEME> fresh;
  // Sixteen opens after the close must all avoid the stale value.
  for (int i = 0; i < 16; ++i) {
    fresh.push_back(entries_.OpenThemeData(nullptr, u"button"));
    EXPECT_NE(fresh.back(), stale);
  }
  QPainter dc(&image_);
  const TRect rect{0, 0, 40, 20};
  EXPECT_EQ(entries_.DrawThemeBackground(stale, &dc, 1, 1, &rect, nullptr), E_FAIL);
  EXPECT_EQ(entries_.CloseThemeData(stale), E_HANDLE);
  // Closes every fresh handle so the library holds none when TearDown runs.
  for (const HTHEME theme : fresh) EXPECT_EQ(entries_.CloseThemeData(theme), S_OK);
}

// Away from the push button's own margin, the content of a part and of an edge is the rectangle
// less two pixels on every side.
TEST_F(ShimLibraryTest, ContentRectanglesLieTwoPixelsInside) {
  const HTHEME theme = entries_.OpenThemeData(nullptr, u"button");
  QPainter dc(&image_);
  // Two pixels in on each side: (10, 20, 50, 35) becomes (12, 22, 48, 33).
  const TRect rect{10, 20, 50, 35};
  const TRect inside{12, 22, 48, 33};
  TRect content;
  // Part 3 avoids part 1, the push button, which has a margin of its own.
  ASSERT_EQ(entries_.GetThemeBackgroundContentRect(theme, &dc, 3, 1, &rect, &content), S_OK);
  EXPECT_TRUE(content == inside);
  content = {};
  // DrawThemeEdge returns its content rectangle through the last argument, with the same inset.
  ASSERT_EQ(entries_.DrawThemeEdge(theme, &dc, 0, 0, &rect, EDGE_SUNKEN, BF_RECT, &content), S_OK);
  EXPECT_TRUE(content == inside);
  entries_.CloseThemeData(theme);
}

TEST_F(ShimLibraryTest, ExtremeStatesAndRectanglesAreClamped) {
  const HTHEME theme = entries_.OpenThemeData(nullptr, u"button");
  QPainter dc(&image_);
  // Spans the whole int range, so any width or margin arithmetic on it would overflow unless
  // clamped.
  const TRect full{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  const TRect small{0, 0, 40, 20};
  for (const int part : {1, 2, 3, 4}) {
    for (const int state : {INT_MIN, -1, 0, INT_MAX}) {
      // The full rectangle as clip and as target, with each extreme state, must all return S_OK.
      EXPECT_EQ(entries_.DrawThemeBackground(theme, &dc, part, state, &small, &full), S_OK);
      EXPECT_EQ(entries_.DrawThemeBackground(theme, &dc, part, state, &full, nullptr), S_OK);
    }
  }
  TRect content;
  EXPECT_EQ(entries_.GetThemeBackgroundContentRect(theme, &dc, 1, 1, &full, &content), S_OK);
  // The content of the full rectangle keeps left below right, so shrinking it did not wrap around.
  EXPECT_LT(content.left, content.right);
  EXPECT_EQ(entries_.DrawThemeEdge(theme, &dc, 0, 0, &full, EDGE_SUNKEN, BF_RECT, &content), S_OK);
  entries_.CloseThemeData(theme);
}

}  // namespace
}  // namespace tola::theme
