#include "client/AddressClaimer.h"

#include <algorithm>
#include <chrono>

#include "wire/J1939Name.h"

namespace tola {

TAddressClaimer::TAddressClaimer(TAddressClaim* claims, TFrameSink send, TEndUses endUses)
    : claims_(claims), send_(std::move(send)), endUses_(std::move(endUses)) {}

void TAddressClaimer::SetNotify(TOLA_AddressLostNotify notify, void* context) {
  std::lock_guard lock(notifyLock_);
  notify_ = notify;
  notifyContext_ = context;
}

uint64_t TAddressClaimer::NameValue(const uint8_t* name) {
  return J1939NameValue(name);
}

uint32_t TAddressClaimer::Arm(int channel) {
  uint32_t claim = 0;
  {
    std::lock_guard lock(lock_);
    contests_[Index(channel)].store(0);
    active_[Index(channel)].store(true);
    claim = ++armed_[Index(channel)];
  }
  lost_.notify_all();  // a ClaimAddress still watching an older claim: that one has ended
  return claim;
}

void TAddressClaimer::Disarm(int channel) {
  {
    std::lock_guard lock(lock_);
    active_[Index(channel)].store(false);
  }
  lost_.notify_all();
}

bool TAddressClaimer::StandsFor(int channel, uint32_t claim, uint32_t since, uint32_t ms,
                                const TTickSource& ticks,
                                const std::function<void(uint32_t ms)>& serve) {
  constexpr uint32_t kTickPollMs = 5;
  std::unique_lock lock(lock_);
  // A claim made again meanwhile (from the lost-address callback) does not revive this one.
  auto ended = [&] { return armed_[Index(channel)] != claim || !active_[Index(channel)].load(); };
  for (;;) {
    if (ended()) return false;
    const uint32_t waited = TicksBetween(since, ticks.Now());
    if (waited >= ms) return true;
    const uint32_t wait = std::min(ms - waited, kTickPollMs);
    if (serve) {
      // The turn judges claims, which takes the lock.
      lock.unlock();
      serve(wait);
      lock.lock();
    } else {
      lost_.wait_for(lock, std::chrono::milliseconds(wait));
    }
  }
}

void TAddressClaimer::OnAddressClaimed(const TNetworkFrame& d) {
  const int channel = FrameChannel(d[0]);
  const uint8_t own = OwnAddress(claims_, channel);
  if (d[1] != own || own == kNullAddress || !Active(channel)) return;
  // The server writes our NAME from another process; take one copy and judge by it.
  uint8_t ownName[8];
  for (int i = 0; i < 8; ++i) {
    ownName[i] = std::atomic_ref<uint8_t>(claims_[channel - 1].Name[i]).load();
  }
  const uint64_t theirs = NameValue(&d[5]);
  const uint64_t ours = NameValue(ownName);
  // Equal NAMEs: channel 1 yields, channel 2 defends.
  if (theirs < ours || (theirs == ours && channel == 1)) {
    AddressLost(channel);
    return;
  }
  if (contests_[Index(channel)].fetch_add(1) + 1 >= kMaxContests) {
    AddressLost(channel);
    return;
  }
  TNetworkFrame claim{static_cast<uint8_t>(channel), own, kGlobalAddress, kPfAddressClaimed, 0x18};
  for (int i = 0; i < 8; ++i) claim[5 + i] = ownName[i];
  send_(claim);
}

void TAddressClaimer::AddressLost(int channel) {
  // Only the receive thread judges claims, so the claim cannot be lost twice meanwhile.
  if (!Active(channel)) return;
  const uint8_t address = OwnAddress(claims_, channel);
  std::atomic_ref<uint8_t>(claims_[channel - 1].Address).store(kNullAddress);
  {
    std::lock_guard lock(lock_);
    active_[Index(channel)].store(false);
  }
  lost_.notify_all();
  if (endUses_) endUses_(channel, address);
  // Told once the loss is complete: a ClaimAddress waiting on it already fails, the transfers on
  // the address have ended, and a claim the callback makes again stands on its own.
  std::lock_guard lock(lock_);
  untold_.push_back(address);
}

void TAddressClaimer::TellLosses() {
  if (InCallback()) return;
  for (;;) {
    uint8_t address = 0;
    {
      std::lock_guard lock(lock_);
      if (untold_.empty()) return;
      address = untold_.front();
      untold_.pop_front();
    }
    {
      std::lock_guard lock(notifyLock_);
      if (notify_ != nullptr) notify_(notifyContext_, address);
    }
    if (TAddressLostCallback callback = callback_.load()) {
      callbackThread_.store(std::this_thread::get_id());
      callback(address);
      callbackThread_.store(std::thread::id());
    }
  }
}

}  // namespace tola
