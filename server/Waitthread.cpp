#include "server/Waitthread.h"

#include <algorithm>

namespace tola {

TWaitThread::TWaitThread(NamedEvent& event, std::function<void()> onWake,
                         std::function<uint32_t()> waitLimit)
    : event_(event),
      onWake_(std::move(onWake)),
      waitLimit_(std::move(waitLimit)),
      thread_([this](Thread& self) { Execute(self); }) {}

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
  uint32_t ticket = event_.Ticket();
  uint32_t wait = kWaitMs;
  while (!self.Terminated()) {
    event_.Wait(ticket, wait);
    if (self.Terminated()) break;
    ticket = event_.Ticket();
    if (onWake_) onWake_();
    wait = waitLimit_ ? std::min(waitLimit_(), kWaitMs) : kWaitMs;
  }
}

}  // namespace tola
