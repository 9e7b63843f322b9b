// A form with every kind of control the theme manager watches, rendered by the toolkit alone and
// with the manager drawing through this system's visual-styles library. The two renderings go to
// the screenshot folder; the checks below read their pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCommandLinkButton>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <vector>

#include "tests/helpers/FontChecks.h"
#include "tests/helpers/ProcessUntil.h"
#include "tests/theme/FakeThemeLibrary.h"
#include "theme/Thememgr.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"
#include "theme/led/Led.h"

namespace tola::theme {
namespace {

QIcon SolidIcon(const QColor& color) {
  QPixmap pixmap(16, 16);
  pixmap.fill(color);
  return QIcon(pixmap);
}

bool IsPureBlue(QRgb pixel) {
  return qBlue(pixel) > 200 && qRed(pixel) < 60 && qGreen(pixel) < 60;
}

int CountPixels(const QImage& image, const std::function<bool(QRgb)>& match) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += match(image.pixel(x, y)) ? 1 : 0;
  }
  return count;
}

// Every kind of control the manager watches, in the states that matter.
struct ShowcaseForm {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QToolBar* toolBar = new QToolBar;
  QPushButton* normal = new QPushButton(SolidIcon(Qt::blue), "Normal");
  QPushButton* defaulted = new QPushButton("Default");
  QPushButton* hot = new QPushButton("Hot");
  QPushButton* pressed = new QPushButton("Pressed");
  QPushButton* disabled = new QPushButton(SolidIcon(Qt::blue), "Disabled");
  QPushButton* flat = new QPushButton("Flat");
  QPushButton* styled = new QPushButton("Style sheet");
  QPushButton* coloured = new QPushButton("Own palette");
  QPushButton* withMenu = new QPushButton("Menu");
  QCommandLinkButton* link = new QCommandLinkButton("Command link", "Its description");
  QToolButton* textTool = new QToolButton;
  QToolButton* arrow = new QToolButton;
  QToolButton* menuTool = new QToolButton;
  QGroupBox* group = new QGroupBox("Group");
  QGroupBox* disabledGroup = new QGroupBox("Disabled group");
  QGroupBox* styledGroup = new QGroupBox("Styled group");
  QListWidget* checkList = new QListWidget;
  QTabWidget* tabs = new QTabWidget;
  QStatusBar* status = new QStatusBar;
  std::vector<TLED*> lamps;
  std::vector<QToolButton*> actionButtons;

  ShowcaseForm() {
    auto* menu = new QMenu(window.get());
    menu->addAction("Item");
    auto* column = new QVBoxLayout(window.get());
    for (const auto& [color, text] : {std::pair{Qt::blue, "Open"}, {Qt::darkGreen, "Save"}}) {
      QAction* action = toolBar->addAction(SolidIcon(color), text);
      actionButtons.push_back(static_cast<QToolButton*>(toolBar->widgetForAction(action)));
    }
    toolBar->addAction("Text only");
    column->addWidget(toolBar);

    auto* grid = new QGridLayout;
    defaulted->setDefault(true);
    hot->setAttribute(Qt::WA_UnderMouse);
    pressed->setDown(true);
    disabled->setEnabled(false);
    flat->setFlat(true);
    styled->setStyleSheet("background: navy; color: white; border: 2px solid white");
    QPalette palette = coloured->palette();
    palette.setColor(QPalette::Button, QColor(0, 0, 128));
    palette.setColor(QPalette::ButtonText, Qt::white);
    coloured->setPalette(palette);
    withMenu->setMenu(menu);
    textTool->setText("Tool");
    arrow->setArrowType(Qt::DownArrow);
    menuTool->setText("Tool menu");
    menuTool->setMenu(menu);
    menuTool->setPopupMode(QToolButton::MenuButtonPopup);
    const std::vector<QWidget*> buttons{normal, defaulted, hot,      pressed,  disabled, flat,
                                        styled, coloured,  withMenu, textTool, arrow,    menuTool};
    for (size_t i = 0; i < buttons.size(); ++i) {
      grid->addWidget(buttons[i], static_cast<int>(i / 4), static_cast<int>(i % 4));
    }
    grid->addWidget(link, 3, 0, 1, 4);
    column->addLayout(grid);

    auto* boxes = new QHBoxLayout;
    new QVBoxLayout(group);
    group->layout()->addWidget(new QLabel("Inside"));
    disabledGroup->setEnabled(false);
    new QVBoxLayout(disabledGroup);
    disabledGroup->layout()->addWidget(new QLabel("Inside"));
    styledGroup->setStyleSheet("QGroupBox { border: 2px solid navy; color: navy }");
    boxes->addWidget(group);
    boxes->addWidget(disabledGroup);
    boxes->addWidget(styledGroup);
    for (const auto& [text, state] : {std::pair{"Checked", Qt::Checked},
                                      {"Unchecked", Qt::Unchecked},
                                      {"Mixed", Qt::PartiallyChecked}}) {
      auto* item = new QListWidgetItem(text, checkList);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(state);
    }
    checkList->setMaximumHeight(80);
    boxes->addWidget(checkList);
    column->addLayout(boxes);

    tabs->addTab(new QLabel("First page"), "First");
    tabs->addTab(new QLabel("Second page"), "Second");
    column->addWidget(tabs);

    auto* lampRow = new QHBoxLayout;
    for (int i = 0; i < 9; ++i) {
      lamps.push_back(new TLED);
      lamps.back()->SetState(i % 2 == 0);
      lamps.back()->SetLEDShape(i % 3 == 0 ? tlsquare : tlcircle);
      lampRow->addWidget(lamps.back());
    }
    lampRow->addStretch();
    column->addLayout(lampRow);
    status->showMessage("Status");
    column->addWidget(status);
    window->resize(560, 520);
    window->show();
    QApplication::processEvents();
  }

  // The controls the bitmap-button drawing does not represent.
  std::vector<QWidget*> LeftToTheToolkit() const {
    std::vector<QWidget*> left{flat, styled, withMenu, link, arrow, menuTool, styledGroup};
    left.insert(left.end(), actionButtons.begin(), actionButtons.end());
    return left;
  }
};

class ThemedFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeThemeServices();
    SetThemeLibraryFile(test::ShimLibrary());
  }
  void TearDown() override {
    FreeThemeServices();
    FinalizeThemeLibrary();
    SetThemeLibraryFile("");
  }
  static void Save(QWidget& widget, const QString& name) {
    EXPECT_TRUE(tola::test::SaveScreenshot(widget, QStringLiteral(TOLA_SCREENSHOT_DIR), name));
  }
};

TEST_F(ThemedFormTest, EveryKindKeepsItsLookItsFeaturesAndItsSize) {
  ShowcaseForm form;
  std::vector<QImage> plain;
  const std::vector<QWidget*> left = form.LeftToTheToolkit();
  for (QWidget* widget : left) plain.push_back(widget->grab().toImage());
  Save(*form.window, "theme-form-unthemed");

  TThemeManager manager;
  manager.CollectForms(nullptr);
  ASSERT_TRUE(ThemeServices().GetThemesEnabled());
  Save(*form.window, "theme-form-themed");

  // Every control has a size; the lamps their sixteen pixels.
  for (QWidget* widget : form.window->findChildren<QWidget*>()) {
    if (widget->isVisible()) {
      EXPECT_FALSE(widget->size().isEmpty()) << widget->metaObject()->className();
    }
  }
  for (TLED* lamp : form.lamps) EXPECT_EQ(lamp->size(), QSize(16, 16));

  // What the drawing does not represent looks exactly as the toolkit draws it.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i]->grab().toImage(), plain[i])
        << left[i]->metaObject()->className() << " " << i;
  }

  // The caption stands on a face of its own palette: white on navy, not on the desktop's grey.
  const QImage coloured = form.coloured->grab().toImage();
  const QRgb face = coloured.pixel(6, coloured.height() / 2);
  EXPECT_LT(qGray(face), 80) << std::hex << face;
  EXPECT_GT(CountPixels(coloured, [](QRgb p) { return qGray(p) > 200; }), 10);

  // Icons: shown on an enabled button, greyed on a disabled one.
  EXPECT_GT(CountPixels(form.normal->grab().toImage(), IsPureBlue), 100);
  const QImage disabled = form.disabled->grab().toImage();
  EXPECT_EQ(CountPixels(disabled, IsPureBlue), 0);
  EXPECT_GT(CountPixels(form.actionButtons[0]->grab().toImage(), IsPureBlue), 100);
}

TEST_F(ThemedFormTest, ADisabledCaptionTakesThePalettesDisabledColour) {
  QWidget window;
  auto* button = new QPushButton("MMMMMMMM", &window);
  QPalette palette = button->palette();
  palette.setColor(QPalette::Active, QPalette::ButtonText, Qt::red);
  palette.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::red);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, Qt::green);
  button->setPalette(palette);
  button->setEnabled(false);
  button->setGeometry(0, 0, 160, 40);
  window.resize(160, 40);
  TThemeManager manager;
  manager.CollectForms(nullptr);
  const QImage image = button->grab().toImage();
  EXPECT_GT(CountPixels(image, [](QRgb p) { return qGreen(p) > 150 && qRed(p) < 100; }), 10);
  EXPECT_EQ(CountPixels(image, [](QRgb p) { return qRed(p) > 150 && qGreen(p) < 100; }), 0);
}

// The "Windows" style draws a button's bevel only for a raised button: the themed face keeps it.
TEST_F(ThemedFormTest, ButtonsKeepTheirBevelUnderTheWindowsStyle) {
  std::unique_ptr<QStyle> windows(QStyleFactory::create("Windows"));
  ASSERT_NE(windows, nullptr);
  QWidget window;
  auto* push = new QPushButton("Push", &window);
  auto* tool = new QToolButton(&window);
  tool->setText("Tool");
  for (QWidget* button : std::initializer_list<QWidget*>{push, tool})
    button->setStyle(windows.get());
  push->setGeometry(0, 0, 80, 30);
  tool->setGeometry(0, 40, 80, 30);
  window.resize(80, 70);
  window.show();
  QApplication::processEvents();
  const QImage pushPlain = push->grab().toImage();
  const QImage toolPlain = tool->grab().toImage();
  TThemeManager manager;
  manager.CollectForms(nullptr);
  const struct {
    QWidget* button;
    const QImage& plain;
  } cases[] = {{push, pushPlain}, {tool, toolPlain}};
  for (const auto& c : cases) {
    const QImage themed = c.button->grab().toImage();
    const int w = themed.width(), h = themed.height();
    for (const QPoint edge : {QPoint(0, h / 2), QPoint(1, h / 2), QPoint(w - 1, h / 2),
                              QPoint(w - 2, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)}) {
      EXPECT_EQ(themed.pixel(edge), c.plain.pixel(edge))
          << c.button->metaObject()->className() << " at " << edge.x() << "," << edge.y();
    }
  }
}

// A toggle shows its state, and a default button its ring, as the toolkit draws them: the themed
// drawing equals the toolkit's own, pixel for pixel, for a push button and a text tool button in
// every state a user can meet, checked and disabled, checked and default, pressed and default.
TEST_F(ThemedFormTest, ButtonStatesLookAsTheToolkitDrawsThem) {
  const tola::test::ApplicationFont font(9);
  QWidget window;
  auto* push = new QPushButton("Toggle", &window);
  auto* tool = new QToolButton(&window);
  tool->setText("Tool");
  push->setGeometry(0, 0, 110, 25);
  tool->setGeometry(0, 30, 110, 25);
  // Focus has a look of its own (the defaulted face): kept out of these states.
  push->setFocusPolicy(Qt::NoFocus);
  tool->setFocusPolicy(Qt::NoFocus);
  window.resize(110, 55);
  window.show();
  QApplication::processEvents();
  struct Case {
    const char* what;
    bool tool, checkable, checked, down, enabled, isDefault, hot;
  };
  const Case cases[] = {
      {"push raised", false, true, false, false, true, false, false},
      {"push checked", false, true, true, false, true, false, false},
      {"push pressed", false, true, false, true, true, false, false},
      {"push disabled", false, true, false, false, false, false, false},
      {"push checked disabled", false, true, true, false, false, false, false},
      {"push default", false, false, false, false, true, true, false},
      {"push checked default", false, true, true, false, true, true, false},
      {"push pressed default", false, false, false, true, true, true, false},
      {"push checked default disabled", false, true, true, false, false, true, false},
      {"push hot", false, true, false, false, true, false, true},
      {"push checked hot", false, true, true, false, true, false, true},
      {"push default hot", false, false, false, false, true, true, true},
      {"tool raised", true, true, false, false, true, false, false},
      {"tool checked", true, true, true, false, true, false, false},
      {"tool pressed", true, true, false, true, true, false, false},
      {"tool disabled", true, true, false, false, false, false, false},
      {"tool checked disabled", true, true, true, false, false, false, false},
      {"tool hot", true, true, false, false, true, false, true},
      {"tool checked hot", true, true, true, false, true, false, true},
  };
  const auto apply = [&](const Case& c) -> QAbstractButton* {
    QAbstractButton* button = c.tool ? static_cast<QAbstractButton*>(tool) : push;
    button->setCheckable(c.checkable);
    button->setChecked(c.checked);
    button->setDown(c.down);
    button->setEnabled(c.enabled);
    button->setAttribute(Qt::WA_UnderMouse, c.hot);
    if (!c.tool) push->setDefault(c.isDefault);
    return button;
  };
  std::vector<QImage> plain;
  for (const Case& c : cases) plain.push_back(apply(c)->grab().toImage());
  ASSERT_NE(plain[0], plain[1]);  // the toolkit tells a checked toggle from a raised one
  ASSERT_NE(plain[3], plain[4]);  // and a checked disabled one from a disabled one

  TThemeManager manager;
  manager.CollectForms(nullptr);
  ASSERT_TRUE(ThemeServices().GetThemesEnabled());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QImage themed = apply(cases[i])->grab().toImage();
    ASSERT_EQ(themed.size(), plain[i].size());
    int differ = 0;
    for (int y = 0; y < themed.height(); ++y) {
      for (int x = 0; x < themed.width(); ++x) differ += themed.pixel(x, y) != plain[i].pixel(x, y);
    }
    EXPECT_EQ(differ, 0) << cases[i].what << ": " << differ << " of "
                         << themed.width() * themed.height() << " pixels differ";
  }
}

// A keyboard user sees where focus is: a themed text tool button that has focus shows the focus
// mark the toolkit draws on it, raised or flat. The mark is what focus changes in the toolkit's
// drawing. Under the "Windows" style it is a dotted frame, drawn the same pixel for pixel; the
// default style also gives its face a highlighted outline, which the themed face (drawn by state,
// without focus) keeps plain, so there the frame must show and nothing else may change.
TEST_F(ThemedFormTest, AFocusedToolButtonShowsTheToolkitsFocusMark) {
  const tola::test::ApplicationFont font(9);
  std::unique_ptr<QStyle> windows(QStyleFactory::create("Windows"));
  ASSERT_NE(windows, nullptr);
  for (QStyle* style : {windows.get(), QApplication::style()}) {
    for (const bool flat : {false, true}) {
      SCOPED_TRACE(style->name().toStdString() + (flat ? ", flat" : ", raised"));
      QWidget window;
      auto* tool = new QToolButton(&window);
      tool->setText("...");
      tool->setAutoRaise(flat);
      tool->setStyle(style);
      tool->setGeometry(10, 10, 40, 24);
      auto* other = new QPushButton("Other", &window);  // holds focus while the tool has none
      other->setGeometry(10, 40, 80, 24);
      window.resize(100, 70);
      window.show();
      QApplication::setActiveWindow(&window);
      ASSERT_TRUE(tola::test::ProcessUntil([&] { return window.isActiveWindow(); }));
      // Focus moves as a keyboard user moves it, with the Tab key.
      const auto grab = [&](QWidget* focus) {
        for (int key = 0; key < 2 && !focus->hasFocus(); ++key) {
          QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
          QApplication::sendEvent(QApplication::focusWidget(), &tab);
        }
        QApplication::processEvents();
        EXPECT_TRUE(focus->hasFocus());
        return tool->grab().toImage();
      };
      other->setFocus();
      const QImage plainBlurred = grab(other), plainFocused = grab(tool);
      if (style == windows.get()) {
        ASSERT_NE(plainBlurred, plainFocused) << "the toolkit draws no focus mark here";
      }

      TThemeManager manager;
      manager.CollectForms(nullptr);
      ASSERT_TRUE(manager.List(cfSpeedButton).Find(tool));
      const QImage themedBlurred = grab(other), themedFocused = grab(tool);
      int mark = 0, shown = 0, elsewhere = 0;
      for (int y = 0; y < plainFocused.height(); ++y) {
        for (int x = 0; x < plainFocused.width(); ++x) {
          if (plainFocused.pixel(x, y) != plainBlurred.pixel(x, y)) {
            ++mark;
            shown += themedFocused.pixel(x, y) == plainFocused.pixel(x, y);
          } else {
            elsewhere += themedFocused.pixel(x, y) != themedBlurred.pixel(x, y);
          }
        }
      }
      EXPECT_GT(shown, 0) << "of the toolkit's focus mark, " << mark << " pixels";
      if (style == windows.get()) {
        EXPECT_EQ(shown, mark) << "of the toolkit's focus mark";
      }
      EXPECT_EQ(elsewhere, 0) << "pixels that focus changes outside the toolkit's mark";
    }
  }
}

}  // namespace
}  // namespace tola::theme
