/**
 * @brief The server's registry values and the settings dialog's logic, without widgets.
 *
 * Values under "\SOFTWARE\Kestro\TOLA" (a boolean is an integer, non-zero reads as true; a
 * missing value or one of another type reads as the default):
 *
 *   "Logging"       boolean  current user   read at start; default false
 *   "Visible"       integer  local machine  read at start; non-zero shows the tray icon; default 0
 *   "DevicePort"    string   current user   the dialog's port; default empty
 *   "AutoPortScan"  boolean  current user   scan every port; default true
 *   "MaxBaudRate"   integer  current user   the dialog shows 57600 when missing
 *
 * The dialog writes the last three only when something changed, and then all three.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/RegistryKey.h"

namespace tola {

/// What the main window reads at start.
struct TServerStartSettings {
  bool Logging = false;
  bool TrayIconVisible = false;
};

/// Reads "Logging" (current user) and "Visible" (local machine); failures give the defaults.
TServerStartSettings ReadServerStartSettings();

/// The settings dialog's state: its three values and what the controls select.
class TSettingsModel {
 public:
  /// The baud rates the dialog offers, in list order.
  static const std::vector<uint32_t>& BaudRates();
  static constexpr uint32_t kDefaultBaudRate = 57600;

  /// Loads the values from the current user's key and selects the matching entries.
  /// @param[in] ports the machine's COM ports, in list order
  explicit TSettingsModel(std::vector<std::string> ports);

  const std::vector<std::string>& Ports() const { return ports_; }

  // The loaded (or last saved) values.
  const std::string& DevicePort() const { return devicePort_; }
  bool AutoPortScan() const { return autoPortScan_; }
  uint32_t MaxBaudRate() const { return maxBaudRate_; }

  // What the controls select: a port and a baud entry index, -1 for none.
  bool ScanAll = true;
  int PortIndex = -1;
  int BaudIndex = -1;

  /// "Scan all COM ports", no port, "57600"; nothing is written.
  void Defaults();
  /**
   * OK: when the selections differ from the loaded values, takes them over and writes all three
   * values (a failed write is skipped); otherwise writes nothing.
   * @returns true when the values were written.
   */
  bool Accept();

 private:
  void Select();
  int PortIndexOf(const std::string& port) const;
  static int BaudIndexOf(uint32_t rate);

  std::vector<std::string> ports_;
  std::string devicePort_;
  bool autoPortScan_ = true;
  uint32_t maxBaudRate_ = kDefaultBaudRate;
};

}  // namespace tola
