/**
 * @brief The devices a link's search was refused for a reason that does not pass by itself
 * (permission denied, not an adapter, a corrupt descriptor, an open that failed otherwise): such a
 * device is tried again only once a device notice has come (the arrival generation moved on) or
 * kRetryMs has passed, never at every turn of the search. A refusal that passes by itself (Busy:
 * another program holds the device; NoDevice: it is going) is not kept: that device is tried at
 * the next turn.
 *
 *   Note("/sys/.../1-2", Access, 5) at t=0
 *   Waiting("/sys/.../1-2", 5) at t=300 -> 700;  at t=1000 -> 0;  Waiting(.., 6) -> 0
 *   Note("/sys/.../1-2", Busy, 5) -> forgotten: Waiting(.., 5) -> 0
 *
 * Not thread-safe: the one thread that searches owns it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/usb/UsbHost.h"

namespace tola {

class TRefusedDevices {
 public:
  /// How long a device refused for a lasting reason is passed over, unless a device notice comes.
  static constexpr uint32_t kRetryMs = 1000;

  /// Whether a refusal with `status` passes by itself (Busy, NoDevice).
  static bool Passes(TUsbStatus status);

  /**
   * @param[in] generation the arrival generation read before the devices were listed
   * @returns the milliseconds until the device at `path` may be tried again; 0: now.
   */
  uint32_t Waiting(const std::string& path, uint64_t generation) const;
  /// Notes how an open of the device at `path` ended: a refusal for a lasting reason is kept, with
  /// the time and `generation`; an open that worked, or a refusal that passes, forgets the device.
  void Note(const std::string& path, TUsbStatus status, uint64_t generation);
  /// Forgets the devices that are no longer present.
  void KeepOnly(const std::vector<std::string>& present);
  void Clear() { refused_.clear(); }

 private:
  struct TRefusal {
    uint32_t At = 0;
    uint64_t Generation = 0;
  };
  std::map<std::string, TRefusal> refused_;
};

}  // namespace tola
