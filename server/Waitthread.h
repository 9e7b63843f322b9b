/**
 * @brief The request server's wake thread: runs one pump turn each time the server event is
 * pulsed (a client's request, a slot taken or given back, a change of the link), and when the
 * deadline the last turn asked for comes. Without a pulse or a deadline it sleeps.
 *
 * The ticket for the next wait is taken before each turn starts, so a pulse that arrives while a
 * turn is running ends the following wait at once instead of being lost.
 *
 * While pulses come in quick succession (a client sending frame after frame) the thread looks at
 * the event for a while before it sleeps (AdaptivePoll), so the next request finds it running
 * instead of paying for a wake-up; an idle or sparsely used server never spins. A pump woken on
 * the processor of the client that woke it moves to another before it looks: that client (often
 * the one waiting for the reply) would otherwise wait for the processor until the look ends.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "platform/AdaptivePoll.h"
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
  /// Waits for a pulse after `ticket` for at most `ms`, looking at the event first.
  bool Await(uint32_t ticket, uint32_t ms);

  NamedEvent& event_;
  std::function<void()> onWake_;
  std::function<uint32_t()> waitLimit_;
  AdaptivePoll poll_;  // only the thread uses it
  bool besideWaker_ = false;
  Thread thread_;
};

}  // namespace tola
