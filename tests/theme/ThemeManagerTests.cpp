/*
 * Tests TThemeManager against the fake library. It covers main and sub-manager roles and their
 * options, sorting collected controls into per-family lists, vetoes, late-shown forms, listener
 * dispatch order, and removal. The fixture inherits the fake binding from FakeThemeTest.
 * PaintCalls renders one widget off-screen and returns what the fake logged during that render.
 * The final test skips the fixture and points the binding at a library file that does not exist.
 */
#include "theme/Thememgr.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "tests/helpers/TestEnvironment.h"
#include "tests/theme/FakeThemeLibrary.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace tola::theme {
namespace {

using test::Calls;

// A form with a group box holding two buttons, and a line edit beside it.
struct Form {
  // Members initialise in declaration order, so window exists before the children that use
  // window.get(). Deleting it through unique_ptr deletes them all through Qt parenting.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QGroupBox* box = new QGroupBox("Box", window.get());
  QPushButton* first = new QPushButton("First", box);
  QPushButton* second = new QPushButton("Second", box);
  QLineEdit* edit = new QLineEdit(window.get());
};

int Paints(const std::vector<std::string>& calls) {
  int paints = 0;
  // rfind with position 0 is a starts-with test, so this counts background draws.
  for (const std::string& call : calls) paints += call.rfind("DrawThemeBackground", 0) == 0;
  return paints;
}

class ThemeManagerTest : public test::FakeThemeTest {
 protected:
  Calls PaintCalls(QWidget* widget) {
    // Cleared first so the result holds only this render's calls.
    fake_.calls->clear();
    QPixmap pixmap(widget->size());
    // Empty render flags leave out both the window background and the children, so only this
    // widget's own painting runs.
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::RenderFlags());
    return *fake_.calls;
  }
};

TEST_F(ThemeManagerTest, TheFirstManagerIsMainAndLaterOnesShareItsOptions) {
  TThemeManager main;
  // A fresh main manager starts with this fixed options mask.
  EXPECT_EQ(main.Options(), 0x3FFF7u);
  EXPECT_TRUE(main.GetIsMainManager());
  // Buttons are dropped before sub exists, so sub starts with the main manager's current options.
  main.SetThemeOptions(kDefaultThemeOptions & ~OptionBit(toSubclassButtons));
  TThemeManager sub;
  EXPECT_TRUE(sub.IsSubManager());
  EXPECT_EQ(sub.Options(), main.Options());
  // Per the checks below, a sub-manager's new options go to the main manager while the sub keeps
  // its earlier value.
  sub.SetThemeOptions(kDefaultThemeOptions);
  EXPECT_EQ(main.Options(), kDefaultThemeOptions);
  EXPECT_EQ(sub.Options(), kDefaultThemeOptions & ~OptionBit(toSubclassButtons));  // its own kept
  // The current manager is the main one, not the latest created.
  EXPECT_EQ(TThemeManager::CurrentThemeManager(), &main);
}

TEST_F(ThemeManagerTest, ControlsGoToTheirFamilysListInClassOrder) {
  Form form;
  auto* tree = new QTreeWidget(form.window.get());
  TThemeManager manager;
  manager.CollectForms(nullptr);
  EXPECT_TRUE(manager.List(cfForm).Find(form.window.get()));
  EXPECT_TRUE(manager.List(cfGroupBox).Find(form.box));
  // Buttons appear in the order they were created.
  EXPECT_EQ(manager.List(cfButtonControl).Controls(),
            (std::vector<QWidget*>{form.first, form.second}));
  EXPECT_TRUE(manager.List(cfWinControl).Find(form.edit));
  EXPECT_TRUE(manager.List(cfListView).Find(tree));
  // A button is listed only in its own family, not in the generic window-control list.
  EXPECT_FALSE(manager.List(cfWinControl).Find(form.first));
  // Collected again: nothing is watched twice.
  manager.CollectForms(nullptr);
  // Collecting twice must not add a control a second time.
  EXPECT_EQ(manager.List(cfButtonControl).Count(), 2);
}

TEST_F(ThemeManagerTest, ASubManagerTakesOverWhenTheMainOneGoesAndWhenForced) {
  Form form;
  auto main = std::make_unique<TThemeManager>();
  main->CollectForms(nullptr);
  TThemeManager sub;
  sub.CollectForms(nullptr);  // a sub-manager collects nothing
  EXPECT_EQ(sub.List(cfButtonControl).Count(), 0);

  // Forcing moves every watched control: the old main's lists empty and the new main holds both
  // buttons.
  sub.ForceAsMainManager();
  EXPECT_TRUE(sub.GetIsMainManager());
  EXPECT_TRUE(main->IsSubManager());
  for (int family = 0; family < kControlFamilyCount; ++family) {
    EXPECT_EQ(main->List(static_cast<TControlFamily>(family)).Count(), 0);
  }
  EXPECT_EQ(sub.List(cfButtonControl).Count(), 2);

  // Main is made main again so that destroying it exercises the handover to the remaining manager.
  main->ForceAsMainManager();
  main.reset();  // the main manager goes: the one left takes over and collects again
  EXPECT_TRUE(sub.GetIsMainManager());
  EXPECT_FALSE(sub.IsSubManager());
  EXPECT_EQ(sub.List(cfButtonControl).Controls(), (std::vector<QWidget*>{form.first, form.second}));
}

TEST_F(ThemeManagerTest, AVetoOrADenyingControlKeepsItsOwnPainting) {
  Form form;
  // A control carrying this property is skipped when forms are collected.
  form.second->setProperty(kDenySubclassingProperty, 1);
  TThemeManager manager;
  // The handler can clear allow to veto one control; here only the edit is refused.
  manager.OnAllowSubclassing = [&](TThemeManager&, QWidget* control, bool& allow) {
    if (control == form.edit) allow = false;
  };
  manager.CollectForms(nullptr);
  EXPECT_EQ(manager.List(cfButtonControl).Controls(), std::vector<QWidget*>{form.first});
  EXPECT_FALSE(manager.List(cfWinControl).Find(form.edit));
  // The unwatched button paints with the toolkit, so the fake logs no background; the watched one
  // draws once.
  EXPECT_EQ(Paints(PaintCalls(form.second)), 0);
  EXPECT_EQ(Paints(PaintCalls(form.first)), 1);
}

TEST_F(ThemeManagerTest, AFormShownLaterIsCollectedAndControlsAddedLaterToo) {
  TThemeManager manager;
  manager.CollectForms(nullptr);
  Form form;
  form.window->show();
  // The form is shown only after collecting, so the manager must pick it up from events; WaitUntil
  // keeps processing events until the button list fills.
  EXPECT_TRUE(tola::test::WaitUntil(
      [&] {
        QApplication::processEvents();
        return manager.List(cfButtonControl).Count() == 2;
      },
      std::chrono::minutes(1)));
  EXPECT_TRUE(manager.List(cfForm).Find(form.window.get()));
  auto* later = new QPushButton("Later", form.box);
  later->show();
  EXPECT_TRUE(tola::test::WaitUntil(
      [&] {
        QApplication::processEvents();
        return manager.List(cfButtonControl).Find(later);
      },
      std::chrono::minutes(1)));
  // Deleting the child removes it at once, before any events run, so the list holds no dangling
  // pointer.
  delete later;  // gone with its control: nothing stale
  EXPECT_EQ(manager.List(cfButtonControl).Count(), 2);
}

struct Listener {
  int seen = 0;
  bool handle = false;
  bool raise = false;
  // Reacts only to paint events. raise makes it throw, so the test can check that a failing
  // listener is dropped; otherwise it reports handled as its handle field says.
  static void OnMessage(void* object, TThemeManager&, QWidget*, QEvent* event, bool& handled) {
    auto* self = static_cast<Listener*>(object);
    if (event->type() != QEvent::Paint) return;
    ++self->seen;
    if (self->raise) throw std::runtime_error("listener failed");
    handled = self->handle;
  }
  // A listener is a routine paired with the object passed to it.
  TControlMessageEvent Event() { return {&Listener::OnMessage, this}; }
};

// A second routine, for listeners that must be told apart.
void OtherRoutine(void* object, TThemeManager& sender, QWidget* control, QEvent* event,
                  bool& handled) {
  // A second routine address, so listeners registered with it count as different from those using
  // Listener::OnMessage.
  Listener::OnMessage(object, sender, control, event, handled);
}

TEST_F(ThemeManagerTest, ListenersSeeMessagesFirstInOrderAndAFailingOneIsDropped) {
  Form form;
  TThemeManager manager;
  manager.CollectForms(nullptr);
  // Aggregate order is seen, handle, raise.
  Listener failing{0, false, true};
  Listener handling{0, true, false};
  Listener after;
  manager.RegisterListener(failing.Event());
  manager.RegisterListener({&OtherRoutine, &handling});
  // Listeners are keyed by routine. The duplicate and the same-routine entry bound to after are
  // both refused, leaving two.
  manager.RegisterListener({&OtherRoutine, &handling});  // once only
  manager.RegisterListener({&OtherRoutine, &after});     // same routine: the same listener
  EXPECT_EQ(manager.ListenerCount(), 2);

  // failing throws and is dropped; handling marks the paint handled, so nothing is drawn and after
  // is never called.
  EXPECT_EQ(Paints(PaintCalls(form.first)), 0);  // handled by a listener: not drawn
  EXPECT_EQ(failing.seen, 1);
  EXPECT_EQ(handling.seen, 1);
  EXPECT_EQ(after.seen, 0);
  EXPECT_EQ(manager.ListenerCount(), 1);
  int index = -1;
  EXPECT_FALSE(manager.FindListener(failing.Event(), index));

  // Found by its routine alone, whatever object the handler given is bound to.
  EXPECT_TRUE(manager.FindListener({&OtherRoutine, &after}, index));
  EXPECT_EQ(index, 0);
  manager.UnregisterListener({&OtherRoutine, &after});
  EXPECT_EQ(manager.ListenerCount(), 0);
  // With no listeners left, the button draws again.
  EXPECT_EQ(Paints(PaintCalls(form.first)), 1);

  Listener first;
  Listener stopping{0, true, false};
  // first sees the paint but leaves it unhandled, so stopping, registered after it, still gets it.
  manager.RegisterListener({&OtherRoutine, &first});
  manager.RegisterListener(stopping.Event());
  EXPECT_EQ(Paints(PaintCalls(form.first)), 0);
  EXPECT_EQ(first.seen, 1);
  EXPECT_EQ(stopping.seen, 1);

  // Handling paints here keeps them from every listener, so first.seen stays 1.
  manager.OnControlMessage = [](TThemeManager&, QWidget*, QEvent* event, bool& handled) {
    handled = event->type() == QEvent::Paint;
  };
  EXPECT_EQ(Paints(PaintCalls(form.first)), 0);
  EXPECT_EQ(first.seen, 1);  // the event handler comes before every listener
}

TEST_F(ThemeManagerTest, RemovalIgnoresTheOptionsAndClearingReleasesEveryList) {
  Form form;
  TThemeManager manager;
  manager.CollectForms(nullptr);
  // Button subclassing is turned off; the removal below must still work.
  manager.SetThemeOptions(manager.Options() & ~OptionBit(toSubclassButtons));
  manager.HandleControlChange(form.first, false);
  EXPECT_EQ(manager.List(cfButtonControl).Controls(), std::vector<QWidget*>{form.second});
  // With the option off, re-adding is refused.
  manager.HandleControlChange(form.first, true);  // not admitted now
  EXPECT_FALSE(manager.List(cfButtonControl).Find(form.first));
  // Taking the button out of the form drops it from the list; the test must then delete it, since
  // the window no longer owns it.
  form.second->setParent(nullptr);  // taken out of the form: let go
  EXPECT_EQ(manager.List(cfButtonControl).Count(), 0);
  delete form.second;

  // The app now reports not themed; UpdateThemes makes the services read the new answer before the
  // lists are cleared.
  fake_.answer(0, 1, STAP_ALLOW_CONTROLS);  // themes off
  ThemeServices().UpdateThemes();
  manager.ClearLists();
  for (int family = 0; family < kControlFamilyCount; ++family) {
    EXPECT_EQ(manager.List(static_cast<TControlFamily>(family)).Count(), 0) << family;
  }
}

TEST(ThemeManagerWithoutLibraryTest, OnlyListViewsAndFormsAreWatched) {
  FreeThemeServices();
  // The binding is pointed at a file that does not exist, so no theme library loads.
  SetThemeLibraryFile(tola::test::BinDirectory() + "/libno_such_uxtheme.so");
  {
    Form form;
    auto* tree = new QTreeWidget(form.window.get());
    TThemeManager manager;
    manager.CollectForms(nullptr);
    EXPECT_TRUE(manager.List(cfListView).Find(tree));
    int watched = 0;
    for (int family = 0; family < kControlFamilyCount; ++family) {
      watched += manager.List(static_cast<TControlFamily>(family)).Count();
    }
    EXPECT_TRUE(manager.List(cfForm).Find(form.window.get()));  // for controls added later
    // Exactly the form and the tree are watched: no other family is collected without a library.
    EXPECT_EQ(watched, 2);
  }
  FreeThemeServices();
  FinalizeThemeLibrary();
  SetThemeLibraryFile("");
}

}  // namespace
}  // namespace tola::theme
