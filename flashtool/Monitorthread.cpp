/*
 * Runs the device's read loop on its own thread. Each pass submits one read into the shared buffer
 * and waits for it in short slices, so that a terminate request is noticed between them. It then
 * hands the bytes to the receive closure under the closure mutex and sleeps. The thread member is
 * built last, so the loop only ever runs on a fully built object. The destructor terminates the
 * thread and waits for it. A removed device ends the loop after one removal call.
 */
#include "flashtool/Monitorthread.h"

namespace tola::flash {

TMonitorThread::TMonitorThread(std::unique_ptr<TUsbTransfer> transfer, TReadLoopTiming timing,
                               TRxBlockEvent onReceive, TRemovedEvent onRemoved)
    : transfer_(std::move(transfer)),
      timing_(timing),
      onReceive_(std::move(onReceive)),
      onRemoved_(std::move(onRemoved)),
      buffer_(kBlockSize),
      thread_("kivren-rx", [this](Thread& self) { Execute(self); }) {}

TMonitorThread::~TMonitorThread() {
  thread_.Terminate();
  thread_.WaitFor();
}

void TMonitorThread::SetOnReceive(TRxBlockEvent onReceive) {
  std::lock_guard lock(closureMutex_);
  onReceive_ = std::move(onReceive);
}

void TMonitorThread::Execute(Thread& self) {
  while (!self.Terminated()) {
    int count = 0;
    TUsbStatus status = transfer_->Submit(buffer_.data(), kBlockSize);
    while (status == TUsbStatus::Ok) {
      status = transfer_->Wait(timing_.waitSliceMs, count);
      // Only a time-out keeps waiting. Ok, NoDevice or any other status leaves the inner loop with
      // that status.
      if (status != TUsbStatus::TimedOut) break;
      if (self.Terminated()) {
        transfer_->CancelAndWait(count);
        return;
      }
      status = TUsbStatus::Ok;
    }
    if (status == TUsbStatus::NoDevice) {
      std::lock_guard lock(closureMutex_);
      if (onRemoved_) onRemoved_();
      return;
    }
    // A failed read falls through to the sleep, and the next pass submits a fresh read.
    if (status == TUsbStatus::Ok && (count > 0 || timing_.deliverEmpty)) {
      std::lock_guard lock(closureMutex_);
      if (onReceive_) onReceive_(buffer_.data(), count);
    }
    self.SleepFor(timing_.sleepMs);
  }
}

}  // namespace tola::flash
