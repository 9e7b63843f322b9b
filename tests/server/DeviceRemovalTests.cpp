// Device-removal hooks: registrations keyed per token, closures run only through the main
// thread's dispatcher (here a queue the test drains), never after their unregister.

#include "server/DeviceRemoval.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tola {
namespace {

struct FakeMainThread {
  std::deque<std::function<void()>> queued;
  TDeviceRemovalHooks::TPost Post() {
    return [this](std::function<void()> work) { queued.push_back(std::move(work)); };
  }
  void Drain() {
    while (!queued.empty()) {
      auto work = std::move(queued.front());
      queued.pop_front();
      work();
    }
  }
};

TEST(DeviceRemovalHooks, EachRegistrationIsItsOwn) {
  FakeMainThread main;
  TDeviceRemovalHooks hooks(main.Post());
  std::vector<std::string> calls;
  const auto usbA = hooks.Register("/sys/usb/a", [&](void* sender) {
    EXPECT_EQ(sender, nullptr);
    calls.push_back("usb");
  });
  const auto winusbA = hooks.Register("/sys/usb/a", [&](void*) { calls.push_back("winusb"); });
  hooks.Register("/sys/usb/b", [&](void*) { calls.push_back("other device"); });
  EXPECT_NE(usbA, winusbA);

  // From another thread: nothing runs until the main thread drains its queue.
  std::thread([&] { hooks.DeviceRemoved("/sys/usb/a"); }).join();
  EXPECT_TRUE(calls.empty());
  main.Drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"usb", "winusb"}));

  // One link's unregister leaves the other's registration in place.
  calls.clear();
  hooks.Unregister(usbA);
  hooks.Unregister(usbA);  // spent token: nothing
  hooks.DeviceRemoved("/sys/usb/a");
  main.Drain();
  EXPECT_EQ(calls, std::vector<std::string>{"winusb"});
  EXPECT_EQ(hooks.Registrations(), 2u);
}

// A device enumerated again at the same port keeps its path: a notice with a bus address reaches
// only the registration of that address, and the path alone decides where either is not known.
TEST(DeviceRemovalHooks, NoticeReachesTheDeviceAtItsBusAddress) {
  struct Case {
    const char* name;
    TUsbBusAddress registered;
    TUsbBusAddress notice;
    bool called;
  };
  for (const Case& c :
       {Case{"same address", {1, 5}, {1, 5}, true},
        Case{"earlier device at the path", {1, 6}, {1, 5}, false},
        Case{"other bus", {2, 5}, {1, 5}, false}, Case{"notice without address", {1, 5}, {}, true},
        Case{"registered without address", {}, {1, 5}, true}}) {
    SCOPED_TRACE(c.name);
    FakeMainThread main;
    TDeviceRemovalHooks hooks(main.Post());
    int calls = 0;
    hooks.Register(
        "/sys/usb/a", [&](void*) { ++calls; }, c.registered);
    hooks.DeviceRemoved("/sys/usb/a", c.notice);
    hooks.DeviceRemoved("/sys/usb/b", c.registered);
    main.Drain();
    EXPECT_EQ(calls, c.called ? 1 : 0);
  }
}

TEST(DeviceRemovalHooks, NoCallAfterUnregisterOrDestruction) {
  FakeMainThread main;
  int calls = 0;
  {
    TDeviceRemovalHooks hooks(main.Post());
    const auto token = hooks.Register("dev", [&](void*) { ++calls; });
    hooks.DeviceRemoved("dev");
    hooks.Unregister(token);  // before the main thread got to the notice
    main.Drain();
    EXPECT_EQ(calls, 0);

    // A closure may unregister itself while it runs.
    TRemovalToken self = 0;
    self = hooks.Register("dev", [&](void*) {
      ++calls;
      hooks.Unregister(self);
    });
    hooks.DeviceRemoved("dev");
    hooks.DeviceRemoved("dev");
    main.Drain();
    EXPECT_EQ(calls, 1);

    hooks.Register("dev", [&](void*) { ++calls; });
    hooks.DeviceRemoved("dev");
  }
  main.Drain();  // the hooks are gone: the queued notice does nothing
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tola
