#include "links/RefusedDevices.h"

#include <algorithm>

#include "platform/Tick.h"

namespace tola {

bool TRefusedDevices::Passes(TUsbStatus status) {
  return status == TUsbStatus::Busy || status == TUsbStatus::NoDevice;
}

uint32_t TRefusedDevices::Waiting(const std::string& path, uint64_t generation) const {
  // Permissions and descriptors do not change by themselves: a device notice, or the time a rule
  // may take to be applied, is worth another look, a short period is not.
  const auto refused = refused_.find(path);
  if (refused == refused_.end() || refused->second.Generation != generation) return 0;
  const uint32_t since = TicksSince(refused->second.At);
  return since < kRetryMs ? kRetryMs - since : 0;
}

void TRefusedDevices::Note(const std::string& path, TUsbStatus status, uint64_t generation) {
  if (status == TUsbStatus::Ok || Passes(status)) {
    refused_.erase(path);
  } else {
    refused_[path] = {GetTickCount(), generation};
  }
}

void TRefusedDevices::KeepOnly(const std::vector<std::string>& present) {
  std::erase_if(refused_, [&](const auto& entry) {
    return std::find(present.begin(), present.end(), entry.first) == present.end();
  });
}

}  // namespace tola
