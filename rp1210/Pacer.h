/**
 * @brief The clock and sleep of this library's bounded waits (connect, mode changes), so tests
 * can run them on a clock of their own.
 */
#pragma once

#include <cstdint>

#include "platform/Tick.h"

namespace tola {

class Pacer : public TTickSource {
 public:
  virtual void Sleep(uint32_t ms) = 0;
};

class SystemPacer final : public Pacer {
 public:
  uint32_t Now() const override { return GetTickCount(); }
  void Sleep(uint32_t ms) override { SleepMs(ms); }
};

}  // namespace tola
