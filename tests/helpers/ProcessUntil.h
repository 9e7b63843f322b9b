/**
 * @brief Runs the Qt main loop until a condition holds, for tests of windows (bounded; never a
 * measure of speed).
 */
#pragma once

#include <QApplication>
#include <chrono>
#include <thread>

namespace tola::test {

template <typename Condition>
bool ProcessUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tola::test
