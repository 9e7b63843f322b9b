/**
 * @brief The settings objects a serial port owns: time-outs, flow control, parity and queue sizes.
 *
 * Each object belongs to one port (or to none, as a scratch copy to assign from). A setter stores
 * the value and, when it changed and there is a port, asks the port to re-apply the object's group
 * (ApplyTimeouts, ApplyDCB or ApplyBuffer), which does nothing unless the port is open. AssignTo
 * copies every field and re-applies nothing.
 */
#pragma once

#include <cstdint>

#include "serial/ComTypes.h"

namespace tola {

class TComSettings {
 public:
  TComSettings(const TComSettings&) = delete;
  TComSettings& operator=(const TComSettings&) = delete;
  /// The owning port; null for a stand-alone object.
  TCustomComPort* ComPort() const { return port_; }

 protected:
  explicit TComSettings(TCustomComPort* port) : port_(port) {}
  ~TComSettings() = default;
  TCustomComPort* port_;
};

/// Time-outs in milliseconds. A read with ReadInterval -1 and both read totals 0 returns at once
/// with what has arrived; any other negative value counts as 0 (no limit of that kind).
class TComTimeouts : public TComSettings {
 public:
  explicit TComTimeouts(TCustomComPort* port = nullptr) : TComSettings(port) {}
  void AssignTo(TComTimeouts& dest) const;

  int32_t ReadInterval() const { return readInterval_; }
  int32_t ReadTotalMultiplier() const { return readTotalMultiplier_; }
  int32_t ReadTotalConstant() const { return readTotalConstant_; }
  int32_t WriteTotalMultiplier() const { return writeTotalMultiplier_; }
  int32_t WriteTotalConstant() const { return writeTotalConstant_; }
  void SetReadInterval(int32_t value) { Set(readInterval_, value); }
  void SetReadTotalMultiplier(int32_t value) { Set(readTotalMultiplier_, value); }
  void SetReadTotalConstant(int32_t value) { Set(readTotalConstant_, value); }
  void SetWriteTotalMultiplier(int32_t value) { Set(writeTotalMultiplier_, value); }
  void SetWriteTotalConstant(int32_t value) { Set(writeTotalConstant_, value); }

 private:
  void Set(int32_t& field, int32_t value);
  int32_t readInterval_ = -1;
  int32_t readTotalMultiplier_ = 0;
  int32_t readTotalConstant_ = 0;
  int32_t writeTotalMultiplier_ = 100;
  int32_t writeTotalConstant_ = 1000;
};

class TComFlowControl : public TComSettings {
 public:
  explicit TComFlowControl(TCustomComPort* port = nullptr) : TComSettings(port) {}
  void AssignTo(TComFlowControl& dest) const;

  bool OutCTSFlow() const { return outCTSFlow_; }
  bool OutDSRFlow() const { return outDSRFlow_; }
  TDTRFlowControl ControlDTR() const { return controlDTR_; }
  TRTSFlowControl ControlRTS() const { return controlRTS_; }
  bool XonXoffOut() const { return xonXoffOut_; }
  bool XonXoffIn() const { return xonXoffIn_; }
  bool DSRSensitivity() const { return dsrSensitivity_; }
  bool TxContinueOnXoff() const { return txContinueOnXoff_; }
  char XonChar() const { return xonChar_; }
  char XoffChar() const { return xoffChar_; }
  void SetOutCTSFlow(bool value) { Set(outCTSFlow_, value); }
  void SetOutDSRFlow(bool value) { Set(outDSRFlow_, value); }
  void SetControlDTR(TDTRFlowControl value) { Set(controlDTR_, value); }
  void SetControlRTS(TRTSFlowControl value) { Set(controlRTS_, value); }
  void SetXonXoffOut(bool value) { Set(xonXoffOut_, value); }
  void SetXonXoffIn(bool value) { Set(xonXoffIn_, value); }
  void SetDSRSensitivity(bool value) { Set(dsrSensitivity_, value); }
  void SetTxContinueOnXoff(bool value) { Set(txContinueOnXoff_, value); }
  void SetXonChar(char value) { Set(xonChar_, value); }
  void SetXoffChar(char value) { Set(xoffChar_, value); }

  /// Derived from RTS control, CTS flow and XON/XOFF in both directions; fcCustom for any mix
  /// that is none of the three named ones.
  TFlowControl FlowControl() const;
  /// Sets the fields a named mode implies (fcCustom sets none), then always re-applies.
  void SetFlowControl(TFlowControl value);

 private:
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = value;
    Changed();
  }
  void Changed();
  bool outCTSFlow_ = false;
  bool outDSRFlow_ = false;
  TDTRFlowControl controlDTR_ = dtrDisable;
  TRTSFlowControl controlRTS_ = rtsDisable;
  bool xonXoffOut_ = false;
  bool xonXoffIn_ = false;
  bool dsrSensitivity_ = false;
  bool txContinueOnXoff_ = false;
  char xonChar_ = 17;
  char xoffChar_ = 19;
};

class TComParity : public TComSettings {
 public:
  explicit TComParity(TCustomComPort* port = nullptr) : TComSettings(port) {}
  void AssignTo(TComParity& dest) const;

  TParityBits Bits() const { return bits_; }
  /// Received parity is checked and its errors reported.
  bool Check() const { return check_; }
  /// A byte with a parity error is replaced by ReplaceChar (kept; the kernel cannot do it).
  bool Replace() const { return replace_; }
  char ReplaceChar() const { return replaceChar_; }
  void SetBits(TParityBits value) { Set(bits_, value); }
  void SetCheck(bool value) { Set(check_, value); }
  void SetReplace(bool value) { Set(replace_, value); }
  void SetReplaceChar(char value) { Set(replaceChar_, value); }

 private:
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = value;
    Changed();
  }
  void Changed();
  TParityBits bits_ = prNone;
  bool check_ = false;
  bool replace_ = false;
  char replaceChar_ = 0;
};

/// Driver queue sizes in bytes, kept even: a positive odd size is lowered by one.
class TComBuffer : public TComSettings {
 public:
  explicit TComBuffer(TCustomComPort* port = nullptr) : TComSettings(port) {}
  void AssignTo(TComBuffer& dest) const;

  int32_t InputSize() const { return inputSize_; }
  int32_t OutputSize() const { return outputSize_; }
  void SetInputSize(int32_t value) { Set(inputSize_, value); }
  void SetOutputSize(int32_t value) { Set(outputSize_, value); }

 private:
  void Set(int32_t& field, int32_t value);
  int32_t inputSize_ = 1024;
  int32_t outputSize_ = 1024;
};

}  // namespace tola
