// The server's windows at desktop font sizes from 8 to 14 pt: every text fits its control, and the
// windows never shrink below their design sizes. Renderings at 9 and 12 pt go to the screenshot
// folder for reviewers.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QTreeWidget>
#include <memory>
#include <string>
#include <vector>

#include "server/About.h"
#include "server/Mainunit.h"
#include "server/Settingsunit.h"
#include "sim/SimConduit.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/server/ConfigFolders.h"

namespace tola {
namespace {

// Each visible text of `root` that does not fit its control, as "object: text".
std::vector<std::string> ClippedTexts(QWidget* root) {
  std::vector<std::string> clipped;
  const auto report = [&clipped](const QWidget* widget, const QString& text) {
    clipped.push_back(widget->objectName().toStdString() + ": " + text.toStdString());
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    if (!widget->isVisibleTo(root)) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (label->text().isEmpty()) continue;
      const QRect room = label->contentsRect().marginsRemoved(
          QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
      const QFontMetrics metrics(label->font());
      const bool fits = label->wordWrap()
                            ? label->heightForWidth(label->width()) <= label->height()
                            : metrics.horizontalAdvance(label->text()) <= room.width() &&
                                  metrics.height() <= room.height();
      if (!fits) report(label, label->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      const QSize need = button->sizeHint();
      if (need.width() > button->width() || need.height() > button->height()) {
        report(button, button->text());
      }
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      if (combo->sizeHint().width() > combo->width()) report(combo, combo->currentText());
    } else if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
      for (int column = 0; column < list->columnCount(); ++column) {
        const int need = std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column),
                                  list->header()->sectionSizeHint(column));
        if (need > list->columnWidth(column)) {
          report(list, "column " + list->headerItem()->text(column));
        }
      }
      if (list->header()->length() > list->viewport()->width()) report(list, "columns");
      // A row at the list's bottom edge is shown whole or not at all.
      const QRect viewport = list->viewport()->rect();
      for (int row = 0; row < list->topLevelItemCount(); ++row) {
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        if (rect.intersects(viewport) && !viewport.contains(rect)) {
          report(list, "row " + list->topLevelItem(row)->text(0));
        }
      }
    }
  }
  return clipped;
}

// Sets the application font for one test step and restores the previous one.
class ApplicationFont {
 public:
  explicit ApplicationFont(int points) : saved_(QApplication::font()) {
    QFont font = saved_;
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  ~ApplicationFont() { QApplication::setFont(saved_); }

 private:
  QFont saved_;
};

void Show(QWidget& widget) {
  widget.show();
  QApplication::processEvents();
}

std::unique_ptr<TMainForm> MainWindowWithLongestTexts() {
  TMainFormOptions options;
  options.BuildLinks = [](TDeviceRemovalHooks&) {
    TLinkTable table;
    table[1].Create = [] { return std::make_unique<sim::SimConduit>(); };
    return table;
  };
  auto window = std::make_unique<TMainForm>(std::move(options));
  Show(*window);  // first: showing fills in the model's own texts
  // The longest texts the fields, the list and the status bar show in ordinary use.
  window->stStatus->setText("Searching");
  window->stPort->setText("/dev/ttyUSB0");
  window->stPortInfo->setText("In-process simulation");
  window->stVersion->setText("Version 2.05");
  window->StatusPanel0->setText("Applications Connected:  16");
  for (int row = 0; row < window->StatsList->topLevelItemCount(); ++row) {
    window->StatsList->topLevelItem(row)->setText(1, row == 12 ? "Not Available" : "4294967295");
  }
  QApplication::processEvents();
  return window;
}

void SaveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = QStringLiteral(TOLA_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(widget.grab().save(folder + "/" + name + ".png")) << name.toStdString();
}

TEST(FontSizes, EveryTextFitsFrom8To14Points) {
  test::UseFreshObjectPrefix();
  test::ConfigFolders folders;
  for (int points = 8; points <= 14; ++points) {
    SCOPED_TRACE(std::to_string(points) + " pt");
    ApplicationFont font(points);
    const QString suffix = "-" + QString::number(points) + "pt";

    std::unique_ptr<TMainForm> window = MainWindowWithLongestTexts();
    EXPECT_EQ(ClippedTexts(window.get()), std::vector<std::string>{});
    EXPECT_GE(window->width(), 494);
    EXPECT_GE(window->height(), 200);

    TSettingsDlg settings(nullptr, std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"});
    Show(settings);
    EXPECT_EQ(ClippedTexts(&settings), std::vector<std::string>{});
    EXPECT_GE(settings.width(), 289);
    EXPECT_GE(settings.height(), 248);

    TAboutDlg about(nullptr, TVersionInfo{"1.0", "Copyright \u00a9 Kestro. All rights reserved."});
    Show(about);
    EXPECT_EQ(ClippedTexts(&about), std::vector<std::string>{});

    if (points == 9 || points == 12) {
      SaveScreenshot(*window, "main-window" + suffix);
      SaveScreenshot(settings, "settings" + suffix);
      SaveScreenshot(about, "about" + suffix);
    }
    settings.hide();
    about.hide();
    window->hide();
  }
}

}  // namespace
}  // namespace tola
