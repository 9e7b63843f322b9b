#include "server/Waitthread.h"

#include <algorithm>

#include "platform/HopTrace.h"
#include "platform/Tick.h"

namespace tola {

TWaitThread::TWaitThread(NamedEvent& event, std::function<void()> onWake,
                         std::function<uint32_t()> waitLimit)
    : event_(event),
      onWake_(std::move(onWake)),
      waitLimit_(std::move(waitLimit)),
      thread_("tola-wait", [this](Thread& self) { Execute(self); }) {}

TWaitThread::~TWaitThread() {
  Stop();
}

void TWaitThread::Stop() {
  thread_.Terminate();
  // Ends the current wait now rather than at its time-out; only the pump waits on this event.
  event_.Pulse();
  thread_.WaitFor();
}

void TWaitThread::Execute(Thread& self) {
  // The first turn runs at once: it publishes the link state and serves what clients queued
  // before the server was there.
  uint32_t ticket = event_.Ticket() - 1;
  uint32_t wait = kNoDeadline;
  while (!self.Terminated()) {
    if (Await(ticket, wait)) MarkHop(THop::hpPumpWake);
    if (self.Terminated()) break;
    ticket = event_.Ticket();
    if (onWake_) onWake_();
    wait = waitLimit_ ? waitLimit_() : kNoDeadline;
  }
}

bool TWaitThread::Await(uint32_t ticket, uint32_t ms) {
  // A turn that asked to come back at once, or soon, is not a gap between pulses.
  if (pollNs_ > 0 && static_cast<int64_t>(ms) * 1'000'000 > pollNs_) {
    if (event_.Poll(ticket, pollNs_)) return true;
  }
  const int64_t start = MonotonicNs();
  const bool pulsed = event_.Wait(ticket, ms);
  const int64_t slept = MonotonicNs() - start + pollNs_;
  if (pulsed && slept < kMaxPollNs) {
    // The gap would have fitted a longer look: next time the look covers it, with a margin.
    pollNs_ = std::min(kMaxPollNs, std::max(kMinPollNs, slept + slept / 4));
  } else {
    pollNs_ /= 2;
    if (pollNs_ < kMinPollNs) pollNs_ = 0;
  }
  return pulsed;
}

}  // namespace tola
