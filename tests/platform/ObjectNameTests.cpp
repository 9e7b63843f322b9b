#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/InstanceLock.h"
#include "platform/ObjectName.h"
#include "platform/SystemError.h"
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
// else in the user's own directory under /dev/shm.
TEST(ObjectName, ObjectsLiveInThePrivateRuntimeDirectoryOrTheUsersOwnUnderDevShm) {
  const std::string prefix = test::UseFreshObjectPrefix();
  const test::TempDirectory dir;
  const fs::path folder{dir.Path()};
  const std::string shm = "/dev/shm/" + prefix + "TOLA_" + std::to_string(geteuid());
  struct Case {
    const char* what;
    std::optional<fs::perms> permissions;  // nullopt: XDG_RUNTIME_DIR unset
    std::string value;
    std::string directory;
  };
  const Case cases[] = {
      {"private", fs::perms::owner_all, folder.string(), folder.string()},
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
    EXPECT_EQ(SharedObjectDirectory(), c.directory);
    EXPECT_EQ(SharedObjectPath("/x"), c.directory + "/x");
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(fs::exists(shm)) << "only a creation makes the directory";
}

// Names of the sequence that are not a closed directory of the user's (a file, a link to one of
// ours, one that others may enter) are walked past, by a probe and a creation alike; the first
// directory that is ours wins over a free name before it, and the last object's removal takes
// the directory with it.
TEST(ObjectName, FallbackWalksPastNamesThatAreNotTheUsersOwn) {
  const std::string prefix = test::UseFreshObjectPrefix();
  unsetenv("XDG_RUNTIME_DIR");
  const std::string first = "/dev/shm/" + prefix + "TOLA_" + std::to_string(geteuid());
  const auto name = [&](int k) { return k == 0 ? first : first + "." + std::to_string(k); };
  std::ofstream(name(0)).put('x');                 // a file
  fs::create_directory_symlink(name(4), name(1));  // a link to a directory of ours
  fs::create_directory(name(2));                   // others may enter
  fs::permissions(name(2), fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directory(name(4));
  fs::permissions(name(4), fs::perms::owner_all);

  EXPECT_EQ(SharedObjectDirectory(), name(4)) << "ours, past the free name 3";
  fs::remove(name(4));
  EXPECT_EQ(SharedObjectDirectory(), name(3)) << "the first free name";
  EXPECT_FALSE(fs::exists(name(3)));
  const std::string path = PrepareSharedObjectPath("/x");
  EXPECT_EQ(path, name(3) + "/x");
  struct stat status {};
  ASSERT_EQ(lstat(name(3).c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  std::ofstream(path).put('x');
  RemoveEmptySharedObjectDirectory(path);
  EXPECT_TRUE(fs::exists(name(3))) << "still holds an object";
  fs::remove(path);
  RemoveEmptySharedObjectDirectory(path);
  EXPECT_FALSE(fs::exists(name(3)));
  RemoveEmptySharedObjectDirectory(name(2) + "/x");
  EXPECT_TRUE(fs::exists(name(2))) << "not the user's own directory: left alone";
  for (int k : {0, 1, 2}) fs::remove(name(k));
}

// A directory that cannot be made for a reason of its own (here a name too long for the file
// system) ends the walk with that reason: it is no lock held by another, and no other user's.
TEST(ObjectName, AFolderThatCannotBeMadeIsItsOwnFailure) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TOLA_OBJECT_PREFIX", std::string(300, 'p').c_str(), 1);
  errno = 0;
  EXPECT_EQ(PrepareSharedObjectPath("/x"), "");
  EXPECT_EQ(errno, ENAMETOOLONG);
  try {
    (void)InstanceLock::TryAcquire("Global\\TOLA_Server_Lock");
    ADD_FAILURE() << "read as a lock that another process holds";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), ENAMETOOLONG) << error.what();
  }
}

}  // namespace
}  // namespace tola
