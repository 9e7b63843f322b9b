// What the searches say when a device node may not be opened: the group only when joining it
// would help, else the node's mode.

#include "platform/DeviceNode.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

TEST(DeviceNodeTest, PermissionDeniedNamesTheGroupOnlyWhenItMayOpenTheNode) {
  test::TempDirectory folder;
  const std::string node = folder.File("ttyUSB0");
  std::ofstream(node) << "";
  const std::string link = folder.File("by-id-link");
  std::filesystem::create_symlink(node, link);
  const std::string group = getgrgid(getegid())->gr_name;
  const std::string owner = getpwuid(geteuid())->pw_name;

  struct Case {
    mode_t mode;
    std::string text;
  };
  const Case cases[] = {
      {0660, "permission denied: " + node + " belongs to group " + group},
      {0666, "permission denied: " + node + " belongs to group " + group},
      {0600, "permission denied: " + node + " has mode 0600 (owner " + owner + ", group " + group +
                 "): its group may not open it"},
      {0640, "permission denied: " + node + " has mode 0640 (owner " + owner + ", group " + group +
                 "): its group may not open it"},
      {0, "permission denied: " + node + " has mode 0000 (owner " + owner + ", group " + group +
              "): its group may not open it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    EXPECT_EQ(PermissionDeniedText(link), c.text);  // the node behind the link is named
    EXPECT_EQ(OpenFailureText(node, EACCES), c.text);
  }
  EXPECT_EQ(PermissionDeniedText(folder.File("gone")), "permission denied");
}

}  // namespace
}  // namespace tola
