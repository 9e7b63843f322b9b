/**
 * @brief Kills the published server outright under an application's traffic and watches what the
 * application's puts answer until it is served again.
 */
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "client/TOLA.h"
#include "platform/Process.h"
#include "tests/helpers/TolaLibrary.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/Zelipc.h"

namespace tola::test {

/// Threads of a process that are still there (its first one included, even as a zombie).
inline int ThreadsOf(uint32_t pid) {
  int count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

struct TKillOutcome {
  bool ended = false;                        ///< the server ended within the limit
  int refused = 0;                           ///< puts refused before one was taken
  int takenWithoutServer = 0;                ///< puts taken while no new server was published
  bool served = false;                       ///< a frame put after the kill reached the reader
  std::chrono::milliseconds servedAfter{0};  ///< from the kill to that frame's arrival
};

/**
 * Kills the published server with SIGKILL; then `sender` puts numbered J1939 frames (PGN 0xFEF1)
 * with 0xA5 as their first data byte every millisecond and never reads its status, until one is
 * taken; only then does `reader` (whose filter passes J1939 on channel 1) read, until a frame put
 * after the kill arrives or `limit` has passed since the kill.
 */
inline TKillOutcome KillServerUnderTraffic(TolaLibrary& tola, TOLA_HANDLE sender,
                                           TOLA_HANDLE reader, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  TKillOutcome outcome;
  uint32_t first = 0;
  if (!ServerRunning(first)) return outcome;
  uint32_t next = 0;
  auto put = [&] {
    const uint8_t frame[] = {
        2, 0xF1, 0xFE, 0, 6, 0x80, 0xFF, 0xA5, uint8_t(next), uint8_t(next >> 8)};
    ++next;
    return tola.PutMessage(sender, frame, sizeof frame);
  };
  kill(static_cast<pid_t>(first), SIGKILL);
  const auto killed = Clock::now();
  // Ended with all its threads: a killed process's first thread shows as a zombie while the others
  // may still be unwinding, and the server counts as gone once the last one has.
  outcome.ended = WaitUntil([&] { return !ProcessExists(first) && ThreadsOf(first) <= 1; }, limit);
  if (!outcome.ended) return outcome;
  // Only puts until one is taken: nothing else of this process looks at the server meanwhile.
  for (;;) {
    if (Clock::now() - killed > limit) return outcome;
    if (put() == TOLA_SUCCESS) break;
    ++outcome.refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t server = 0;
  if (!ServerRunning(server) || server == first) ++outcome.takenWithoutServer;
  // Frames queued before the new server's link came up never go out: the first one that arrives
  // marks the application served again.
  uint8_t buffer[TOLA_MAX_MESSAGE];
  while (!outcome.served && Clock::now() - killed < limit) {
    put();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (uint32_t n = tola.GetMessage(reader, buffer, sizeof buffer)) {
      outcome.served = outcome.served || (n == 10 && buffer[0] == 2 && buffer[1] == 0xF1 &&
                                          buffer[2] == 0xFE && buffer[7] == 0xA5);
    }
  }
  outcome.servedAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  return outcome;
}

/// How soon an application must be served again by a new server: measured about 60 ms with the
/// in-process adapter and 150 ms on a serial link, but a sanitizer build on a machine loaded far
/// past its cores takes seconds to start a server. The bound is the fault's, not the speed's: a
/// start rule that holds the next start back for its retry pause (kServerRetryMs, 5 s) after the
/// kill misses it.
inline constexpr std::chrono::milliseconds kServedAgainLimit{3500};

/// What a kill under traffic must show: puts refused while no server ran, none taken for nobody,
/// and the application served again, within `within` when given; the time that took is printed.
inline void ExpectServedAgain(const TKillOutcome& outcome,
                              std::optional<std::chrono::milliseconds> within = std::nullopt) {
  ASSERT_TRUE(outcome.ended) << "the killed server did not end";
  EXPECT_GT(outcome.refused, 0) << "puts were refused while no server ran";
  EXPECT_EQ(outcome.takenWithoutServer, 0) << "a put was taken while no server ran";
  ASSERT_TRUE(outcome.served) << "no frame put after the kill arrived";
  std::printf("served again %lld ms after the kill; %d puts refused meanwhile\n",
              static_cast<long long>(outcome.servedAfter.count()), outcome.refused);
  if (within) {
    EXPECT_LE(outcome.servedAfter, *within) << "served again too late";
  }
}

}  // namespace tola::test
