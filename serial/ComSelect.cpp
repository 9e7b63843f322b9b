/*
 * Binds one picker to one setting of a port. SetComProperty fills ItemList with that setting's
 * texts. Change turns a chosen text into a Picked value, and ApplySettings writes that value to
 * the port. UpdateSettings reads the port's current value back as an item index. A free
 * notification clears the port pointer when the port is destroyed, so a later apply or update
 * becomes a no-op.
 */
#include "serial/ComSelect.h"

#include <algorithm>

#include "serial/ComConversions.h"
#include "serial/Cport.h"

namespace tola {

// Withdraws the notification whose lambda captures `this`, so a port that outlives the picker
// never calls into freed memory.
TComSelect::~TComSelect() {
  if (port_ != nullptr) port_->RemoveFreeNotification(this);
}

// Setting the same port again returns early and keeps the earlier `onDestroyed`. The notification
// clears port_ before running the callback, so the callback already sees no port.
void TComSelect::SetComPort(TCustomComPort* port, std::function<void()> onDestroyed) {
  if (port == port_) return;
  if (port_ != nullptr) port_->RemoveFreeNotification(this);
  port_ = port;
  if (port_ == nullptr) return;
  port_->FreeNotification(this, [this, onDestroyed = std::move(onDestroyed)] {
    port_ = nullptr;
    if (onDestroyed) onDestroyed();
  });
}

// Only ItemList is refilled; the Picked values keep whatever they held before. For cpPort the list
// is a snapshot of the ports present at this call.
void TComSelect::SetComProperty(TComProperty property) {
  property_ = property;
  switch (property) {
    case cpNone:
      ItemList.clear();
      break;
    case cpPort:
      EnumComPorts(ItemList);
      break;
    case cpBaudRate:
      ItemList = BaudRateTexts();
      break;
    case cpDataBits:
      ItemList = DataBitsTexts();
      break;
    case cpStopBits:
      ItemList = StopBitsTexts();
      break;
    case cpParity:
      ItemList = ParityTexts();
      break;
    case cpFlowControl:
      ItemList = FlowControlTexts();
      break;
  }
}

// Unmatched text takes the conversion's fallback, so baud text "12345" picks br9600. cpNone
// returns before AutoApply is consulted.
void TComSelect::Change(const std::string& text) {
  switch (property_) {
    case cpNone:
      return;
    case cpPort:
      PickedPort = text;
      break;
    case cpBaudRate:
      PickedBaudRate = StrToBaudRate(text);
      break;
    case cpDataBits:
      PickedDataBits = StrToDataBits(text);
      break;
    case cpStopBits:
      PickedStopBits = StrToStopBits(text);
      break;
    case cpParity:
      PickedParity = StrToParity(text);
      break;
    case cpFlowControl:
      PickedFlowControl = StrToFlowControl(text);
      break;
  }
  if (AutoApply) ApplySettings();
}

void TComSelect::ApplySettings() {
  if (port_ == nullptr) return;
  switch (property_) {
    case cpNone:
      break;
    case cpPort:
      port_->SetPort(PickedPort);
      break;
    case cpBaudRate:
      port_->SetBaudRate(PickedBaudRate);
      break;
    case cpDataBits:
      port_->SetDataBits(PickedDataBits);
      break;
    case cpStopBits:
      port_->SetStopBits(PickedStopBits);
      break;
    case cpParity:
      port_->Parity().SetBits(PickedParity);
      break;
    case cpFlowControl:
      port_->FlowControl().SetFlowControl(PickedFlowControl);
      break;
  }
}

// With no port or cpNone, `index` is left as the caller passed it.
void TComSelect::UpdateSettings(int32_t& index) {
  if (port_ == nullptr || property_ == cpNone) return;
  std::string text;
  switch (property_) {
    case cpNone:
      return;
    case cpPort:
      text = port_->Port();
      break;
    case cpBaudRate:
      text = BaudRateToStr(port_->BaudRate());
      break;
    case cpDataBits:
      text = DataBitsToStr(port_->DataBits());
      break;
    case cpStopBits:
      text = StopBitsToStr(port_->StopBits());
      break;
    case cpParity:
      text = ParityToStr(port_->Parity().Bits());
      break;
    case cpFlowControl:
      text = FlowControlToStr(port_->FlowControl().FlowControl());
      break;
  }
  // This match is exact and case-sensitive, unlike the StrTo conversions; for example br9600 gives
  // "9600" and index 7.
  const auto found = std::find(ItemList.begin(), ItemList.end(), text);
  index = found == ItemList.end() ? -1 : static_cast<int32_t>(found - ItemList.begin());
  // A port name the list does not hold (the default COM1, a pseudo-terminal, another spelling of a
  // listed device) is still the port's: applying without a choice keeps it, never an empty name.
  if (index < 0 && property_ == cpPort) PickedPort = text;
  if (index >= 0) {
    // The picked value follows the item, without applying it back.
    const bool autoApply = AutoApply;
    // AutoApply is switched off so that Change only updates the Picked value and does not write it
    // back to the port it was just read from.
    AutoApply = false;
    Change(*found);
    AutoApply = autoApply;
  }
}

}  // namespace tola
