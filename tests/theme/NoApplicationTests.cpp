// The visual-styles library in a process without the toolkit's application object: there is no
// style to draw with, so drawing fails cleanly instead of following a null style.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include "tests/theme/FakeThemeLibrary.h"
#include "theme/Uxtheme.h"

namespace tola::theme {
namespace {

TEST(ThemeWithoutApplicationTest, DrawingFailsAndNothingIsThemed) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  SetThemeLibraryFile(test::ShimLibrary());
  ASSERT_TRUE(InitThemeLibrary());
  const TThemeEntries& entries = ThemeEntries();
  EXPECT_FALSE(UseThemes());
  const HTHEME theme = entries.OpenThemeData(nullptr, u"button");
  ASSERT_NE(theme, nullptr);
  QImage image(QSize(40, 20), QImage::Format_ARGB32);
  QPainter dc(&image);
  const TRect rect{0, 0, 40, 20};
  for (const int part : {1, 3, 4}) {
    EXPECT_EQ(entries.DrawThemeBackground(theme, &dc, part, 1, &rect, nullptr), E_FAIL) << part;
  }
  TRect content;
  EXPECT_EQ(entries.GetThemeBackgroundContentRect(theme, &dc, 1, 1, &rect, &content), E_FAIL);
  EXPECT_EQ(entries.DrawThemeEdge(theme, &dc, 0, 0, &rect, 10, 15, nullptr), E_FAIL);
  EXPECT_EQ(entries.DrawThemeText(theme, &dc, 1, 1, u"Text", -1, 0, 0, &rect), E_FAIL);
  EXPECT_EQ(entries.CloseThemeData(theme), S_OK);
  FinalizeThemeLibrary();
  SetThemeLibraryFile("");
}

}  // namespace
}  // namespace tola::theme
