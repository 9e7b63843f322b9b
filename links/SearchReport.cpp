/*
 * Writes search messages to LogDebug, each prefixed with the link's name, and holds back repeats
 * under a mutex until Forget clears what was said. Also turns a USB open status into reason text.
 */
#include "links/SearchReport.h"

#include "platform/DeviceNode.h"
#include "wire/Logger.h"

namespace tola {

void TSearchReport::PassedOver(const std::string& candidate, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    auto [said, added] = reasons_.try_emplace(candidate, reason);
    // A new candidate, or a new reason for a known one, is recorded and said; the same reason
    // again is dropped.
    if (!added && said->second == reason) return;
    said->second = reason;
  }
  Say(candidate + ": " + reason);
}

void TSearchReport::Note(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // insert yields false for text already noted, so each note is said once until Forget.
    if (!notes_.insert(text).second) return;
  }
  Say(text);
}

void TSearchReport::Say(const std::string& text) const {
  LogDebug(link_ + " search: " + text);
}

void TSearchReport::Forget() {
  std::lock_guard lock(mutex_);
  reasons_.clear();
  notes_.clear();
}

std::string UsbOpenFailureText(TUsbStatus status, const std::string& node) {
  switch (status) {
    case TUsbStatus::Busy:
      return "held by another program";
    case TUsbStatus::Access:
      // Without a device node, the generic text is used in place of the node-specific one.
      return node.empty() ? "permission denied" : PermissionDeniedText(node);
    case TUsbStatus::NoDevice:
      return "gone";
    case TUsbStatus::NotFound:
      return "not found: gone, or without the adapter's interface";
    case TUsbStatus::Invalid:
      return "not an adapter: its interface descriptor is corrupt";
    default:
      return std::string("could not be opened (") + UsbStatusText(status) + ")";
  }
}

}  // namespace tola
