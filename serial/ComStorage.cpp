// Settings storage of the port: the groups of StoredProps as keys of an INI section or values of
// a registry key, in the text forms of ComConversions.
#include <cctype>
#include <optional>

#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "serial/ComConversions.h"
#include "serial/Cport.h"

namespace tola {
namespace {

// One stored value: written as text or as an integer, read back into the port.
class Store {
 public:
  virtual ~Store() = default;
  virtual void Text(const char* name, const std::string& value) = 0;
  virtual void Integer(const char* name, int32_t value) = 0;
};

// Reads one named value back. `present` is what an implementation may return when the name is
// absent; the INI reader does so, while the registry reader ignores it.
class Load {
 public:
  virtual ~Load() = default;
  /// `present` is the property's value in its stored form.
  virtual std::string Text(const char* name, const std::string& present) const = 0;
  virtual int32_t Integer(const char* name, int32_t present) const = 0;
};

// Storing and loading both walk this order and skip groups absent from StoredProps. On load,
// spBasic therefore sets the named flow-control mode before spFlowControl sets its individual
// fields, so the detailed fields win.
constexpr TStoredProp kGroupOrder[] = {spBasic,  spOthers,   spParity,
                                       spBuffer, spTimeouts, spFlowControl};

// Texts use the ComConversions string forms, while sizes and time-outs go out as integers. A write
// that throws ends the walk midway, leaving the earlier values written.
void StoreGroups(TCustomComPort& port, Store& out) {
  for (TStoredProp group : kGroupOrder) {
    if (!port.StoredProps.Contains(group)) continue;
    switch (group) {
      case spBasic:
        out.Text("Port", port.Port());
        out.Text("BaudRate", BaudRateToStr(port.BaudRate()));
        // CustomBaudRate is written only for brCustom, so a named rate leaves no such entry.
        if (port.BaudRate() == brCustom) out.Integer("CustomBaudRate", port.CustomBaudRate());
        out.Text("StopBits", StopBitsToStr(port.StopBits()));
        out.Text("DataBits", DataBitsToStr(port.DataBits()));
        out.Text("Parity", ParityToStr(port.Parity().Bits()));
        // This stores the mode derived by FlowControl(). A custom mix is stored as fcCustom, and
        // its detail exists only in the spFlowControl group.
        out.Text("FlowControl", FlowControlToStr(port.FlowControl().FlowControl()));
        break;
      case spOthers:
        out.Text("EventChar", CharToStr(port.EventChar()));
        out.Text("DiscardNull", BoolToStr(port.DiscardNull()));
        break;
      case spParity:
        out.Text("Parity.Check", BoolToStr(port.Parity().Check()));
        out.Text("Parity.Replace", BoolToStr(port.Parity().Replace()));
        out.Text("Parity.ReplaceChar", CharToStr(port.Parity().ReplaceChar()));
        break;
      case spBuffer:
        out.Integer("Buffer.OutputSize", port.Buffer().OutputSize());
        out.Integer("Buffer.InputSize", port.Buffer().InputSize());
        break;
      case spTimeouts: {
        const TComTimeouts& t = port.Timeouts();
        out.Integer("Timeouts.ReadInterval", t.ReadInterval());
        out.Integer("Timeouts.ReadTotalConstant", t.ReadTotalConstant());
        out.Integer("Timeouts.ReadTotalMultiplier", t.ReadTotalMultiplier());
        out.Integer("Timeouts.WriteTotalConstant", t.WriteTotalConstant());
        out.Integer("Timeouts.WriteTotalMultiplier", t.WriteTotalMultiplier());
        break;
      }
      case spFlowControl: {
        const TComFlowControl& f = port.FlowControl();
        out.Text("FlowControl.ControlRTS", RTSToStr(f.ControlRTS()));
        out.Text("FlowControl.ControlDTR", DTRToStr(f.ControlDTR()));
        out.Text("FlowControl.DSRSensitivity", BoolToStr(f.DSRSensitivity()));
        out.Text("FlowControl.OutCTSFlow", BoolToStr(f.OutCTSFlow()));
        out.Text("FlowControl.OutDSRFlow", BoolToStr(f.OutDSRFlow()));
        out.Text("FlowControl.TxContinueOnXoff", BoolToStr(f.TxContinueOnXoff()));
        out.Text("FlowControl.XonXoffIn", BoolToStr(f.XonXoffIn()));
        out.Text("FlowControl.XonXoffOut", BoolToStr(f.XonXoffOut()));
        out.Text("FlowControl.XoffChar", CharToStr(f.XoffChar()));
        out.Text("FlowControl.XonChar", CharToStr(f.XonChar()));
        break;
      }
    }
  }
}

// Each read passes the property's present value in stored form. With the INI reader, a missing key
// therefore keeps the property as it is. The settings-object setters re-apply to the port one
// value at a time as values arrive.
void LoadGroups(TCustomComPort& port, const Load& in) {
  for (TStoredProp group : kGroupOrder) {
    if (!port.StoredProps.Contains(group)) continue;
    switch (group) {
      case spBasic:
        port.SetPort(in.Text("Port", port.Port()));
        // The baud rate is set before the brCustom check so that the check sees the loaded rate. A
        // loaded custom rate then reads CustomBaudRate with 9600 as the fallback, not the present
        // custom rate.
        port.SetBaudRate(StrToBaudRate(in.Text("BaudRate", BaudRateToStr(port.BaudRate()))));
        if (port.BaudRate() == brCustom) port.SetCustomBaudRate(in.Integer("CustomBaudRate", 9600));
        port.SetStopBits(StrToStopBits(in.Text("StopBits", StopBitsToStr(port.StopBits()))));
        port.SetDataBits(StrToDataBits(in.Text("DataBits", DataBitsToStr(port.DataBits()))));
        port.Parity().SetBits(StrToParity(in.Text("Parity", ParityToStr(port.Parity().Bits()))));
        // A named mode rewrites RTS, CTS and XON/XOFF here, and a loaded fcCustom changes no
        // field. If spFlowControl is also stored, its fields are loaded later and override these.
        port.FlowControl().SetFlowControl(StrToFlowControl(
            in.Text("FlowControl", FlowControlToStr(port.FlowControl().FlowControl()))));
        break;
      case spOthers:
        port.SetEventChar(StrToChar(in.Text("EventChar", CharToStr(port.EventChar()))));
        port.SetDiscardNull(StrToBool(in.Text("DiscardNull", BoolToStr(port.DiscardNull()))));
        break;
      case spParity: {
        TComParity& p = port.Parity();
        p.SetCheck(StrToBool(in.Text("Parity.Check", BoolToStr(p.Check()))));
        p.SetReplace(StrToBool(in.Text("Parity.Replace", BoolToStr(p.Replace()))));
        p.SetReplaceChar(StrToChar(in.Text("Parity.ReplaceChar", CharToStr(p.ReplaceChar()))));
        break;
      }
      case spBuffer: {
        TComBuffer& b = port.Buffer();
        b.SetOutputSize(in.Integer("Buffer.OutputSize", b.OutputSize()));
        b.SetInputSize(in.Integer("Buffer.InputSize", b.InputSize()));
        break;
      }
      case spTimeouts: {
        TComTimeouts& t = port.Timeouts();
        t.SetReadInterval(in.Integer("Timeouts.ReadInterval", t.ReadInterval()));
        t.SetReadTotalConstant(in.Integer("Timeouts.ReadTotalConstant", t.ReadTotalConstant()));
        t.SetReadTotalMultiplier(
            in.Integer("Timeouts.ReadTotalMultiplier", t.ReadTotalMultiplier()));
        t.SetWriteTotalConstant(in.Integer("Timeouts.WriteTotalConstant", t.WriteTotalConstant()));
        t.SetWriteTotalMultiplier(
            in.Integer("Timeouts.WriteTotalMultiplier", t.WriteTotalMultiplier()));
        break;
      }
      case spFlowControl: {
        TComFlowControl& f = port.FlowControl();
        // Fields load one at a time, so each one that changes triggers its own ApplyDCB.
        f.SetControlRTS(StrToRTS(in.Text("FlowControl.ControlRTS", RTSToStr(f.ControlRTS()))));
        f.SetControlDTR(StrToDTR(in.Text("FlowControl.ControlDTR", DTRToStr(f.ControlDTR()))));
        f.SetDSRSensitivity(
            StrToBool(in.Text("FlowControl.DSRSensitivity", BoolToStr(f.DSRSensitivity()))));
        f.SetOutCTSFlow(StrToBool(in.Text("FlowControl.OutCTSFlow", BoolToStr(f.OutCTSFlow()))));
        f.SetOutDSRFlow(StrToBool(in.Text("FlowControl.OutDSRFlow", BoolToStr(f.OutDSRFlow()))));
        f.SetTxContinueOnXoff(
            StrToBool(in.Text("FlowControl.TxContinueOnXoff", BoolToStr(f.TxContinueOnXoff()))));
        f.SetXonXoffIn(StrToBool(in.Text("FlowControl.XonXoffIn", BoolToStr(f.XonXoffIn()))));
        f.SetXonXoffOut(StrToBool(in.Text("FlowControl.XonXoffOut", BoolToStr(f.XonXoffOut()))));
        f.SetXoffChar(StrToChar(in.Text("FlowControl.XoffChar", CharToStr(f.XoffChar()))));
        f.SetXonChar(StrToChar(in.Text("FlowControl.XonChar", CharToStr(f.XonChar()))));
        break;
      }
    }
  }
}

// Writes into the section the caller names, which is the port's Name. Any refused write throws
// kComStoreFailed at once. Both members are references, so the file and the section string must
// outlive this object.
class IniStore : public Store {
 public:
  IniStore(IniFile& file, const std::string& section) : file_(file), section_(section) {}
  void Text(const char* name, const std::string& value) override {
    if (!file_.WriteString(section_, name, value)) throw EComPort(kComStoreFailed);
  }
  // Integers go to the INI file as decimal text; for example, -1 is written as "-1".
  void Integer(const char* name, int32_t value) override { Text(name, std::to_string(value)); }

 private:
  IniFile& file_;
  const std::string& section_;
};

class IniLoad : public Load {
 public:
  // Holds references like IniStore. A missing key returns `present`, so the property keeps its
  // value.
  IniLoad(const IniFile& file, const std::string& section) : file_(file), section_(section) {}
  std::string Text(const char* name, const std::string& present) const override {
    return file_.ReadString(section_, name, present);
  }
  int32_t Integer(const char* name, int32_t present) const override {
    return file_.ReadInteger(section_, name, present);
  }

 private:
  const IniFile& file_;
  const std::string& section_;
};

class RegistryStore : public Store {
 public:
  explicit RegistryStore(TRegistryKey& key) : key_(key) {}
  void Text(const char* name, const std::string& value) override {
    if (!key_.WriteString(name, value)) throw EComPort(kComStoreFailed);
  }
  void Integer(const char* name, int32_t value) override {
    // The value is written as its unsigned 32-bit pattern. For example, a ReadInterval of -1 is
    // stored as 4294967295, and the load's cast turns it back into -1.
    if (!key_.WriteInteger(name, static_cast<uint32_t>(value))) throw EComPort(kComStoreFailed);
  }

 private:
  TRegistryKey& key_;
};

// A missing text reads as empty (the conversions' fallbacks); a missing integer is a failure.
class RegistryLoad : public Load {
 public:
  explicit RegistryLoad(const TRegistryKey& key) : key_(key) {}
  std::string Text(const char* name, const std::string&) const override {
    return key_.ReadString(name).value_or(std::string());
  }
  // Values already loaded stay on the port when this throws, because LoadGroups applies each value
  // as it reads it.
  int32_t Integer(const char* name, int32_t) const override {
    const std::optional<uint32_t> value = key_.ReadInteger(name);
    if (!value) throw EComPort(kComLoadFailed);
    return static_cast<int32_t>(*value);
  }

 private:
  const TRegistryKey& key_;
};

// "HKEY_LOCAL_MACHINE\Software\Test" for a port named ComPort1: local machine,
// "Software\Test\ComPort1". A location without a backslash, or with nothing after it, names no
// key: `code` is raised.
TRegistryKey OpenKey(const std::string& location, const std::string& name, int32_t code) {
  const size_t slash = location.find('\\');
  // For example, "HKEY_CURRENT_USER" (no backslash) and "HKEY_CURRENT_USER\" (nothing after it)
  // both raise `code`.
  if (slash == std::string::npos || slash + 1 >= location.size()) throw EComPort(code);
  std::string root = location.substr(0, slash);
  // Upper-casing makes the root comparison case-insensitive. Any root other than
  // HKEY_LOCAL_MACHINE, including a misspelt one, opens under the current user.
  for (char& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string path = location.substr(slash + 1);
  // The check above leaves at least one character after the backslash, so path.back() has a
  // character to read. A backslash is appended only when missing, so "...\Test" and "...\Test\"
  // both give "Test\" followed by the name.
  if (path.back() != '\\') path += '\\';
  path += name;
  return TRegistryKey(
      root == "HKEY_LOCAL_MACHINE" ? TRegistryRoot::rrLocalMachine : TRegistryRoot::rrCurrentUser,
      path);
}

}  // namespace

// The section is the port's Name, which IniStore keeps by reference for the duration of the call.
void TCustomComPort::StoreIniFile(IniFile& file) {
  IniStore out(file, Name);
  StoreGroups(*this, out);
}

void TCustomComPort::StoreRegistry(TRegistryKey& key) {
  RegistryStore out(key);
  StoreGroups(*this, out);
}

// The temporary IniLoad refers to `file` and Name only during this call.
void TCustomComPort::LoadIniFile(const IniFile& file) {
  LoadGroups(*this, IniLoad(file, Name));
}

void TCustomComPort::LoadRegistry(const TRegistryKey& key) {
  LoadGroups(*this, RegistryLoad(key));
}

// Any exception is replaced by EComPort(kComStoreFailed), whether it comes from opening the file
// or key, from a refused write, or from a conversion. Callers therefore see a single error code
// for every failure.
void TCustomComPort::StoreSettings(TStoreType type, const std::string& location) {
  try {
    if (type == stIniFile) {
      IniFile file(location);
      StoreIniFile(file);
    } else {
      // For example, location "HKEY_CURRENT_USER\Software\Test" with Name "ComPort1" opens
      // "Software\Test\ComPort1" under the current user.
      TRegistryKey key = OpenKey(location, Name, kComStoreFailed);
      StoreRegistry(key);
    }
  } catch (...) {
    throw EComPort(kComStoreFailed);
  }
}

void TCustomComPort::LoadSettings(TStoreType type, const std::string& location) {
  try {
    // The whole load runs inside this update object. update.End() is reached only when every group
    // loaded without throwing.
    TComPortUpdate update(*this);
    if (type == stIniFile) {
      // The temporary IniFile lives until the end of this full expression, which covers the whole
      // LoadIniFile call that refers to it.
      LoadIniFile(IniFile(location));
    } else {
      LoadRegistry(OpenKey(location, Name, kComLoadFailed));
    }
    update.End();
  } catch (...) {
    // Any failure, including a missing registry integer or a bad location, is reported as
    // kComLoadFailed.
    throw EComPort(kComLoadFailed);
  }
}

}  // namespace tola
