#include "serial/ComThread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/DebugOutput.h"
#include "platform/MainThreadDispatcher.h"
#include "platform/SerialDevice.h"
#include "platform/ThreadName.h"
#include "serial/Cport.h"

namespace tola {
namespace {

struct EventBit {
  TComEvent event;
  uint16_t mask;
};
constexpr EventBit kEventBits[] = {{evRxChar, kSerialRxChar}, {evTxEmpty, kSerialTxEmpty},
                                   {evRxFlag, kSerialRxFlag}, {evRing, kSerialRing},
                                   {evBreak, kSerialBreak},   {evCTS, kSerialCts},
                                   {evDSR, kSerialDsr},       {evError, kSerialError},
                                   {evRLSD, kSerialRlsd},     {evRx80Full, kSerialRx80Full}};

}  // namespace

uint16_t EventMask(TComEvents events) {
  uint16_t mask = 0;
  for (const EventBit& bit : kEventBits)
    if (events.Contains(bit.event)) mask |= bit.mask;
  return mask;
}

TComEvents EventsOfMask(uint16_t mask) {
  TComEvents events;
  for (const EventBit& bit : kEventBits)
    if ((mask & bit.mask) != 0) events.Include(bit.event);
  return events;
}

// One hand-over of events to the main thread. Shared with the posted task, which may run after
// the thread has gone (it then finds `cancelled` and does nothing).
struct TComThread::SyncCall {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool running = false;
  bool done = false;
  std::thread::id runner;
  std::exception_ptr error;
};

TComThread::TComThread(TCustomComPort& port, SerialDevice& device, TComEvents events,
                       TSyncMethod method)
    : port_(port), device_(device), method_(method), sync_(std::make_shared<SyncCall>()) {
  try {
    device_.SetEventMask(EventMask(events));
  } catch (const SerialError&) {
    // A device that fails here fails the thread's first wait too, which ends the thread.
  }
}

void TComThread::Start() {
  thread_ = std::thread([this] {
    NameCurrentThread("tola-comevents");
    id_ = std::this_thread::get_id();
    Execute();
  });
}

TComThread::~TComThread() {
  Stop();
  if (!thread_.joinable()) return;
  if (IsCurrentThread())
    thread_.detach();  // destroyed from its own handler: it ends by itself on return
  else
    thread_.join();
}

void TComThread::Stop() {
  {
    std::unique_lock lock(sync_->mutex);
    sync_->cancelled = true;
    sync_->changed.notify_all();
    // Handlers running on another thread finish before the port is torn down under them; a
    // handler on this very thread is the one closing the port.
    if (sync_->running && sync_->runner != std::this_thread::get_id())
      sync_->changed.wait(lock, [this] { return !sync_->running; });
  }
  stopping_ = true;
  stopEvent_.Set();
}

void TComThread::Execute() {
  try {
    while (!stopping_) {
      const uint16_t occurred = device_.WaitEvent(&stopEvent_, -1);
      if (occurred == 0 || stopping_) break;
      DispatchComMsg(EventsOfMask(occurred));
    }
  } catch (const std::exception& error) {
    DebugOutput(std::string("serial event thread ended: ") + error.what());
  }
  if (abandoned_) return;
  try {
    device_.SetEventMask(0);
    device_.Purge(true, true);
  } catch (const std::exception&) {
    // An unplugged device has nothing left to purge.
  }
}

void TComThread::DispatchComMsg(TComEvents events) {
  if (method_ == smNone) {
    port_.DoEvents(events);
    return;
  }
  if (method_ == smWindowSync) {
    PostEvents(events);
    return;
  }
  const std::shared_ptr<SyncCall> call = sync_;
  {
    std::lock_guard lock(call->mutex);
    if (call->cancelled) return;
    call->done = false;
  }
  MainThreadDispatcher().Post([call, this, events] {
    std::unique_lock lock(call->mutex);
    if (call->cancelled) return;
    call->running = true;
    call->runner = std::this_thread::get_id();
    lock.unlock();
    std::exception_ptr error;
    try {
      port_.DoEvents(events);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    call->running = false;
    call->done = true;
    call->error = error;
    call->changed.notify_all();
  });
  std::unique_lock lock(call->mutex);
  call->changed.wait(lock, [&] { return call->done || call->cancelled; });
  if (call->error) std::rethrow_exception(std::exchange(call->error, nullptr));
}

// Each event becomes its own call on the main thread, in the dispatch order, and the thread goes
// on at once. A call runs only while the port is open and this thread has not been stopped; its
// exception goes to the application's handler, so one failing handler never ends the thread.
void TComThread::PostEvents(TComEvents events) {
  static constexpr TComEvent kDispatchOrder[] = {evError, evRxChar, evTxEmpty, evBreak, evRing,
                                                 evCTS,   evDSR,    evRxFlag,  evRLSD,  evRx80Full};
  const std::shared_ptr<SyncCall> call = sync_;
  for (TComEvent event : kDispatchOrder) {
    if (!events.Contains(event)) continue;
    MainThreadDispatcher().Post([call, this, event] {
      std::unique_lock lock(call->mutex);
      if (call->cancelled) return;
      call->running = true;
      call->runner = std::this_thread::get_id();
      lock.unlock();
      try {
        port_.DoEvents(TComEvents{event});
      } catch (...) {
        HandleApplicationException(std::current_exception());
      }
      lock.lock();
      call->running = false;
      call->changed.notify_all();
    });
  }
}

}  // namespace tola
