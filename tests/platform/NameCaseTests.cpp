// Names compared without regard to case, and the entry of a folder found that way: the one
// lookup behind INI file names and registry key paths.
#include "platform/NameCase.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

TEST(NameCaseTest, OnlyAsciiLettersFold) {
  EXPECT_TRUE(SameName("TL121032.INI", "tl121032.ini"));
  EXPECT_FALSE(SameName("TL121032.INI", "TL121032.IN"));
  EXPECT_FALSE(SameName("[", "{"));                // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(SameName("\xC3\x84", "\xC3\xA4"));  // Ä and ä: not ASCII, compared as bytes
}

TEST(NameCaseTest, TheSameSpellingFirstElseTheFirstOtherInNameOrder) {
  const test::TempDirectory folder;
  const std::filesystem::path dir(folder.Path());
  EXPECT_EQ(FindIgnoringCase(dir, "demo.reg"), std::nullopt);
  for (const char* name : {"DEMO.reg", "Demo.reg", "demo.REG"}) folder.Write(name, "x");
  EXPECT_EQ(FindIgnoringCase(dir, "demo.reg"), dir / "DEMO.reg");
  EXPECT_EQ(FindIgnoringCase(dir, "Demo.reg"), dir / "Demo.reg");
  EXPECT_EQ(FindIgnoringCase(dir / "missing", "demo.reg"), std::nullopt);
}

}  // namespace
}  // namespace tola
