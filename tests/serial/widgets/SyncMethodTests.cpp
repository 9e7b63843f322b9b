// The synchronised event modes in a program with an application object and no dispatcher of its
// own: handlers run on the main thread, where a handler may touch its widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "serial/Cport.h"
#include "tests/serial/Pty.h"

namespace tola {
namespace {

TEST(SyncMethodTest, SynchronisedModesReachTheMainThreadWithoutSetUp) {
  const std::thread::id mainThread = std::this_thread::get_id();
  for (const TSyncMethod method : {smThreadSync, smWindowSync}) {
    SCOPED_TRACE(method == smThreadSync ? "smThreadSync" : "smWindowSync");
    test::Pty pty;
    TComPort port;
    port.SetPort(pty.SlavePath());
    port.SetSyncMethod(method);
    port.SetTriggersOnRxChar(false);
    port.Events = TComEvents{evRxChar};
    std::mutex mutex;
    std::string bytes;
    std::atomic<int> offMainThread{0};
    port.OnRxBuf = [&](TCustomComPort&, const uint8_t* buffer, int32_t count) {
      if (std::this_thread::get_id() != mainThread) ++offMainThread;
      std::lock_guard lock(mutex);
      bytes.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
    };
    port.Open();
    pty.Send("main");
    const auto received = [&] {
      std::lock_guard lock(mutex);
      return QString::fromStdString(bytes);
    };
    QTRY_COMPARE_WITH_TIMEOUT(received(), QString("main"), 30000);
    EXPECT_EQ(offMainThread.load(), 0);
    port.Close();
  }
}

}  // namespace
}  // namespace tola
