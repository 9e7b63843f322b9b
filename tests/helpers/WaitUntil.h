/**
 * @brief Bounded polling for what another thread or process is to make true. The bound only ends
 * a wait that would otherwise hang; it is never a measure of speed. Header-only, so benchmarks
 * use it too.
 */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tola::test {

/// Polls `condition` every millisecond until it holds or `limit` has passed; returns its last
/// value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// WaitUntil with a bound of its own, for a folder whose waits share one:
///   inline constexpr BoundedWait WaitFor{30s};  WaitFor(condition); WaitFor(condition, 200ms);
struct BoundedWait {
  std::chrono::milliseconds limit;

  bool operator()(const std::function<bool()>& condition) const {
    return WaitUntil(condition, limit);
  }
  bool operator()(const std::function<bool()>& condition,
                  std::chrono::milliseconds otherLimit) const {
    return WaitUntil(condition, otherLimit);
  }
};

}  // namespace tola::test
