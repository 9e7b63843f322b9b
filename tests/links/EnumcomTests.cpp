// The COM-port list over fake sysfs trees (TOLA_SYSFS_ROOT), so no test sees the machine's ports.

#include "links/Enumcom.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/SerialDeviceList.h"
#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

namespace fs = std::filesystem;

class EnumcomTest : public ::testing::Test {
 protected:
  // Each test gets an empty tty class folder and one device target, with the lister pointed at
  // this tree and TOLA_EXTRA_PORTS cleared, so only entries the test makes can appear.
  void SetUp() override {
    fs::create_directories(root / "class/tty");
    fs::create_directories(root / "devices/platform/serial8250");
    setenv("TOLA_SYSFS_ROOT", root.c_str(), 1);
    unsetenv("TOLA_EXTRA_PORTS");
  }
  // Both variables are removed so later tests do not inherit this fixture's fake tree or port
  // list.
  void TearDown() override {
    unsetenv("TOLA_SYSFS_ROOT");
    unsetenv("TOLA_EXTRA_PORTS");
  }

  // A tty class entry; `type` empty means no type file.
  fs::path Tty(const std::string& name, bool deviceLink, const std::string& type = "") {
    const fs::path entry = root / "class/tty" / name;
    fs::create_directories(entry);
    // Every device link points at the same serial8250 folder; only its presence matters to which
    // entries count as ports.
    if (deviceLink)
      fs::create_directory_symlink(root / "devices/platform/serial8250", entry / "device");
    if (!type.empty()) std::ofstream(entry / "type") << type << "\n";
    return entry;
  }

  // The returned count must match the list's size on every call, so each test checks it.
  static std::vector<std::string> List() {
    std::vector<std::string> ports;
    const int count = GetComPortList(&ports);
    EXPECT_EQ(count, static_cast<int>(ports.size()));
    return ports;
  }

  // `folder` is declared before `root`, so it exists when `root` is initialised from its path.
  test::TempDirectory folder;
  const fs::path root{folder.Path()};
};

// The sorting is by entry name, not by final path. ttyACM1 < ttyGS0 < ttyS2 < ttyS10 < ttyUSB0, so
// ttyGS0's uevent DEVNAME puts /dev/serial/by-gadget second. Entries with no device link, type 0,
// a folder or dangling link as type, or an unparsable type are left out.
TEST_F(EnumcomTest, ListsRealPortsInNaturalOrder) {
  Tty("ttyS10", true, "4");
  Tty("ttyS2", true, "4");
  Tty("ttyUSB0", true);
  Tty("ttyACM1", true);
  Tty("ttyS3", true, "0");  // serial-core placeholder: no UART behind it
  Tty("tty1", false);       // virtual console: no device
  Tty("ptmx", false);
  fs::create_directory(Tty("ttyS4", true) / "type");  // unreadable type: no evidence of a port
  const fs::path odd = Tty("ttyS5", true);
  fs::create_symlink(root / "nowhere", odd / "type");  // dangling type link
  Tty("ttyS6", true, "garbage");
  const fs::path sub = Tty("ttyGS0", true);
  std::ofstream(sub / "uevent") << "MAJOR=4\nDEVNAME=serial/by-gadget\n";

  EXPECT_EQ(List(), (std::vector<std::string>{"/dev/ttyACM1", "/dev/serial/by-gadget", "/dev/ttyS2",
                                              "/dev/ttyS10", "/dev/ttyUSB0"}));
}

// Extra ports come after the sysfs ports. Empty entries and later duplicates are dropped, and
// first-seen order is kept.
TEST_F(EnumcomTest, ExtraPortsFollowAndEmptyTreesGiveNothing) {
  EXPECT_TRUE(List().empty());
  setenv("TOLA_SYSFS_ROOT", (root / "missing").c_str(), 1);
  EXPECT_TRUE(List().empty());

  setenv("TOLA_EXTRA_PORTS", "/tmp/pty-b::/tmp/pty-a:/tmp/pty-b", 1);
  EXPECT_EQ(List(), (std::vector<std::string>{"/tmp/pty-b", "/tmp/pty-a"}));

  setenv("TOLA_SYSFS_ROOT", root.c_str(), 1);
  Tty("ttyUSB0", true);
  EXPECT_EQ(List(), (std::vector<std::string>{"/dev/ttyUSB0", "/tmp/pty-b", "/tmp/pty-a"}));
}

// A null list gives 0, and a given list is cleared rather than appended to.
TEST_F(EnumcomTest, NoListGivesZeroAndAListIsReplaced) {
  Tty("ttyUSB0", true);
  EXPECT_EQ(GetComPortList(nullptr), 0);
  std::vector<std::string> ports = {"stale"};
  EXPECT_EQ(GetComPortList(&ports), 1);
  EXPECT_EQ(ports, std::vector<std::string>{"/dev/ttyUSB0"});
}

// The last case has digit runs of 20 and 21 digits.
TEST(NaturalOrder, DigitRunsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"ttyS2", "ttyS10", true},
      {"ttyS10", "ttyS2", false},
      {"ttyS1", "ttyUSB0", true},
      {"ttyS", "ttyS0", true},
      {"ttyS0", "ttyS0", false},
      {"ttyS02", "ttyS10", true},
      {"ttyS99999999999999999999", "ttyS100000000000000000000", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

}  // namespace
}  // namespace tola
