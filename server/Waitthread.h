/**
 * @brief The request server's wake thread: runs one pump turn each time the server event is
 * pulsed (a client's request, a slot taken or given back, a change of the link), and when the
 * deadline the last turn asked for comes. Without a pulse or a deadline it sleeps.
 *
 * The ticket for the next wait is taken before each turn starts, so a pulse that arrives while a
 * turn is running ends the following wait at once instead of being lost.
 *
 * Between turns the thread always sleeps, however close together the pulses come: a look for the
 * next pulse before sleeping would keep a core busy whenever requests come less than a wake-up
 * apart, and saves only microseconds against a bus frame's half millisecond.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "platform/NamedEvent.h"
#include "platform/Thread.h"

namespace tola {

class TWaitThread {
 public:
  /// A wait limit meaning "until the next pulse".
  static constexpr uint32_t kNoDeadline = UINT32_MAX;

  /**
   * Prepares the thread; nothing runs before Start.
   * @param[in] event  the event clients pulse; must outlive this object
   * @param[in] onWake one turn of work; an empty closure is not called
   * @param[in] waitLimit asked after each turn for the longest wait before the next one, so a
   *            turn that has timed work pending (a pause running out, a request waiting for room)
   *            comes back in time; kNoDeadline (and an empty closure): until the next pulse
   */
  TWaitThread(NamedEvent& event, std::function<void()> onWake,
              std::function<uint32_t()> waitLimit = {});
  /// Stops the thread if the owner has not.
  ~TWaitThread();
  TWaitThread(const TWaitThread&) = delete;
  TWaitThread& operator=(const TWaitThread&) = delete;

  void Start() { thread_.Start(); }
  /// Asks the thread to end, wakes it and waits for it; no turn runs after this returns.
  void Stop();

 private:
  void Execute(Thread& self);

  NamedEvent& event_;
  std::function<void()> onWake_;
  std::function<uint32_t()> waitLimit_;
  Thread thread_;
};

}  // namespace tola
