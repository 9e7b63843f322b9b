/**
 * @brief For tests and benchmarks that run under umockdev-wrapper, which plays recorded devices
 * to the real libudev: whether they do, and an owned testbed. Header-only; the program links
 * umockdev.
 */
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tola::test {

/// Whether umockdev's preload library is in this process (its own check,
/// umockdev_in_mock_environment, misses the wrapper's preload). Where it is, the testbed is the
/// machine's sysfs as this process sees it, so TOLA_SYSFS_ROOT is cleared.
inline bool UnderUmockdevWrapper() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::string(preload).find("umockdev") == std::string::npos) {
    return false;
  }
  unsetenv("TOLA_SYSFS_ROOT");
  return true;
}

struct TestbedUnref {
  void operator()(UMockdevTestbed* testbed) const { g_object_unref(testbed); }
};
/// A testbed; its devices go with it.
using Testbed = std::unique_ptr<UMockdevTestbed, TestbedUnref>;

/// An id as sysfs writes it: "0403".
inline std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

}  // namespace tola::test
