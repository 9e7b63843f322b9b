/**
 * @brief What a port-setting picker (combo box or radio group) knows without its window: which
 * setting it offers, the item texts, the value last picked, and how to read and write it on the
 * port.
 *
 *   cpBaudRate, port at 19200:  ItemList "Custom", "110", ... "256000"; UpdateSettings -> index 9
 *   Change("57600")            -> PickedBaudRate br57600; the port changes only on ApplySettings
 *                                 (or at once with AutoApply)
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial/ComTypes.h"

namespace tola {

enum TComProperty : uint8_t {
  cpNone,
  cpPort,
  cpBaudRate,
  cpDataBits,
  cpStopBits,
  cpParity,
  cpFlowControl
};

class TComSelect {
 public:
  TComSelect() = default;
  /// Lets go of the port's destruction notice.
  ~TComSelect();
  TComSelect(const TComSelect&) = delete;
  TComSelect& operator=(const TComSelect&) = delete;

  std::string PickedPort;
  TBaudRate PickedBaudRate = brCustom;
  TDataBits PickedDataBits = dbFive;
  TStopBits PickedStopBits = sbOneStopBit;
  TParityBits PickedParity = prNone;
  TFlowControl PickedFlowControl = fcHardware;
  /// The items offered; the control that owns the selector shows them.
  std::vector<std::string> ItemList;
  TComProperty ComProperty() const { return property_; }
  /// Not owned.
  TCustomComPort* ComPort() const { return port_; }
  /// Follows `port` (none: no port); `onDestroyed` runs when the port is destroyed, after the
  /// selector let go of it.
  void SetComPort(TCustomComPort* port, std::function<void()> onDestroyed);
  bool AutoApply = false;

  /// Stores the setting and refills ItemList with its values (cpPort: the machine's ports).
  void SetComProperty(TComProperty property);
  /// Picks the value `text` names; applies it with AutoApply.
  void Change(const std::string& text);
  /// Writes the picked value to the port (nothing without a port or with cpNone).
  void ApplySettings();
  /// `index` := the position of the port's present value in ItemList (-1 when absent), and the
  /// picked value follows it (a port name follows also when absent, so applying keeps it);
  /// nothing without a port or with cpNone.
  void UpdateSettings(int32_t& index);

 private:
  TComProperty property_ = cpNone;
  TCustomComPort* port_ = nullptr;
};

}  // namespace tola
