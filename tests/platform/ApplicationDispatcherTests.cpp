// The default main-thread dispatch of a program that links the Qt platform library: tasks reach
// the application object's event loop while it lives, and never a dying one. No application
// object in this program but the test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "platform/MainThreadDispatcher.h"

namespace tola {
namespace {

bool ranInTeardown = false;

// Posts from the application object's destructor, as a port thread may while the program ends.
void PostWhileTheApplicationGoes() {
  MainThreadDispatcher().Post([] { ranInTeardown = true; });
}

TEST(ApplicationDispatcherTest, TasksReachTheApplicationAndNeverADyingOne) {
  int argc = 1;
  char name[] = "platform_qt_tests";
  char* argv[] = {name, nullptr};
  // Post routines run in the reverse order of their addition: added before the application
  // exists, this one runs after the dispatcher's own, once the dispatcher has let go of the
  // object, as a port thread's post may come at any point of the teardown.
  qAddPostRoutine(PostWhileTheApplicationGoes);
  auto application = std::make_unique<QCoreApplication>(argc, argv);

  bool ran = false;
  MainThreadDispatcher().Post([&ran] { ran = true; });
  EXPECT_FALSE(ran);  // queued, not run on the poster
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(ran);

  // The task posted from the destructor runs on its poster instead of queueing into an object
  // being destroyed.
  application.reset();
  EXPECT_TRUE(ranInTeardown);
}

}  // namespace
}  // namespace tola
