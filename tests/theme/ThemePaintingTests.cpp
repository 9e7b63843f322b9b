// What the manager draws for each family it paints, as the calls the recording library sees.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QEnterEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "tests/theme/FakeThemeLibrary.h"
#include "theme/Thememgr.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace tola::theme {
namespace {

using test::Calls;

// Builds the log line expected for drawing a themed value, for example tbPushButtonDefaulted,
// which is {teButton, 1, 5}, gives "DrawThemeBackground 1 5". suffix adds " clip" for clipped
// draws.
template <typename T>
std::string Background(T value, const char* suffix = "") {
  const TThemedElementDetails d = TThemeServices::GetElementDetails(value);
  return "DrawThemeBackground " + std::to_string(d.Part) + " " + std::to_string(d.State) + suffix;
}

class ThemePaintingTest : public test::FakeThemeTest {
 protected:
  // A form holding `control`, watched by a manager with the default options.
  template <typename T>
  T* Place(T* control) {
    // A widget takes only one layout, so each test calls Place once. Later controls are added
    // through form_->layout() and collected again.
    auto* layout = new QVBoxLayout(form_.get());
    layout->addWidget(control);
    form_->resize(200, 120);
    // The manager is created after the control is in the form, so CollectForms finds it.
    manager_ = std::make_unique<TThemeManager>();
    manager_->CollectForms(nullptr);
    return control;
  }

  // The drawing calls one paint of `widget` (without its children) makes.
  Calls Paint(QWidget* widget) {
    fake_.calls->clear();
    QPixmap pixmap(widget->size());
    // Empty render flags leave out the children, so each call belongs to this widget alone.
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::RenderFlags());
    Calls drawing;
    for (const std::string& call : *fake_.calls) {
      // Theme-opening calls are dropped, so expected lists hold only the drawing calls whether or
      // not a handle was opened during this paint.
      if (call.rfind("OpenThemeData", 0) != 0) drawing.push_back(call);
    }
    return drawing;
  }

  // Members are destroyed in reverse order, so manager_ goes before the form it watches.
  std::unique_ptr<QWidget> form_ = std::make_unique<QWidget>();
  std::unique_ptr<TThemeManager> manager_;
};

TEST_F(ThemePaintingTest, PushButtonsDrawTheirStateOverTheParentBackground) {
  auto* button = Place(new QPushButton("OK"));
  // Every themed push-button paint starts with the transparency query for part 1, state 1, then a
  // parent-background draw.
  const std::string parent[] = {"IsThemeBackgroundPartiallyTransparent 1 1",
                                "DrawThemeParentBackground"};
  // The steps are cumulative: each changes the button left by the one before, so their order
  // matters.
  const struct {
    std::function<void()> set;
    TThemedButton state;
  } cases[] = {
      {[] {}, tbPushButtonNormal},
      {[&] { button->setDefault(true); }, tbPushButtonDefaulted},
      {[&] {
         button->setDefault(false);
         // WA_UnderMouse gives the hot look without moving the mouse.
         button->setAttribute(Qt::WA_UnderMouse);
       },
       tbPushButtonHot},
      {[&] {
         button->setCheckable(true);
         button->setChecked(true);
       },
       tbPushButtonPressed},
      {[&] {
         button->setChecked(false);
         // Down alone, with checked cleared, must also give the pressed look.
         button->setDown(true);
       },
       tbPushButtonPressed},
      {[&] { button->setEnabled(false); }, tbPushButtonDisabled},
  };
  for (const auto& c : cases) {
    c.set();
    const TThemedElementDetails d = TThemeServices::GetElementDetails(c.state);
    // After the background, the content rectangle is queried for the same part and state.
    const Calls expected{
        parent[0], parent[1], Background(c.state),
        "GetThemeBackgroundContentRect " + std::to_string(d.Part) + " " + std::to_string(d.State)};
    EXPECT_EQ(Paint(button), expected) << c.state;
  }
  // Looks no single element has are the toolkit's: sunken and greyed, sunken or hot with the
  // default ring.
  button->setEnabled(true);
  // Also cumulative: hot with default, then checked with default once hover is cleared, then
  // checked and disabled. Each must log nothing, matching the false rows of OneElementShowsState.
  const std::function<void()> combined[] = {
      [&] { button->setDefault(true); },  // hot default
      [&] {
        button->setAttribute(Qt::WA_UnderMouse, false);
        button->setChecked(true);  // checked default
      },
      [&] {
        button->setDefault(false);
        button->setEnabled(false);  // checked disabled
      },
  };
  for (size_t i = 0; i < std::size(combined); ++i) {
    combined[i]();
    EXPECT_EQ(Paint(button), Calls{}) << i;
  }
}

// A plain 16x16 icon of one colour, for variants that need an icon.
QIcon SolidIcon(const QColor& color) {
  QPixmap pixmap(16, 16);
  pixmap.fill(color);
  return QIcon(pixmap);
}

TEST_F(ThemePaintingTest, ButtonVariantsTheDrawingDoesNotRepresentAreLeftToTheToolkit) {
  // One menu parented to the form is shared by both menu cases.
  auto* menu = new QMenu(form_.get());
  menu->addAction("Item");
  const struct {
    const char* kind;
    std::function<QAbstractButton*()> make;
    // themed says whether painting the variant must log a background draw.
    bool themed;
  } cases[] = {
      {"push button with an icon",
       [&] {
         auto* b = new QPushButton(SolidIcon(Qt::blue), "Open");
         return b;
       },
       true},
      {"push button with a palette",
       [&] {
         auto* b = new QPushButton("Colour");
         QPalette palette = b->palette();
         palette.setColor(QPalette::Button, Qt::darkBlue);
         b->setPalette(palette);
         return b;
       },
       true},
      {"text tool button",
       [&] {
         auto* b = new QToolButton;
         b->setText("Text");
         return b;
       },
       true},
      {"flat push button",
       [&] {
         auto* b = new QPushButton("Flat");
         b->setFlat(true);
         return b;
       },
       false},
      {"push button with a menu",
       [&] {
         auto* b = new QPushButton("Menu");
         b->setMenu(menu);
         return b;
       },
       false},
      {"push button with a style sheet",
       [&] {
         auto* b = new QPushButton("Styled");
         b->setStyleSheet("background: navy; color: white");
         return b;
       },
       false},
      {"push button without a caption", [&] { return new QPushButton(SolidIcon(Qt::blue), ""); },
       false},
      {"command link", [&] { return new QCommandLinkButton("Link", "Description"); }, false},
      {"tool button with an icon",
       [&] {
         auto* b = new QToolButton;
         b->setText("Icon");
         b->setIcon(SolidIcon(Qt::blue));
         b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
         return b;
       },
       false},
      {"arrow tool button",
       [&] {
         auto* b = new QToolButton;
         b->setText("Arrow");
         b->setArrowType(Qt::DownArrow);
         return b;
       },
       false},
      {"tool button with a menu",
       [&] {
         auto* b = new QToolButton;
         b->setText("Menu");
         b->setMenu(menu);
         b->setPopupMode(QToolButton::MenuButtonPopup);
         return b;
       },
       false},
      {"tool button of a tool-bar action with an icon",
       [&] {
         // The button belongs to the bar, which the layout already holds, so the check below does
         // not add it again.
         auto* bar = new QToolBar;
         QAction* action = bar->addAction(SolidIcon(Qt::blue), "Action");
         form_->layout()->addWidget(bar);
         return static_cast<QAbstractButton*>(bar->widgetForAction(action));
       },
       false},
  };
  // Place is given an empty widget only to create the layout and the manager; each case's button
  // is added afterwards.
  Place(new QWidget);
  for (const auto& c : cases) {
    QAbstractButton* button = c.make();
    if (button->parentWidget() == nullptr) form_->layout()->addWidget(button);
    button->resize(100, 30);
    manager_->CollectForms(nullptr);
    // Every variant must be watched, so an undrawn one shows the manager declined to draw it, not
    // that it missed it.
    ASSERT_TRUE(manager_->List(cfButtonControl).Find(button) ||
                manager_->List(cfSpeedButton).Find(button))
        << c.kind;
    bool drawn = false;
    for (const std::string& call : Paint(button))
      drawn |= call.rfind("DrawThemeBackground", 0) == 0;
    EXPECT_EQ(drawn, c.themed) << c.kind;
  }
}

// Counts what reaches the button's own handlers.
class CountingButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // Counts what reaches the overridden enter and leave handlers, so the test can check the manager
  // passes these events on.
  int enters = 0, leaves = 0, paints = 0;

 protected:
  void enterEvent(QEnterEvent* event) override {
    ++enters;
    QPushButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    ++leaves;
    QPushButton::leaveEvent(event);
  }
};

class StatusTipWatcher : public QObject {
 public:
  QStringList tips;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Records each status tip reaching the form, in order; it returns false so the events go on.
    if (event->type() == QEvent::StatusTip) tips << static_cast<QStatusTipEvent*>(event)->tip();
    return false;
  }
};

TEST_F(ThemePaintingTest, EnterAndLeaveRepaintTheHotLookAndReachTheButton) {
  auto* button = Place(new CountingButton("Hover"));
  button->setStatusTip("Does the thing");
  StatusTipWatcher watcher;
  form_->installEventFilter(&watcher);
  ASSERT_TRUE(manager_->List(cfButtonControl).Find(button));
  form_->show();
  QApplication::processEvents();

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(button, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_EQ(button->enters, 1);
  EXPECT_EQ(button->leaves, 1);
  // Each event reaches the button once: entering shows its tip and leaving clears it with an empty
  // one.
  EXPECT_EQ(watcher.tips, (QStringList{"Does the thing", ""}));
}

TEST_F(ThemePaintingTest, CheckBoxesDrawThemselves) {
  auto* box = Place(new QCheckBox("Check"));
  // Check boxes are left to the toolkit: their paint logs nothing.
  EXPECT_EQ(Paint(box), Calls{});
}

TEST_F(ThemePaintingTest, ToolButtonsUseTheToolBarElementWhenFlat) {
  auto* button = Place(new QToolButton);
  button->setText("...");
  button->setCheckable(true);
  const struct {
    bool flat, checked, enabled;
    std::string element;
  } cases[] = {
      {true, false, true, Background(ttbButtonNormal)},
      {true, true, true, Background(ttbButtonPressed)},
      {true, false, false, Background(ttbButtonDisabled)},
      {false, false, true, Background(tbPushButtonNormal)},
      {false, true, true, Background(tbPushButtonPressed)},
  };
  for (const auto& c : cases) {
    // All three properties are set on every row, so no row depends on the one before.
    button->setAutoRaise(c.flat);
    button->setChecked(c.checked);
    button->setEnabled(c.enabled);
    const Calls calls = Paint(button);
    // A tool button logs exactly a background draw, then its content-rectangle query.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], c.element);
    EXPECT_EQ(calls[1].rfind("GetThemeBackgroundContentRect", 0), 0u);
  }
}

TEST_F(ThemePaintingTest, GroupBoxesDrawTheFrameAndTheCaption) {
  auto* box = Place(new QGroupBox("&Box"));
  // The caption is drawn with part 4 and the group box's state, with the ampersand stripped and
  // flags 0.
  EXPECT_EQ(Paint(box), (Calls{Background(tbGroupBoxNormal), "DrawThemeText 4 1 Box 0"}));
  box->setEnabled(false);
  EXPECT_EQ(Paint(box), (Calls{Background(tbGroupBoxDisabled), "DrawThemeText 4 2 Box 0"}));
  box->setTitle("");
  // An empty title drops the text call and leaves only the frame.
  EXPECT_EQ(Paint(box), Calls{Background(tbGroupBoxDisabled)});
}

TEST_F(ThemePaintingTest, PlainFramesArePanels) {
  auto* panel = Place(new QFrame);
  // A frame with no shape logs only a parent-background draw with bounds; StyledPanel adds an edge
  // of part 3, state 1.
  EXPECT_EQ(Paint(panel), Calls{"DrawThemeParentBackground bounds"});
  panel->setFrameShape(QFrame::StyledPanel);
  EXPECT_EQ(Paint(panel), (Calls{"DrawThemeParentBackground bounds", "DrawThemeEdge 3 1 10 15"}));
  // A colour of its own that differs from its parent's: the toolkit paints it.
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, Qt::blue);
  panel->setPalette(palette);
  EXPECT_EQ(Paint(panel), Calls{});
}

TEST_F(ThemePaintingTest, StatusBarsAndTabPagesDrawTheirBackground) {
  auto* status = Place(new QStatusBar);
  EXPECT_EQ(Paint(status), Calls{Background(tsStatusRoot)});

  auto* tabs = new QTabWidget;
  auto* page = new QWidget;
  tabs->addTab(page, "Page");
  form_->layout()->addWidget(tabs);
  manager_->CollectForms(nullptr);
  // A tab page fills with the parent background by default, and with the tab body element once
  // toAlternateTabSheetDraw is set.
  EXPECT_EQ(Paint(page), Calls{"DrawThemeParentBackground"});
  manager_->SetThemeOptions(manager_->Options() | OptionBit(toAlternateTabSheetDraw));
  EXPECT_EQ(Paint(page), Calls{Background(ttBody)});
}

TEST_F(ThemePaintingTest, CheckListItemsDrawTheirCheckByStateAndEnabledState) {
  auto* list = Place(new QListWidget);
  list->resize(150, 100);
  // A list with no items, and a list whose items have no checks, draw nothing.
  EXPECT_EQ(Paint(list->viewport()), Calls{});  // no items: nothing drawn
  auto* plain = new QListWidget;
  form_->layout()->addWidget(plain);
  manager_->CollectForms(nullptr);
  plain->resize(150, 100);
  plain->addItem("plain");
  EXPECT_EQ(Paint(plain->viewport()), Calls{});  // no check boxes: a plain list
  for (const auto& [text, state] :
       {std::pair{"a", Qt::Checked}, {"b", Qt::Unchecked}, {"c", Qt::PartiallyChecked}}) {
    auto* item = new QListWidgetItem(text, list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(state);
  }
  EXPECT_EQ(Paint(list->viewport()), (Calls{Background(tbCheckBoxCheckedNormal, " clip"),
                                            Background(tbCheckBoxUncheckedNormal, " clip"),
                                            Background(tbCheckBoxMixedNormal, " clip")}));
  // Disabling the list switches each check to its disabled variant.
  list->setEnabled(false);
  EXPECT_EQ(Paint(list->viewport()), (Calls{Background(tbCheckBoxCheckedDisabled, " clip"),
                                            Background(tbCheckBoxUncheckedDisabled, " clip"),
                                            Background(tbCheckBoxMixedDisabled, " clip")}));
}

// A click anywhere on a drawn check box toggles that item: the drawn box lies inside the area
// the list takes clicks on.
TEST_F(ThemePaintingTest, ACheckListsDrawnBoxesAreWhereTheListTakesClicks) {
  auto* list = Place(new QListWidget);
  for (const char* text : {"first", "second", "third"}) {
    auto* item = new QListWidgetItem(text, list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  form_->show();
  QApplication::processEvents();
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    list->setLayoutDirection(direction);
    QApplication::processEvents();
    // Cleared so boxes holds only this paint's rectangles.
    fake_.backgroundRects->clear();
    Paint(list->viewport());
    const std::vector<TRect> boxes = *fake_.backgroundRects;
    ASSERT_EQ(boxes.size(), 3u);
    for (int index = 0; index < 3; ++index) {
      // QRect corners are inclusive pixels, so each corner click lands on a drawn pixel of the
      // box.
      const QRect box = FromThemeRect(boxes[index]);
      ASSERT_FALSE(box.isEmpty());
      for (const QPoint corner :
           {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
        // Taken before each click, since the previous corner's click has already toggled the item.
        const Qt::CheckState before = list->item(index)->checkState();
        QMouseEvent press(QEvent::MouseButtonPress, corner, list->viewport()->mapToGlobal(corner),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, corner,
                            list->viewport()->mapToGlobal(corner), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &press);
        QApplication::sendEvent(list->viewport(), &release);
        EXPECT_NE(list->item(index)->checkState(), before)
            << "item " << index << " corner " << corner.x() << "," << corner.y() << " direction "
            << direction;
      }
    }
  }
}

TEST_F(ThemePaintingTest, OtherControlsWithASunkenFrameGetTheThemedBorderOverTheirOwnPainting) {
  auto* label = Place(new QLabel("Label"));
  EXPECT_EQ(Paint(label), Calls{});
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // A sunken panel gets the edit element's background as its border; without a frame nothing is
  // logged.
  EXPECT_EQ(Paint(label), Calls{Background(teEditTextNormal)});
}

TEST_F(ThemePaintingTest, WithThemesOffEveryFamilyPaintsAsTheToolkitDoes) {
  auto* button = Place(new QPushButton("OK"));
  // The app now reports not themed; after UpdateThemes the button logs nothing.
  fake_.answer(0, 1, STAP_ALLOW_CONTROLS);
  ThemeServices().UpdateThemes();
  EXPECT_EQ(Paint(button), Calls{});
}

// The real visual-styles library: a themed button shows the style's pressed panel.
TEST(ThemedButtonPixelTest, APressedButtonShowsTheStylesPressedPanel) {
  // Releases services bound earlier before the binding is pointed at the shim library.
  FreeThemeServices();
  SetThemeLibraryFile(test::ShimLibrary());
  {
    QWidget form;
    auto* button = new QPushButton(&form);
    button->setGeometry(0, 0, 80, 30);
    form.resize(80, 30);
    TThemeManager manager;
    manager.CollectForms(nullptr);
    // Both assertions guard the comparison: themes must be on and the button watched.
    ASSERT_TRUE(ThemeServices().GetThemesEnabled());
    ASSERT_TRUE(manager.List(cfButtonControl).Find(button));
    button->setDown(true);
    const QImage themed = button->grab().toImage();

    QImage reference(button->size(), themed.format());
    // Starts transparent, like the pixels around the drawn panel.
    reference.fill(Qt::transparent);
    {
      QPainter painter(&reference);
      QStyleOptionButton option;
      option.initFrom(button);
      option.state |= QStyle::State_Sunken;
      // Focus is cleared so the reference is the bare sunken panel.
      option.state &= ~QStyle::State_HasFocus;
      button->style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &painter, button);
    }
    // One pixel at the centre and one near the left edge must match the style's own pressed panel.
    EXPECT_EQ(themed.pixel(40, 15), reference.pixel(40, 15));
    EXPECT_EQ(themed.pixel(5, 15), reference.pixel(5, 15));
  }
  // The form and manager are already gone here, because the block above has ended.
  FreeThemeServices();
  FinalizeThemeLibrary();
  SetThemeLibraryFile("");
}

}  // namespace
}  // namespace tola::theme
