#include "serial/ComSelect.h"

#include <algorithm>

#include "serial/ComConversions.h"
#include "serial/Cport.h"

namespace tola {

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
  if (ComPort == nullptr) return;
  switch (property_) {
    case cpNone:
      break;
    case cpPort:
      ComPort->SetPort(PickedPort);
      break;
    case cpBaudRate:
      ComPort->SetBaudRate(PickedBaudRate);
      break;
    case cpDataBits:
      ComPort->SetDataBits(PickedDataBits);
      break;
    case cpStopBits:
      ComPort->SetStopBits(PickedStopBits);
      break;
    case cpParity:
      ComPort->Parity().SetBits(PickedParity);
      break;
    case cpFlowControl:
      ComPort->FlowControl().SetFlowControl(PickedFlowControl);
      break;
  }
}

void TComSelect::UpdateSettings(int32_t& index) {
  if (ComPort == nullptr || property_ == cpNone) return;
  std::string text;
  switch (property_) {
    case cpNone:
      return;
    case cpPort:
      text = ComPort->Port();
      break;
    case cpBaudRate:
      text = BaudRateToStr(ComPort->BaudRate());
      break;
    case cpDataBits:
      text = DataBitsToStr(ComPort->DataBits());
      break;
    case cpStopBits:
      text = StopBitsToStr(ComPort->StopBits());
      break;
    case cpParity:
      text = ParityToStr(ComPort->Parity().Bits());
      break;
    case cpFlowControl:
      text = FlowControlToStr(ComPort->FlowControl().FlowControl());
      break;
  }
  const auto found = std::find(ItemList.begin(), ItemList.end(), text);
  index = found == ItemList.end() ? -1 : static_cast<int32_t>(found - ItemList.begin());
  if (index >= 0) {
    // The picked value follows the item, without applying it back.
    const bool autoApply = AutoApply;
    AutoApply = false;
    Change(*found);
    AutoApply = autoApply;
  }
}

}  // namespace tola
