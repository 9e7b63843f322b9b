// What the manager draws for each family it paints, as the calls the recording library sees.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QTabWidget>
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
    auto* layout = new QVBoxLayout(form_.get());
    layout->addWidget(control);
    form_->resize(200, 120);
    manager_ = std::make_unique<TThemeManager>();
    manager_->CollectForms(nullptr);
    return control;
  }

  // The drawing calls one paint of `widget` (without its children) makes.
  Calls Paint(QWidget* widget) {
    fake_.calls->clear();
    QPixmap pixmap(widget->size());
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::RenderFlags());
    Calls drawing;
    for (const std::string& call : *fake_.calls) {
      if (call.rfind("OpenThemeData", 0) != 0) drawing.push_back(call);
    }
    return drawing;
  }

  std::unique_ptr<QWidget> form_ = std::make_unique<QWidget>();
  std::unique_ptr<TThemeManager> manager_;
};

TEST_F(ThemePaintingTest, PushButtonsDrawTheirStateOverTheParentBackground) {
  auto* button = Place(new QPushButton("OK"));
  const std::string parent[] = {"IsThemeBackgroundPartiallyTransparent 1 1",
                                "DrawThemeParentBackground"};
  const struct {
    std::function<void()> set;
    TThemedButton state;
  } cases[] = {
      {[] {}, tbPushButtonNormal},
      {[&] { button->setDefault(true); }, tbPushButtonDefaulted},
      {[&] { button->setAttribute(Qt::WA_UnderMouse); }, tbPushButtonHot},
      {[&] { button->setDown(true); }, tbPushButtonPressed},
      {[&] { button->setEnabled(false); }, tbPushButtonDisabled},
  };
  for (const auto& c : cases) {
    c.set();
    const TThemedElementDetails d = TThemeServices::GetElementDetails(c.state);
    const Calls expected{
        parent[0], parent[1], Background(c.state),
        "GetThemeBackgroundContentRect " + std::to_string(d.Part) + " " + std::to_string(d.State)};
    EXPECT_EQ(Paint(button), expected) << c.state;
  }
}

TEST_F(ThemePaintingTest, CheckBoxesDrawThemselves) {
  auto* box = Place(new QCheckBox("Check"));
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
    button->setAutoRaise(c.flat);
    button->setChecked(c.checked);
    button->setEnabled(c.enabled);
    const Calls calls = Paint(button);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], c.element);
    EXPECT_EQ(calls[1].rfind("GetThemeBackgroundContentRect", 0), 0u);
  }
}

TEST_F(ThemePaintingTest, GroupBoxesDrawTheFrameAndTheCaption) {
  auto* box = Place(new QGroupBox("&Box"));
  EXPECT_EQ(Paint(box), (Calls{Background(tbGroupBoxNormal), "DrawThemeText 4 1 Box 0"}));
  box->setEnabled(false);
  EXPECT_EQ(Paint(box), (Calls{Background(tbGroupBoxDisabled), "DrawThemeText 4 2 Box 0"}));
  box->setTitle("");
  EXPECT_EQ(Paint(box), Calls{Background(tbGroupBoxDisabled)});
}

TEST_F(ThemePaintingTest, PlainFramesArePanels) {
  auto* panel = Place(new QFrame);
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
  EXPECT_EQ(Paint(page), Calls{"DrawThemeParentBackground"});
  manager_->SetThemeOptions(manager_->Options() | OptionBit(toAlternateTabSheetDraw));
  EXPECT_EQ(Paint(page), Calls{Background(ttBody)});
}

TEST_F(ThemePaintingTest, CheckListItemsDrawTheirCheckByStateAndEnabledState) {
  auto* list = Place(new QListWidget);
  list->resize(150, 100);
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
  list->setEnabled(false);
  EXPECT_EQ(Paint(list->viewport()), (Calls{Background(tbCheckBoxCheckedDisabled, " clip"),
                                            Background(tbCheckBoxUncheckedDisabled, " clip"),
                                            Background(tbCheckBoxMixedDisabled, " clip")}));
}

TEST_F(ThemePaintingTest, OtherControlsWithASunkenFrameGetTheThemedBorderOverTheirOwnPainting) {
  auto* label = Place(new QLabel("Label"));
  EXPECT_EQ(Paint(label), Calls{});
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  EXPECT_EQ(Paint(label), Calls{Background(teEditTextNormal)});
}

TEST_F(ThemePaintingTest, WithThemesOffEveryFamilyPaintsAsTheToolkitDoes) {
  auto* button = Place(new QPushButton("OK"));
  fake_.answer(0, 1, STAP_ALLOW_CONTROLS);
  ThemeServices().UpdateThemes();
  EXPECT_EQ(Paint(button), Calls{});
}

// The real visual-styles library: a themed button shows the style's pressed panel.
TEST(ThemedButtonPixelTest, APressedButtonShowsTheStylesPressedPanel) {
  FreeThemeServices();
  SetThemeLibraryFile(test::ShimLibrary());
  {
    QWidget form;
    auto* button = new QPushButton(&form);
    button->setGeometry(0, 0, 80, 30);
    form.resize(80, 30);
    TThemeManager manager;
    manager.CollectForms(nullptr);
    ASSERT_TRUE(ThemeServices().GetThemesEnabled());
    ASSERT_TRUE(manager.List(cfButtonControl).Find(button));
    button->setDown(true);
    const QImage themed = button->grab().toImage();

    QImage reference(button->size(), themed.format());
    reference.fill(Qt::transparent);
    {
      QPainter painter(&reference);
      QStyleOptionButton option;
      option.initFrom(button);
      option.state |= QStyle::State_Sunken;
      option.state &= ~QStyle::State_HasFocus;
      button->style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &painter, button);
    }
    EXPECT_EQ(themed.pixel(40, 15), reference.pixel(40, 15));
    EXPECT_EQ(themed.pixel(5, 15), reference.pixel(5, 15));
  }
  FreeThemeServices();
  FinalizeThemeLibrary();
  SetThemeLibraryFile("");
}

}  // namespace
}  // namespace tola::theme
