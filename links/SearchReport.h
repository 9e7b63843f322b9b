/**
 * @brief What a link's search passed over, on the debugger output (stderr when TOLA_DEBUG is set):
 * each port or device it tried and why it did not take it, said once per candidate and reason
 * rather than at every pass, so a newcomer can tell a missing device from a permission problem, a
 * port held by another program or a device that never answers.
 *
 *   TSearchReport serial("Serial");
 *   serial.PassedOver("/dev/ttyS0", "no answer at any rate");  // "Serial search: /dev/ttyS0: no
 *                                                             //  answer at any rate"
 *   serial.PassedOver("/dev/ttyS0", "no answer at any rate");  // nothing: said already
 *
 * Safe from any thread.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/usb/UsbHost.h"

namespace tola {

class TSearchReport {
 public:
  /// @param[in] link the link's name, at the start of every line ("Serial", "USB", "FTDI")
  explicit TSearchReport(std::string link) : link_(std::move(link)) {}

  /// "<link> search: <candidate>: <reason>", unless the last reason said for it was this one.
  void PassedOver(const std::string& candidate, const std::string& reason);
  /// "<link> search: <text>", once until Forget.
  void Note(const std::string& text);
  /// "<link> search: <text>", each time.
  void Say(const std::string& text) const;
  /// Forgets what was said (the link has found its device), so a later search says it again.
  void Forget();

 private:
  const std::string link_;
  std::mutex mutex_;
  std::map<std::string, std::string> reasons_;  // candidate -> the reason last said
  std::set<std::string> notes_;
};

/**
 * Why a USB device (or converter) could not be opened, for PassedOver:
 *   Busy -> "held by another program"; Access -> PermissionDeniedText(node); NoDevice -> "gone";
 *   NotFound -> "not found: gone, or without the adapter's interface"; Invalid -> "not an
 *   adapter: its interface descriptor is corrupt"; others -> "could not be opened (<status>)".
 */
std::string UsbOpenFailureText(TUsbStatus status, const std::string& node);

}  // namespace tola
