/**
 * @brief The event thread of an open serial port: waits for the port's communication events and
 * hands each batch to the port's handlers, on itself (smNone) or on the main thread (smThreadSync
 * and smWindowSync).
 *
 * With smThreadSync the thread waits until the main thread has run the handlers, unless the port
 * stops it first: a stop never waits for a main thread that is itself busy closing the port; an
 * exception from a handler ends the thread. With smWindowSync each event is posted as its own call
 * and the thread goes on at once; a handler's exception goes to the application's handler and the
 * thread carries on. A failed wait (unplugged device) ends the thread; the port stays open
 * without it.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/WakeEvent.h"
#include "serial/ComTypes.h"

namespace tola {

class SerialDevice;

class TComThread {
 public:
  /// Sets the device's event mask to `events`; the thread runs after Start.
  TComThread(TCustomComPort& port, SerialDevice& device, TComEvents events, TSyncMethod method);
  /// Stops and waits for the thread (never on the thread itself, which is let go instead).
  ~TComThread();
  TComThread(const TComThread&) = delete;
  TComThread& operator=(const TComThread&) = delete;

  /// Starts the thread, once its owner holds it (a handler may close the port at once).
  void Start();
  /// Asks the thread to end and waits for a handler running on another thread; never throws.
  void Stop();
  bool IsCurrentThread() const { return id_.load() == std::this_thread::get_id(); }
  /// The device is being closed under the thread by one of its own handlers: touch it no more.
  void Abandon() { abandoned_ = true; }

 private:
  struct SyncCall;
  void Execute();
  void DispatchComMsg(TComEvents events);
  void PostEvents(TComEvents events);

  TCustomComPort& port_;
  SerialDevice& device_;
  TSyncMethod method_;
  WakeEvent stopEvent_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  std::shared_ptr<SyncCall> sync_;
  std::atomic<std::thread::id> id_;  // set by the thread itself, so it never reads thread_
  std::thread thread_;
};

/// The device's event mask for a set of events, and back.
uint16_t EventMask(TComEvents events);
TComEvents EventsOfMask(uint16_t mask);

}  // namespace tola
