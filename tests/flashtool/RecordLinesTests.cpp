#include "flashtool/RecordLines.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <string>

namespace tola::flash {
namespace {

// A line of megabytes (refused by the check, never shown by the window, but a view may still be
// given one) is shown cut short, so neither fitting the column nor painting the row lays out the
// whole line; the view still hands out the lines as loaded.
TEST(RecordLinesViewTest, AnOverlongLineIsShownCutShort) {
  const std::string huge = ":" + std::string(10'000'000, '0');
  TRecordLinesView view;
  view.SetLines({":00000001FF", huge});
  view.resize(400, 200);
  view.show();
  QApplication::processEvents();

  const QString shown = view.model()->index(1, 0).data().toString();
  EXPECT_EQ(shown.size(), kShownChars + 1);
  EXPECT_TRUE(shown.startsWith(":000"));
  EXPECT_EQ(shown.back(), QChar(0x2026));
  EXPECT_EQ(view.model()->index(0, 0).data().toString(), ":00000001FF");
  // The column fits what is shown, not the whole line.
  EXPECT_GE(view.ColumnWidth(), view.fontMetrics().horizontalAdvance(shown));
  EXPECT_LT(view.ColumnWidth(), 2 * view.fontMetrics().horizontalAdvance(shown));
  const QStringList lines = view.Lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1].size(), static_cast<qsizetype>(huge.size()));
}

// A million rows, each the same record line; counts every question the view asks about a row.
class CountingModel : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : 1'000'000;
  }
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override {
    ++asked;
    return QAbstractListModel::index(row, column, parent);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    ++asked;
    return QAbstractListModel::flags(index);
  }
  QVariant data(const QModelIndex&, int role) const override {
    ++asked;
    return role == Qt::DisplayRole ? QVariant(QStringLiteral(":0400100001020304E2")) : QVariant();
  }
  mutable long asked = 0;
};

void Key(QWidget& widget, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
  QApplication::processEvents();
}

// The view keeps nothing per row: laid out, painted, paged to the end and clicked, it has asked
// about the rows it showed, never about the million (a view that lays every row out asks about
// each, and keeps an item for each). Keys and clicks go where they point.
TEST(RecordLinesViewTest, AsksTheModelOnlyForTheRowsItShows) {
  CountingModel model;
  TRecordLinesView view;
  view.setModel(&model);
  view.resize(400, 200);
  view.show();
  QApplication::processEvents();
  const int inView = view.viewport()->height() / view.visualRect(model.index(0, 0)).height();
  ASSERT_GT(inView, 2);

  view.setFocus();
  Key(view, Qt::Key_End);
  EXPECT_EQ(view.currentIndex().row(), 999'999);
  EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
  Key(view, Qt::Key_PageUp);
  EXPECT_EQ(view.currentIndex().row(), 999'999 - inView);
  Key(view, Qt::Key_Up);
  EXPECT_EQ(view.currentIndex().row(), 999'998 - inView);
  EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));

  // The second row in view.
  const QModelIndex second = model.index(view.indexAt(QPoint(5, 1)).row() + 1, 0);
  const QPoint at = view.visualRect(second).center();
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, at, view.viewport()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &click);
  }
  EXPECT_EQ(view.currentIndex(), second);
  EXPECT_TRUE(view.selectionModel()->isSelected(second));
  Key(view, Qt::Key_Home);
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  EXPECT_LT(model.asked, 5'000);
}

}  // namespace
}  // namespace tola::flash
