#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/ObjectName.h"
#include "tests/helpers/TestEnvironment.h"

namespace tola {
namespace {

TEST(ObjectName, MapsWindowsNamesToPosixNames) {
  const std::string prefix = test::UseFreshObjectPrefix();
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* windowsName;
    std::string posixName;
  };
  const Case cases[] = {
      {"Global\\TOLA_Driver", "/" + prefix + "TOLA_Driver"},
      {"Global\\TOLA_Driver_Mutex", "/" + prefix + "TOLA_Driver_Mutex"},
      {"Global\\TOLA_Driver_Event Server", "/" + prefix + "TOLA_Driver_Event_Server"},
      {"Global\\TOLA_Driver_Event Client15", "/" + prefix + "TOLA_Driver_Event_Client15"},
      {"Local\\TOLA_Driver", "/" + prefix + "TOLA_Driver_" + uid},
      {"Local\\TOLA Driver", "/" + prefix + "TOLA_Driver_" + uid},
      {"ZelTxQueueMutex", "/" + prefix + "ZelTxQueueMutex"},
      // POSIX allows one slash, at the start.
      {"Global\\a/b\\c", "/" + prefix + "a_b_c"},
  };
  for (const Case& c : cases) EXPECT_EQ(PosixObjectName(c.windowsName), c.posixName);

  // The prefix is read at every call.
  unsetenv("TOLA_OBJECT_PREFIX");
  EXPECT_EQ(PosixObjectName("Global\\TOLA_Driver"), "/TOLA_Driver");
  EXPECT_EQ(PosixObjectName("Local\\TOLA_Driver"), "/TOLA_Driver_" + uid);
}

}  // namespace
}  // namespace tola
