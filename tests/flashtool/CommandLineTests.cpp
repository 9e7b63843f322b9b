// Kivren's command line as main() reads it: the application object takes the toolkit's options
// first, and only what is left is the tool's. No application object in this program but the
// test's own, built from each command line in turn.
#include "flashtool/CommandLine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/qt/QtPlatform.h"
#include "tests/helpers/ScopedEnvironment.h"

namespace tola::flash {
namespace {

TEST(CommandLineTest, TheToolkitsOptionsAreNeverTheFirmwareFile) {
  const struct {
    std::vector<std::string> line;
    QStringList arguments;
    QString unknown;
  } cases[] = {
      {{"-platform", "offscreen", "-style", "fusion"}, {}, {}},
      {{"-platform", "offscreen", "-style", "fusion", "-d", "update.kbn"},
       {"-d", "update.kbn"},
       {}},
      {{"-platform", "offscreen", "/d", "-stylesheet", "none.qss", "a.kbn", "b.kbn"},
       {"/d", "a.kbn", "b.kbn"},
       {}},
      {{"--platform", "offscreen", "--no-such-option", "update.kbn"}, {}, "--no-such-option"},
      {{"-platform", "offscreen", "-D", "-x", "update.kbn"}, {"-D"}, "-x"},
  };
  for (const auto& each : cases) {
    std::vector<std::string> storage{"Kivren"};
    storage.insert(storage.end(), each.line.begin(), each.line.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    SCOPED_TRACE(testing::PrintToString(each.line));

    QApplication application(argc, argv.data());  // takes its own options out, as in main()
    const TCommandLine line = ReadCommandLine(argc, argv.data());
    EXPECT_EQ(line.arguments, each.arguments);
    EXPECT_EQ(line.unknownOption, each.unknown);
  }
}

// A platform on the command line or in QT_QPA_PLATFORM is the user's choice: the tool then runs
// where it was told, a display or not. Without one the tool chooses, and ends when that choice
// finds no display.
TEST(CommandLineTest, APlatformTheUserChoseIsLeftAlone) {
  test::ScopedEnvironment environment;
  environment.Set("DISPLAY", nullptr);
  environment.Set("WAYLAND_DISPLAY", nullptr);
  const char* const option[] = {"Kivren", "-platform", "xcb", "update.kbn"};
  const char* const twoDashes[] = {"Kivren", "--platform", "xcb"};
  const char* const plain[] = {"Kivren", "update.kbn"};
  environment.Set("QT_QPA_PLATFORM", nullptr);
  EXPECT_FALSE(SelectQtPlatform(4, option));
  EXPECT_FALSE(SelectQtPlatform(3, twoDashes));
  EXPECT_EQ(std::getenv("QT_QPA_PLATFORM"), nullptr);
  EXPECT_TRUE(SelectQtPlatform(2, plain));
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  environment.Set("QT_QPA_PLATFORM", "xcb");
  EXPECT_FALSE(SelectQtPlatform(2, plain));
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
}

}  // namespace
}  // namespace tola::flash
