/**
 * @brief Defence of this connection's J1939 address claim (SAE J1939-81).
 *
 * When another node claims our address, the NAMEs decide, compared as the 64-bit little-endian
 * number the bus arbitrates on: the lower NAME wins. Losing writes the null address 254 into the
 * slot's claim, so the server stops using it, marks the claim inactive, ends the transfers that use
 * the address (a node that lost its address sends nothing more from it), and only then calls the
 * application's lost-address callback once, so a claim made again from inside the callback stands
 * and is defended. Winning answers with our own claim again; a claim contested ten times since it
 * was made is given up, so two nodes that both believe they win cannot keep the bus busy for ever.
 * The claims of the two channels stand, are contested and are lost each on their own.
 *
 *   contest on channel 1:  01 80 FF EE 18 | N0..N7 (their NAME)
 *   our answer:            01 80 FF EE 18 | O0..O7 (our NAME), when ours is lower
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
   * @returns whether it still stands; false once it was lost, even when a newer claim stands.
   */
  bool StandsFor(int channel, uint32_t claim, uint32_t since, uint32_t ms,
                 const TTickSource& ticks);
  /// True on the thread that is running the lost-address callback, while it runs.
  bool InCallback() const { return callbackThread_.load() == std::this_thread::get_id(); }

  /// The application's callback; null removes it.
  void SetCallback(TAddressLostCallback callback) { callback_.store(callback); }
  /// A second callback, with a context (the RP1210A library's); null removes it. Returns once a
  /// call of the one it replaces has ended.
  void SetNotify(TOLA_AddressLostNotify notify, void* context);

  /// An Address Claimed frame (PF 0xEE) another node sent, or the server's conflict notice.
  void OnAddressClaimed(const TNetworkFrame& frame);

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
  std::mutex notifyLock_;  // held across the notify's call, so removing it waits for that call
  TOLA_AddressLostNotify notify_ = nullptr;
  void* notifyContext_ = nullptr;
};

}  // namespace tola
