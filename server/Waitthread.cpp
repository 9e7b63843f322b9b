#include "server/Waitthread.h"

#include "platform/HopTrace.h"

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
    if (event_.Wait(ticket, wait)) MarkHop(THop::hpPumpWake);
    if (self.Terminated()) break;
    ticket = event_.Ticket();
    if (onWake_) onWake_();
    wait = waitLimit_ ? waitLimit_() : kNoDeadline;
  }
}

}  // namespace tola
