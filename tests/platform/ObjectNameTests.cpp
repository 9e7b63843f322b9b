#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ObjectName.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

namespace fs = std::filesystem;

TEST(ObjectName, MapsWindowsNamesToPosixNames) {
  const std::string prefix = test::UseFreshObjectPrefix();
  struct Case {
    const char* windowsName;
    std::string posixName;
  };
  const Case cases[] = {
      {"Global\\TOLA_Driver", "/" + prefix + "TOLA_Driver"},
      {"Global\\TOLA_Driver_Mutex", "/" + prefix + "TOLA_Driver_Mutex"},
      {"Global\\TOLA_Driver_Event Server", "/" + prefix + "TOLA_Driver_Event_Server"},
      {"Global\\TOLA_Driver_Event Client15", "/" + prefix + "TOLA_Driver_Event_Client15"},
      // Every object is the user's own: the local form names the same one.
      {"Local\\TOLA_Driver", "/" + prefix + "TOLA_Driver"},
      {"Local\\TOLA Driver", "/" + prefix + "TOLA_Driver"},
      {"ZelTxQueueMutex", "/" + prefix + "ZelTxQueueMutex"},
      // One slash, at the start.
      {"Global\\a/b\\c", "/" + prefix + "a_b_c"},
  };
  for (const Case& c : cases) EXPECT_EQ(PosixObjectName(c.windowsName), c.posixName);

  // The prefix is read at every call.
  unsetenv("TOLA_OBJECT_PREFIX");
  EXPECT_EQ(PosixObjectName("Global\\TOLA_Driver"), "/TOLA_Driver");
}

// Objects live in the runtime directory only when it is the user's and closed to everyone else;
// under /dev/shm the user id is part of the name.
TEST(ObjectName, ObjectsLiveInThePrivateRuntimeDirectoryOrCarryTheUserId) {
  test::UseFreshObjectPrefix();
  const test::TempDirectory dir;
  const fs::path folder{dir.Path()};
  const std::string uid = std::to_string(geteuid());
  const std::string shm = "/dev/shm/x_" + uid;
  struct Case {
    const char* what;
    std::optional<fs::perms> permissions;  // nullopt: XDG_RUNTIME_DIR unset
    std::string value;
    std::string path;
  };
  const Case cases[] = {
      {"private", fs::perms::owner_all, folder.string(), folder.string() + "/x"},
      {"unset", std::nullopt, "", shm},
      {"others may enter", fs::perms::owner_all | fs::perms::others_exec, folder.string(), shm},
      {"group may read", fs::perms::owner_all | fs::perms::group_read, folder.string(), shm},
      {"relative", fs::perms::owner_all, "relative/dir", shm},
      {"missing", fs::perms::owner_all, (folder / "missing").string(), shm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.permissions) {
      fs::permissions(folder, *c.permissions);
      setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(SharedObjectPath("/x"), c.path);
    EXPECT_EQ(SharedObjectDirectory() + "/x" + (c.path == shm ? "_" + uid : ""), c.path);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tola
