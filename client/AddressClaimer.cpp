#include "client/AddressClaimer.h"

#include <chrono>

namespace tola {

TAddressClaimer::TAddressClaimer(TAddressClaim* claims, TFrameSink send)
    : claims_(claims), send_(std::move(send)) {}

uint64_t TAddressClaimer::NameValue(const uint8_t* name) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | name[i];
  return value;
}

void TAddressClaimer::Arm() {
  std::lock_guard lock(lock_);
  contests_.store(0);
  active_.store(true);
}

void TAddressClaimer::Disarm() {
  {
    std::lock_guard lock(lock_);
    active_.store(false);
  }
  lost_.notify_all();
}

bool TAddressClaimer::StandsFor(uint32_t ms) {
  std::unique_lock lock(lock_);
  return !lost_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !active_.load(); });
}

void TAddressClaimer::OnAddressClaimed(const TNetworkFrame& d) {
  const int channel = FrameChannel(d[0]);
  const uint8_t own = OwnAddress(claims_, channel);
  if (d[1] != own || own == kNullAddress || !active_.load()) return;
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
  if (contests_.fetch_add(1) + 1 >= kMaxContests) {
    AddressLost(channel);
    return;
  }
  TNetworkFrame claim{static_cast<uint8_t>(channel), own, kGlobalAddress, kPfAddressClaimed, 0x18};
  for (int i = 0; i < 8; ++i) claim[5 + i] = ownName[i];
  send_(claim);
}

void TAddressClaimer::AddressLost(int channel) {
  // Only the receive thread judges claims, so the claim cannot be lost twice meanwhile.
  if (!active_.load()) return;
  const uint8_t address = OwnAddress(claims_, channel);
  std::atomic_ref<uint8_t>(claims_[channel - 1].Address).store(kNullAddress);
  // The application hears of the loss before a ClaimAddress waiting on it returns.
  if (TAddressLostCallback callback = callback_.load()) callback(address);
  {
    std::lock_guard lock(lock_);
    active_.store(false);
  }
  lost_.notify_all();
}

}  // namespace tola
