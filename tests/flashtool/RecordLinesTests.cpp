#include "flashtool/RecordLines.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <string>

namespace tola::flash {
namespace {

// A line of megabytes (refused by the check, but shown when "Start" loads the file) is shown cut
// short, so neither fitting the column nor painting the row lays out the whole line; the view
// still hands out the lines as loaded.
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
  EXPECT_GE(view.header()->sectionSize(0), view.fontMetrics().horizontalAdvance(shown));
  EXPECT_LT(view.header()->sectionSize(0), 2 * view.fontMetrics().horizontalAdvance(shown));
  const QStringList lines = view.Lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[1].size(), static_cast<qsizetype>(huge.size()));
}

}  // namespace
}  // namespace tola::flash
