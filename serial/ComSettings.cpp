/*
 * Implements copying and the change hooks of the port's settings objects. A setter returns early
 * when the value is unchanged. Otherwise it stores the value and, when a port is attached, calls
 * that port's re-apply method for the group. AssignTo writes every field of the destination
 * directly and triggers nothing.
 */
#include "serial/ComSettings.h"

#include "serial/Cport.h"

namespace tola {

void TComTimeouts::AssignTo(TComTimeouts& dest) const {
  dest.readInterval_ = readInterval_;
  dest.readTotalMultiplier_ = readTotalMultiplier_;
  dest.readTotalConstant_ = readTotalConstant_;
  dest.writeTotalMultiplier_ = writeTotalMultiplier_;
  dest.writeTotalConstant_ = writeTotalConstant_;
}

// Only the exact value is compared, so setting the same time-out again never reaches the port.
void TComTimeouts::Set(int32_t& field, int32_t value) {
  if (field == value) return;
  field = value;
  if (port_ != nullptr) port_->ApplyTimeouts();
}

void TComFlowControl::AssignTo(TComFlowControl& dest) const {
  dest.outCTSFlow_ = outCTSFlow_;
  dest.outDSRFlow_ = outDSRFlow_;
  dest.controlDTR_ = controlDTR_;
  dest.controlRTS_ = controlRTS_;
  dest.xonXoffOut_ = xonXoffOut_;
  dest.xonXoffIn_ = xonXoffIn_;
  dest.dsrSensitivity_ = dsrSensitivity_;
  dest.txContinueOnXoff_ = txContinueOnXoff_;
  dest.xonChar_ = xonChar_;
  dest.xoffChar_ = xoffChar_;
}

void TComFlowControl::Changed() {
  if (port_ != nullptr) port_->ApplyDCB();
}

// The patterns are tested as hardware, then software, then none. For example, RTS handshake with
// CTS flow but XON/XOFF on in only one direction matches none of them and gives fcCustom.
TFlowControl TComFlowControl::FlowControl() const {
  if (controlRTS_ == rtsHandshake && outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_) return fcHardware;
  if (controlRTS_ == rtsDisable && !outCTSFlow_ && xonXoffIn_ && xonXoffOut_) return fcSoftware;
  if (controlRTS_ == rtsDisable && !outCTSFlow_ && !xonXoffIn_ && !xonXoffOut_) return fcNone;
  return fcCustom;
}

// This differs from the field setters: it re-applies even when nothing changed. It leaves DTR, DSR
// and the XON/XOFF characters as they were.
void TComFlowControl::SetFlowControl(TFlowControl value) {
  if (value != fcCustom) {
    controlRTS_ = rtsDisable;
    outCTSFlow_ = false;
    xonXoffIn_ = false;
    xonXoffOut_ = false;
    if (value == fcHardware) {
      controlRTS_ = rtsHandshake;
      outCTSFlow_ = true;
    } else if (value == fcSoftware) {
      xonXoffIn_ = true;
      xonXoffOut_ = true;
    }
  }
  Changed();
}

void TComParity::AssignTo(TComParity& dest) const {
  dest.bits_ = bits_;
  dest.check_ = check_;
  dest.replace_ = replace_;
  dest.replaceChar_ = replaceChar_;
}

void TComParity::Changed() {
  if (port_ != nullptr) port_->ApplyDCB();
}

void TComBuffer::AssignTo(TComBuffer& dest) const {
  dest.inputSize_ = inputSize_;
  dest.outputSize_ = outputSize_;
}

void TComBuffer::Set(int32_t& field, int32_t value) {
  if (field == value) return;
  // For example, 1025 is stored as 1024, while 0 and negatives are stored as given. The early
  // return compares the unrounded value, so setting 1025 when 1024 is already stored still
  // re-applies.
  field = value > 0 && value % 2 == 1 ? value - 1 : value;
  if (port_ != nullptr) port_->ApplyBuffer();
}

}  // namespace tola
