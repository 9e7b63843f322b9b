/**
 * @brief A TOLA_OBJECT_PREFIX of its own for each test or benchmark run, so runs in parallel or
 * one after another never share a shared object. Header-only, so benchmarks use it too.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace tola::test {

/// Sets TOLA_OBJECT_PREFIX to a prefix no other test process or earlier run uses and returns it.
inline std::string UseFreshObjectPrefix() {
  static std::atomic<int> counter{0};
  std::string prefix =
      "tolatest_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_";
  setenv("TOLA_OBJECT_PREFIX", prefix.c_str(), 1);
  return prefix;
}

}  // namespace tola::test
