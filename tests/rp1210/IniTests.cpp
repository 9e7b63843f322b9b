// The private-profile INI reader and writer, and what the RP1210A library reads from its file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "rp1210/VendorIni.h"
#include "tests/helpers/BinDirectory.h"
#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

// Each test gets a fresh temporary folder and points TOLA_INI_DIR at it, so a bare file name given
// to IniFile or ReadVendorSettings is looked up there and not in any installed folder.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOLA_INI_DIR", dir.Path().c_str(), 1); }
  // Unsetting the variable keeps the override from reaching later tests, such as VendorIniTest,
  // which do not use this fixture.
  void TearDown() override { unsetenv("TOLA_INI_DIR"); }
  test::TempDirectory dir;
};

// One file, written with each line ending, read with any case of names.
const char* const kLines[] = {
    "; a comment = not a key",
    "[Vendor]",
    "  Name  =  \"Kestro Ltd\"  ",
    "Count=12",
    "Hex=0x1F4",
    "Negative=-7",
    "Trailing=500kbit",
    "Word=abc",
    "Empty=",
    "Name=second, never read",
    "[vendor]",
    "Other=in the second section of that name, never read",
    "[Protocols]",
    "List=1,2,3",
};

// Builds the kLines text with `newline` after every line, the last included, prefixed by the UTF-8
// byte order mark when `bom` is set.
std::string Join(const char* newline, bool bom) {
  std::string text = bom ? "\xEF\xBB\xBF" : "";
  for (const char* line : kLines) text += std::string(line) + newline;
  return text;
}

TEST_F(IniTest, ReadsWithAnyLineEndingAndAnyCaseOfNames) {
  // Three variants of the same content: CR LF, LF, and CR LF behind a byte order mark; each pass
  // overwrites Mixed.Ini.
  for (const auto& [newline, bom] : {std::pair{"\r\n", false}, {"\n", false}, {"\r\n", true}}) {
    dir.Write("Mixed.Ini", Join(newline, bom));
    const IniFile ini("MIXED.INI");  // found without regard to case
    SCOPED_TRACE(std::string(bom ? "BOM " : "") + (newline[0] == '\r' ? "CR LF" : "LF"));
    // The value comes back without its surrounding spaces and quotes, and the later Name= in the
    // same section is ignored, so the first key of a name wins.
    EXPECT_EQ(ini.ReadString("VENDOR", "name", "-"), "Kestro Ltd");
    // With a limit of 6 the value comes back as its first six characters.
    EXPECT_EQ(ini.ReadString("vendor", "NAME", "-", 6), "Kestro");
    EXPECT_EQ(ini.ReadString("Vendor", "Empty", "-"), "");
    EXPECT_EQ(ini.ReadString("Vendor", "Other", "-"), "-") << "only the first section counts";
    EXPECT_EQ(ini.ReadString("protocols", "list", "-"), "1,2,3");
    // A line starting with ';' is a comment, so the text before its '=' never becomes a key.
    EXPECT_EQ(ini.ReadString("Vendor", "; a comment", "-"), "-");
  }
}

// Traced per case: "0x1F4" is read as hex 500, "500kbit" gives its leading digits 500, "Word" has
// no digits and gives 0, while an empty value gives the default 99, the same as a missing key.
TEST_F(IniTest, IntegersAreReadAsWindowsReadsThem) {
  dir.Write("numbers.ini", Join("\n", false));
  const IniFile ini("numbers.ini");
  const struct {
    const char* key;
    int32_t expected;
  } cases[] = {{"Count", 12}, {"Hex", 500},  {"Negative", -7}, {"Trailing", 500},
               {"Word", 0},   {"Empty", 99}, {"Missing", 99}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("vendor", c.key, 99), c.expected) << c.key;
}

// A missing file, section or key each falls back to the caller's default.
TEST_F(IniTest, EveryMissGivesTheDefault) {
  EXPECT_EQ(IniFile("absent.ini").ReadString("Vendor", "Name", "default"), "default");
  EXPECT_EQ(IniFile("absent.ini").ReadInteger("Vendor", "Count", 250), 250);
  dir.Write("some.ini", Join("\n", false));
  EXPECT_EQ(IniFile("some.ini").ReadString("NoSection", "Name", "default"), "default");
  EXPECT_EQ(IniFile("some.ini").ReadString("Vendor", "NoKey", "default"), "default");
}

// An existing key is rewritten in place even when the section and key are named in another case, a
// new key is added at the end of its section, and a new section is added at the end of the file;
// the byte order mark and CR LF endings stay.
TEST_F(IniTest, WritesKeepEveryOtherLineAndTheLineEndings) {
  const std::string original = Join("\r\n", true);
  dir.Write("w.ini", original);
  IniFile ini("w.ini");
  ASSERT_TRUE(ini.WriteString("VENDOR", "count", "13"));
  ASSERT_TRUE(ini.WriteString("Protocols", "Added", "x"));
  ASSERT_TRUE(ini.WriteString("New Section", "Key", "v"));
  std::string expected = original;
  expected.replace(expected.find("Count=12"), 8, "Count=13");
  // 12 is the length of "List=1,2,3\r\n", so "Added=x" goes right after that line.
  expected.replace(expected.find("List=1,2,3\r\n") + 12, 0, "Added=x\r\n");
  expected += "[New Section]\r\nKey=v\r\n";
  EXPECT_EQ(dir.Read("w.ini"), expected);
  EXPECT_EQ(IniFile("w.ini").ReadInteger("Vendor", "Count", 0), 13);
}

// Section 1 is always J1939 at 1000, so only a section reached through the Protocols list and
// named exactly "CAN" may change the rate; otherwise the result is 250, as the 125 case shows even
// for a matching section.
TEST_F(IniTest, TheCanBitRateComesFromTheFirstSectionWhoseProtocolIsExactlyCan) {
  const struct {
    const char* protocols;
    const char* section2;
    int expected;
  } cases[] = {
      {"1,2", "ProtocolString=CAN\nProtocolParams=500", 500},
      {"1,2", "ProtocolString=CAN\nProtocolParams=1000", 1000},
      {"1,2", "ProtocolString=CAN\nProtocolParams=125", 250},
      {"1,2", "ProtocolString=CAN", 250},
      {"1,2", "ProtocolString=can\nProtocolParams=500", 250},   // case counts for the value
      {"1, 2", "ProtocolString=CAN\nProtocolParams=500", 250},  // " 2" names no section
      {"2,1", "ProtocolString=CAN\nProtocolParams=1000", 1000},
      {"", "ProtocolString=CAN\nProtocolParams=500", 250},
      {"1,1234567890123", "ProtocolString=CAN\nProtocolParams=500", 250},
  };
  for (const auto& c : cases) {
    dir.Write("TL121032.INI", std::string("[VendorInformation]\nMessageString=Msg\nProtocols=") +
                                  c.protocols +
                                  "\n[ProtocolInformation1]\nProtocolString=J1939\n"
                                  "ProtocolParams=1000\n[ProtocolInformation2]\n" +
                                  c.section2 + "\n");
    EXPECT_EQ(ReadVendorSettings().canBitRate, c.expected) << c.protocols << " / " << c.section2;
  }
}

// A bare name: TOLA_INI_DIR alone when set; else the folders a caller prefers (the library's own
// install tree), then the configured one.
TEST_F(IniTest, TheLibrarysOwnTreeComesAfterTolaIniDirAndBeforeTheConfiguredFolder) {
  test::TempDirectory tree;
  tree.Write("tl121032.ini", "[VendorInformation]\nMessageString=FromTree\n");
  const std::vector<std::string> preferred{tree.Path()};
  const std::string inTree = tree.Path() + "/tl121032.ini";

  dir.Write("TL121032.INI", "[VendorInformation]\nMessageString=FromIniDir\n");
  // While TOLA_INI_DIR is set, the file is taken from there; the next check shows the path points
  // there even when that folder lacks the file.
  EXPECT_EQ(ResolveIniPath("TL121032.INI", preferred), dir.Path() + "/TL121032.INI");
  test::TempDirectory empty;
  setenv("TOLA_INI_DIR", empty.Path().c_str(), 1);
  EXPECT_EQ(ResolveIniPath("TL121032.INI", preferred), empty.Path() + "/TL121032.INI");

  unsetenv("TOLA_INI_DIR");
  // Without the variable, a preferred folder is searched first, and its lowercase file matches the
  // uppercase name.
  EXPECT_EQ(ResolveIniPath("TL121032.INI", preferred), inTree);  // found without regard to case
  EXPECT_EQ(IniFile(ResolveIniPath("TL121032.INI", preferred))
                .ReadString("VendorInformation", "MessageString", ""),
            "FromTree");
  // A preferred folder without the file falls through to the configured folder, so the path does
  // not start with it.
  const std::string configured = ResolveIniPath("TL121032.INI", {empty.Path()});
  EXPECT_TRUE(configured.ends_with("/TL121032.INI")) << configured;
  EXPECT_FALSE(configured.starts_with(empty.Path())) << configured;
  EXPECT_EQ(IniSearchDirectories(preferred).front(), tree.Path());
  // One preferred folder plus the configured one makes two search folders, the preferred first.
  EXPECT_EQ(IniSearchDirectories(preferred).size(), 2u);
}

// The presets install under /usr/local, whose configuration folder is inside the tree: the
// library's folder lib/ finds it as ../etc wherever the tree went.
TEST(VendorIniTest, TheInstallTreesFolderIsFoundFromTheLibrarysFolder) {
  // The library's lib folder maps to its sibling etc; no value means the configured folder lies
  // outside the install tree.
  const std::optional<std::string> folder = InstallTreeIniDirectory("/home/u/moved/lib");
  if (!folder) GTEST_SKIP() << "configured with a configuration folder outside the install tree";
  EXPECT_EQ(*folder, "/home/u/moved/etc");
}

// The build tree is laid out as an install tree: without TOLA_INI_DIR, the library in bin/ (as this
// program, which holds the same code) reads the shipped file from bin/../etc.
TEST_F(IniTest, TheBuildTreesLibraryReadsTheShippedVendorFile) {
  const std::optional<std::string> folder = InstallTreeIniDirectory(test::BinDirectory());
  if (!folder) GTEST_SKIP() << "configured with a configuration folder outside the install tree";
  unsetenv("TOLA_INI_DIR");
  EXPECT_EQ(ResolveIniPath("TL121032.INI", {*folder}), *folder + "/TL121032.INI");
  // The settings read through the normal search must match the file in the shipped folder, named
  // directly.
  EXPECT_EQ(ReadVendorSettings().messageString,
            IniFile(TOLA_SHIPPED_INI_DIR "/TL121032.INI")
                .ReadString("VendorInformation", "MessageString", ""));
  EXPECT_FALSE(ReadVendorSettings().messageString.empty());
}

TEST_F(IniTest, TheShippedVendorFileDescribesTheLibrary) {
  const std::string shipped = "TL121032.INI";
  // Pointing TOLA_INI_DIR at the shipped folder makes the checks below read the real vendor file.
  setenv("TOLA_INI_DIR", TOLA_SHIPPED_INI_DIR, 1);
  const VendorSettings settings = ReadVendorSettings();
  EXPECT_FALSE(settings.messageString.empty());
  EXPECT_EQ(settings.canBitRate, 250);
  const IniFile ini(shipped);
  EXPECT_EQ(ini.ReadString("VendorInformation", "Protocols", ""), "1,2,3");
  for (const char* section :
       {"ProtocolInformation1", "ProtocolInformation2", "ProtocolInformation3"}) {
    EXPECT_EQ(ini.ReadString(section, "Devices", ""), "1") << section;
  }
  EXPECT_EQ(ini.ReadInteger("DeviceInformation1", "DeviceID", 0), 1);
}

}  // namespace
}  // namespace tola
