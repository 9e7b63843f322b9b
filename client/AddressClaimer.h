/**
 * @brief Defence of this connection's J1939 address claim (SAE J1939-81).
 *
 * When another node claims our address, the NAMEs decide, compared as the 64-bit little-endian
 * number the bus arbitrates on: the lower NAME wins. Losing writes the null address 254 into the
 * slot's claim, so the server stops using it, and calls the application's lost-address callback
 * once. Winning answers with our own claim again; a claim contested ten times since it was made is
 * given up, so two nodes that both believe they win cannot keep the bus busy for ever.
 *
 *   contest on channel 1:  01 80 FF EE 18 | N0..N7 (their NAME)
 *   our answer:            01 80 FF EE 18 | O0..O7 (our NAME), when ours is lower
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/ClientTypes.h"
#include "client/TOLA.h"

namespace tola {

class TAddressClaimer {
 public:
  static constexpr uint32_t kMaxContests = 10;

  /**
   * @param[in] claims this connection's two claims (channel 1, 2) in its slot: own address and
   *                   NAME as the server stored them
   * @param[in] send   queues our claim again
   */
  TAddressClaimer(TAddressClaim* claims, TFrameSink send);

  /// A claim was queued: it stands, with no contest yet.
  void Arm();
  /// The claim was not queued after all: nothing stands.
  void Disarm();
  /// True while the last claim stands.
  bool Active() const { return active_.load(); }
  uint32_t ContestCount() const { return contests_.load(); }
  /// Waits at most `ms` while the claim stands. @returns whether it still stands.
  bool StandsFor(uint32_t ms);

  /// The application's callback; null removes it.
  void SetCallback(TAddressLostCallback callback) { callback_.store(callback); }

  /// An Address Claimed frame (PF 0xEE) another node sent, or the server's conflict notice.
  void OnAddressClaimed(const TNetworkFrame& frame);

  /// The NAME's arbitration value: byte 0 least significant.
  static uint64_t NameValue(const uint8_t* name);

 private:
  void AddressLost(int channel);

  TAddressClaim* claims_;
  TFrameSink send_;
  std::atomic<bool> active_{false};
  std::atomic<uint32_t> contests_{0};
  std::atomic<TAddressLostCallback> callback_{nullptr};
  std::mutex lock_;
  std::condition_variable lost_;
};

}  // namespace tola
