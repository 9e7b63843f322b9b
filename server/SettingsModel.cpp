/*
 * Loads the server's registry values and backs the settings dialog. ReadServerStartSettings reads
 * the two start values; TSettingsModel loads the three dialog values when built, turns them into
 * the list indices the controls select, and on Accept compares those indices with the loaded
 * values before it writes anything. A registry exception at any step keeps the defaults or skips
 * the write.
 */
#include "server/SettingsModel.h"

#include <algorithm>

#include "platform/Registry.h"

namespace tola {

// Both keys share one try, so an exception from the current user's key also skips the local
// machine read and leaves TrayIconVisible false.
TServerStartSettings ReadServerStartSettings() {
  TServerStartSettings settings;
  try {
    const TRegistryKey user(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
    settings.Logging = user.ReadBool("Logging").value_or(false);
    const TRegistryKey machine(TRegistryRoot::rrLocalMachine, kServerRegistryKey);
    settings.TrayIconVisible = machine.ReadInteger("Visible").value_or(0) != 0;
  } catch (...) {
    // Unreadable settings leave the defaults, silently.
  }
  return settings;
}

const std::vector<uint32_t>& TSettingsModel::BaudRates() {
  static const std::vector<uint32_t> rates = {9600, 19200, 38400, 57600, 115200};
  return rates;
}

TSettingsModel::TSettingsModel(std::vector<std::string> ports) : ports_(std::move(ports)) {
  try {
    const TRegistryKey key(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
    devicePort_ = key.ReadString("DevicePort").value_or("");
    autoPortScan_ = key.ReadBool("AutoPortScan").value_or(true);
    maxBaudRate_ = key.ReadInteger("MaxBaudRate").value_or(kDefaultBaudRate);
  } catch (...) {
    // Defaults stand.
  }
  // A stored port missing from ports_ or a rate outside BaudRates selects -1; for example, a
  // stored MaxBaudRate of 14400 gives BaudIndex -1.
  Select();
}

void TSettingsModel::Select() {
  ScanAll = autoPortScan_;
  PortIndex = PortIndexOf(devicePort_);
  BaudIndex = BaudIndexOf(maxBaudRate_);
}

int TSettingsModel::PortIndexOf(const std::string& port) const {
  const auto found = std::find(ports_.begin(), ports_.end(), port);
  return found == ports_.end() ? -1 : static_cast<int>(found - ports_.begin());
}

int TSettingsModel::BaudIndexOf(uint32_t rate) {
  const auto& rates = BaudRates();
  const auto found = std::find(rates.begin(), rates.end(), rate);
  return found == rates.end() ? -1 : static_cast<int>(found - rates.begin());
}

void TSettingsModel::Defaults() {
  ScanAll = true;
  PortIndex = -1;
  BaudIndex = BaudIndexOf(kDefaultBaudRate);
}

bool TSettingsModel::Accept() {
  // Entries are compared, as the controls show them: a stored port that is no longer listed and
  // no selection are the same.
  if (ScanAll == autoPortScan_ && PortIndex == PortIndexOf(devicePort_) &&
      BaudIndex == BaudIndexOf(maxBaudRate_)) {
    return false;
  }
  const bool validPort = PortIndex >= 0 && PortIndex < static_cast<int>(ports_.size());
  const bool validBaud = BaudIndex >= 0 && BaudIndex < static_cast<int>(BaudRates().size());
  autoPortScan_ = ScanAll;
  devicePort_ = validPort ? ports_[PortIndex] : std::string();
  // With no valid baud entry the previous rate stays and is written back, so a loaded 14400
  // survives a change of the port alone.
  if (validBaud) maxBaudRate_ = BaudRates()[BaudIndex];
  try {
    TRegistryKey key(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
    key.WriteString("DevicePort", devicePort_);
    key.WriteBool("AutoPortScan", autoPortScan_);
    key.WriteInteger("MaxBaudRate", maxBaudRate_);
  } catch (...) {
    // A failed write is skipped without a message.
  }
  // True even when the write threw, since the values were still taken over.
  return true;
}

}  // namespace tola
