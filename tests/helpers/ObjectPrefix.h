/**
 * @brief A TOLA_OBJECT_PREFIX of its own for each test or benchmark run, so runs in parallel or
 * one after another never share a shared object. Header-only, so benchmarks use it too.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace tola::test {

/// Sets TOLA_OBJECT_PREFIX to a prefix no other test process or earlier run uses and returns it.
inline std::string UseFreshObjectPrefix() {
  static std::atomic<int> counter{0};
  // Process ids come round again within one run of the suites, and a process that was killed
  // leaves its objects behind: the moment this process first asked tells it from the earlier one.
  static const auto started = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::string prefix = "tolatest_" + std::to_string(getpid()) + "_" + std::to_string(started) +
                       "_" + std::to_string(counter++) + "_";
  setenv("TOLA_OBJECT_PREFIX", prefix.c_str(), 1);
  return prefix;
}

}  // namespace tola::test
