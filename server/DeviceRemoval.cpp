#include "server/DeviceRemoval.h"

#include <vector>

namespace tola {

TDeviceRemovalHooks::TDeviceRemovalHooks(TPost postToMainThread)
    : post_(std::move(postToMainThread)), state_(std::make_shared<TState>()) {}

TDeviceRemovalHooks::~TDeviceRemovalHooks() {
  std::lock_guard lock(state_->Lock);
  state_->Alive = false;
  state_->Registrations.clear();
}

TRemovalToken TDeviceRemovalHooks::Register(const std::string& device,
                                            TDeviceRemovedEvent onRemoved, TUsbBusAddress address) {
  std::lock_guard lock(state_->Lock);
  const TRemovalToken token = state_->Next++;
  state_->Registrations.emplace(token, TRegistration{device, address, std::move(onRemoved)});
  return token;
}

void TDeviceRemovalHooks::Unregister(TRemovalToken token) {
  std::lock_guard lock(state_->Lock);
  state_->Registrations.erase(token);
}

size_t TDeviceRemovalHooks::Registrations() const {
  std::lock_guard lock(state_->Lock);
  return state_->Registrations.size();
}

void TDeviceRemovalHooks::DeviceRemoved(const std::string& device, TUsbBusAddress address) {
  if (!post_) return;
  post_([state = state_, device, address] {
    // Looked up on the main thread, so a registration dropped before this runs is not called.
    std::vector<TRemovalToken> tokens;
    {
      std::lock_guard lock(state->Lock);
      if (!state->Alive) return;
      for (const auto& [token, registration] : state->Registrations) {
        // The path alone when either address is not known, so no removal is ever missed.
        const bool sameDevice =
            !address.Known() || !registration.Address.Known() || registration.Address == address;
        if (registration.Device == device && sameDevice) tokens.push_back(token);
      }
    }
    for (TRemovalToken token : tokens) {
      TDeviceRemovedEvent onRemoved;
      {
        std::lock_guard lock(state->Lock);
        auto found = state->Registrations.find(token);
        if (!state->Alive || found == state->Registrations.end()) continue;
        onRemoved = found->second.OnRemoved;
      }
      // Called without the lock: the closure may unregister (or register) itself.
      if (onRemoved) onRemoved(nullptr);
    }
  });
}

}  // namespace tola
