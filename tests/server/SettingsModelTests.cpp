// The server's registry values and the settings dialog's rules against a temporary store.

#include "server/SettingsModel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/MainModel.h"
#include "tests/helpers/ConfigFolders.h"

namespace tola {
namespace {

using test::ConfigFolders;

// PortIndex indexes this list, so index 2 is "/dev/ttyUSB0", and a stored port that is not in the
// list reads as -1.
const std::vector<std::string> kPorts = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
// The section headers of the server's key in the user's and the machine's files.
const std::string kUser = "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n";
const std::string kMachine = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA]\n";

class SettingsModelTest : public ::testing::Test {
 protected:
  ConfigFolders folders;
};

// With no stored key the model shows its defaults. Accept returns false when nothing changed, and
// in that case the user's file is not even created.
TEST_F(SettingsModelTest, NoKeyShowsDefaultsAndOkWritesNothing) {
  TSettingsModel model(kPorts);
  EXPECT_TRUE(model.ScanAll);
  EXPECT_EQ(model.PortIndex, -1);
  EXPECT_EQ(model.BaudIndex, 3);  // "57600"
  EXPECT_FALSE(model.Accept());
  EXPECT_FALSE(std::filesystem::exists(ConfigFolders::User().FilePath()));
}

// Each case starts from its own store, edits the model and checks that Accept writes all three
// values, not only the edited one. For example, the first case changes only ScanAll, yet
// DevicePort "" and MaxBaudRate 57600 are written as well.
TEST_F(SettingsModelTest, ChangesWriteAllThreeValues) {
  struct Case {
    const char* name;
    const char* stored;  // key file lines before the dialog opens
    std::function<void(TSettingsModel&)> edit;
    const char* port;
    bool scan;
    uint32_t rate;
  } cases[] = {
      {"scan one, no port", "", [](TSettingsModel& m) { m.ScanAll = false; }, "", false, 57600},
      {"unknown stored rate is kept",
       "\"MaxBaudRate\"=dword:00003039\n",  // 12345
       [](TSettingsModel& m) {
         // 12345 matches no entry in the rate list, so no rate is selected. The stored value is
         // still written back when the rate selection is left alone.
         EXPECT_EQ(m.BaudIndex, -1);
         m.PortIndex = 2;
       },
       "/dev/ttyUSB0", true, 12345},
      {"stored port no longer listed",
       "\"DevicePort\"=\"/dev/ttyGone\"\n\"AutoPortScan\"=dword:00000000\n",
       [](TSettingsModel& m) {
         EXPECT_EQ(m.PortIndex, -1);
         EXPECT_FALSE(m.ScanAll);
         // Index 4 writes 115200. The unlisted stored port is written back as "" because PortIndex
         // stays -1.
         m.BaudIndex = 4;
       },
       "", false, 115200},
      {"defaults after other values",
       "\"DevicePort\"=\"/dev/ttyS1\"\n\"AutoPortScan\"=dword:00000000\n"
       "\"MaxBaudRate\"=dword:00002580\n",
       [](TSettingsModel& m) {
         EXPECT_EQ(m.PortIndex, 1);
         EXPECT_EQ(m.BaudIndex, 0);
         // Defaults replaces all three stored values: the port becomes "", scanning turns on and
         // the rate becomes 57600.
         m.Defaults();
       },
       "", true, 57600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ConfigFolders is made for each case, so no case sees a key written by an earlier one.
    ConfigFolders fresh;
    // An empty stored string means no key file at all, not a file with an empty section.
    if (*c.stored != '\0') ConfigFolders::WriteRaw(ConfigFolders::User(), kUser + c.stored);
    TSettingsModel model(kPorts);
    c.edit(model);
    EXPECT_TRUE(model.Accept());
    const TRegistryKey key = ConfigFolders::User();
    EXPECT_EQ(key.ReadString("DevicePort"), c.port);
    EXPECT_EQ(key.ReadBool("AutoPortScan"), c.scan);
    EXPECT_EQ(key.ReadInteger("MaxBaudRate"), c.rate);
  }
}

// Values the dialog cannot show, an unlisted port and an unknown rate, do not count as changes.
// The file is compared byte for byte afterwards to prove it was left untouched.
TEST_F(SettingsModelTest, UnchangedSelectionsWriteNothingEvenWithStaleValues) {
  const std::string stored =
      kUser + "\"DevicePort\"=\"/dev/ttyGone\"\n\"MaxBaudRate\"=dword:00003039\n";
  ConfigFolders::WriteRaw(ConfigFolders::User(), stored);
  TSettingsModel model(kPorts);
  EXPECT_FALSE(model.Accept());
  EXPECT_EQ(ConfigFolders::Contents(ConfigFolders::User()), stored);
}

// A string where a dword is expected, or a dword where a string is expected, is read as absent, so
// each accessor falls back to its default.
TEST_F(SettingsModelTest, ValuesOfTheWrongTypeReadAsDefaults) {
  ConfigFolders::WriteRaw(ConfigFolders::User(),
                          kUser +
                              "\"DevicePort\"=dword:00000001\n\"AutoPortScan\"=\"no\"\n"
                              "\"MaxBaudRate\"=\"9600\"\n\"Logging\"=\"1\"\n");
  ConfigFolders::WriteRaw(ConfigFolders::Machine(), kMachine + "\"Visible\"=\"1\"\n");
  TSettingsModel model(kPorts);
  EXPECT_EQ(model.DevicePort(), "");
  EXPECT_TRUE(model.AutoPortScan());
  EXPECT_EQ(model.MaxBaudRate(), 57600u);
  const TServerStartSettings start = ReadServerStartSettings();
  EXPECT_FALSE(start.Logging);
  EXPECT_FALSE(start.TrayIconVisible);
}

TEST_F(SettingsModelTest, StartSettingsFromTheirOwnHives) {
  EXPECT_FALSE(ReadServerStartSettings().Logging);
  EXPECT_FALSE(ReadServerStartSettings().TrayIconVisible);
  // "Visible" counts only under the local machine, "Logging" only under the current user.
  ConfigFolders::WriteRaw(ConfigFolders::User(), kUser + "\"Visible\"=dword:00000001\n");
  ConfigFolders::WriteRaw(ConfigFolders::Machine(), kMachine + "\"Logging\"=dword:00000001\n");
  // Each value placed under the other hive is ignored, so both flags stay false.
  EXPECT_FALSE(ReadServerStartSettings().Logging);
  EXPECT_FALSE(ReadServerStartSettings().TrayIconVisible);
  ConfigFolders::WriteRaw(ConfigFolders::User(), kUser + "\"Logging\"=dword:00000005\n");
  ConfigFolders::WriteRaw(ConfigFolders::Machine(), kMachine + "\"Visible\"=dword:00000002\n");
  // Any nonzero dword counts as true, so both 5 and 2 turn their flag on.
  EXPECT_TRUE(ReadServerStartSettings().Logging);
  EXPECT_TRUE(ReadServerStartSettings().TrayIconVisible);
}

// Only "-l" or "-L" turns logging on, and it may appear anywhere after the program name. A doubled
// letter or a slash prefix does not count.
TEST(LoggingSwitch, AnyLetterCase) {
  struct Case {
    std::vector<const char*> argv;
    bool on;
  } cases[] = {
      {{"TOLAserver"}, false},           {{"TOLAserver", "-L"}, true},
      {{"TOLAserver", "x", "-l"}, true}, {{"TOLAserver", "-LL"}, false},
      {{"TOLAserver", "/L"}, false},
  };
  for (const Case& c : cases) {
    // The last argument is streamed into the message so a failure shows which case broke.
    EXPECT_EQ(LoggingSwitchGiven(static_cast<int>(c.argv.size()), c.argv.data()), c.on)
        << c.argv.back();
  }
}

}  // namespace
}  // namespace tola
