/**
 * @brief Defence of this connection's J1939 address claim (SAE J1939-81).
 *
 * When another node claims our address, the NAMEs decide, compared as the 64-bit little-endian
 * number the bus arbitrates on: the lower NAME wins. Losing writes the null address 254 into the
 * slot's claim, so the server stops using it, marks the claim inactive, and ends the transfers that
 * use the address (a node that lost its address sends nothing more from it). The application hears
 * of the loss afterwards, once, from TellLosses, which its receive thread calls outside the drain
 * of the reply ring: so a claim made again from inside the callback stands and is defended, and an
 * operation the callback calls may take the replies it waits for from the ring itself. Winning
 * answers with our own claim again; a claim contested ten times since it was made is given up, so
 * two nodes that both believe they win cannot keep the bus busy for ever. The claims of the two
 * channels stand, are contested and are lost each on their own.
 *
 *   contest on channel 1:  01 80 FF EE 18 | N0..N7 (their NAME)
 *   our answer:            01 80 FF EE 18 | O0..O7 (our NAME), when ours is lower
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "client/ClientTypes.h"
#include "client/TOLA.h"
#include "client/TolaNotify.h"
#include "platform/Tick.h"

namespace tola {

class TAddressClaimer {
 public:
  static constexpr uint32_t kMaxContests = 10;

  /// Ends what used a lost address, before anyone is told of the loss.
  using TEndUses = std::function<void(int channel, uint8_t address)>;

  /**
   * @param[in] claims this connection's two claims (channel 1, 2) in its slot: own address and
   *                   NAME as the server stored them
   * @param[in] send   queues our claim again
   * @param[in] endUses called on a loss, on the judging thread (may be empty)
   */
  TAddressClaimer(TAddressClaim* claims, TFrameSink send, TEndUses endUses = {});

  /// A claim on `channel` (1 or 2) was queued: it stands, with no contest yet.
  /// @returns the claim's number, for StandsFor
  uint32_t Arm(int channel);
  /// The claim on `channel` was not queued after all: nothing stands there.
  void Disarm(int channel);
  /// True while the last claim on `channel` stands.
  bool Active(int channel) const { return active_[Index(channel)].load(); }
  uint32_t ContestCount(int channel) const { return contests_[Index(channel)].load(); }
  /**
   * Waits while claim number `claim` (from Arm) on `channel` stands, until `ms` have passed on
   * `ticks` from `since` (the tick when the claim was queued). A clock of the caller's (a test's)
   * is looked at every few milliseconds.
   * @param[in] serve when given, runs in place of each of those waits, for at most the milliseconds
   *                  it is given: from inside the callback, where only the waiting thread itself
   *                  can judge a conflict, it takes the thread's turns there
   * @returns whether it still stands; false once it was lost, even when a newer claim stands.
   */
  bool StandsFor(int channel, uint32_t claim, uint32_t since, uint32_t ms, const TTickSource& ticks,
                 const std::function<void(uint32_t ms)>& serve = {});
  /// True on the thread that is running the lost-address callback, while it runs.
  bool InCallback() const { return callbackThread_.load() == std::this_thread::get_id(); }
  /// True while some thread runs the lost-address callback.
  bool CallbackRunning() const { return callbackThread_.load() != std::thread::id(); }

  /// The application's callback; null removes it.
  void SetCallback(TAddressLostCallback callback) { callback_.store(callback); }
  /// A second callback, with a context (the RP1210A library's); null removes it. Returns once a
  /// call of the one it replaces has ended.
  void SetNotify(TOLA_AddressLostNotify notify, void* context);

  /// An Address Claimed frame (PF 0xEE) another node sent, or the server's conflict notice.
  /// A loss is complete on return, and told by the next TellLosses.
  void OnAddressClaimed(const TNetworkFrame& frame);
  /**
   * Tells the losses judged since the last call, oldest first: the notify, then the callback, one
   * loss at a time. Called on the receive thread outside the drain. Does nothing from inside the
   * callback: the call that runs it tells the losses judged meanwhile once it has returned.
   */
  void TellLosses();

  /// The NAME's arbitration value: byte 0 least significant.
  static uint64_t NameValue(const uint8_t* name);

 private:
  static int Index(int channel) { return channel == 1 ? 0 : 1; }
  void AddressLost(int channel);

  TAddressClaim* claims_;
  TFrameSink send_;
  TEndUses endUses_;
  std::atomic<bool> active_[2] = {false, false};
  std::atomic<uint32_t> contests_[2] = {0, 0};
  uint32_t armed_[2] = {0, 0};  // under lock_
  std::atomic<TAddressLostCallback> callback_{nullptr};
  std::atomic<std::thread::id> callbackThread_{};
  std::mutex lock_;
  std::condition_variable lost_;
  std::deque<uint8_t> untold_;  // under lock_: lost addresses the application has not heard of
  std::mutex notifyLock_;       // held across the notify's call, so removing it waits for that call
  TOLA_AddressLostNotify notify_ = nullptr;
  void* notifyContext_ = nullptr;
};

}  // namespace tola
