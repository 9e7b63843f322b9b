// Settings texts both ways, and settings stored to and loaded from INI files and registry keys.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "serial/ComConversions.h"
#include "serial/Cport.h"
#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

// Each enum is walked from 0 to its last enumerator, so its values must be contiguous, and every
// text produced must parse back to the same value. All 256 char values round-trip, including the
// ones CharToStr writes as '#' plus a number.
TEST(ComConversionsTest, EveryValueRoundTrips) {
  for (int i = 0; i <= br256000; ++i)
    EXPECT_EQ(StrToBaudRate(BaudRateToStr(static_cast<TBaudRate>(i))), i);
  for (int i = 0; i <= sbTwoStopBits; ++i)
    EXPECT_EQ(StrToStopBits(StopBitsToStr(static_cast<TStopBits>(i))), i);
  for (int i = 0; i <= dbEight; ++i)
    EXPECT_EQ(StrToDataBits(DataBitsToStr(static_cast<TDataBits>(i))), i);
  for (int i = 0; i <= prSpace; ++i)
    EXPECT_EQ(StrToParity(ParityToStr(static_cast<TParityBits>(i))), i);
  for (int i = 0; i <= fcCustom; ++i)
    EXPECT_EQ(StrToFlowControl(FlowControlToStr(static_cast<TFlowControl>(i))), i);
  for (int i = 0; i <= dtrHandshake; ++i)
    EXPECT_EQ(StrToDTR(DTRToStr(static_cast<TDTRFlowControl>(i))), i);
  for (int i = 0; i <= rtsToggle; ++i)
    EXPECT_EQ(StrToRTS(RTSToStr(static_cast<TRTSFlowControl>(i))), i);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(StrToChar(CharToStr(static_cast<char>(c))), char(c));
  EXPECT_TRUE(StrToBool(BoolToStr(true)));
  EXPECT_FALSE(StrToBool(BoolToStr(false)));
}

TEST(ComConversionsTest, TextsAndFallbacks) {
  // Parsing ignores case, as "custom" and "eVeN" show. Unknown text falls back to a default: 9600
  // for an unlisted rate, one stop bit for "3", eight data bits and fcCustom for empty text, and
  // dtrDisable for "?".
  EXPECT_EQ(StrToBaudRate("custom"), brCustom);
  EXPECT_EQ(StrToBaudRate("12345"), br9600);
  EXPECT_EQ(StrToFlowControl(""), fcCustom);
  EXPECT_EQ(StrToParity("eVeN"), prEven);
  EXPECT_EQ(StrToStopBits("3"), sbOneStopBit);
  EXPECT_EQ(StrToDataBits(""), dbEight);
  EXPECT_EQ(StrToRTS("toggle"), rtsToggle);
  EXPECT_EQ(StrToDTR("?"), dtrDisable);
  // Only "yes" reads as true; "true" and the empty text both read as false.
  EXPECT_TRUE(StrToBool("yes"));
  EXPECT_FALSE(StrToBool("true"));
  EXPECT_FALSE(StrToBool(""));
  // Space, control bytes and bytes from 0x80 up are written as '#' plus the decimal code. 'A' and
  // 0x7F are written as themselves.
  const std::pair<char, const char*> chars[] = {{13, "#13"},      {'A', "A"},       {' ', "#32"},
                                                {'\x7F', "\x7F"}, {'\x80', "#128"}, {0, "#0"}};
  for (const auto& [ch, text] : chars) EXPECT_EQ(CharToStr(ch), text);
  // Empty text gives 0, and a lone '#' is that character itself. '#' followed by a non-number
  // gives 0. "#300" wraps to 300 - 256 = 44, and any other text yields its first character.
  EXPECT_EQ(StrToChar(""), 0);
  EXPECT_EQ(StrToChar("#"), '#');
  EXPECT_EQ(StrToChar("#A"), 0);
  EXPECT_EQ(StrToChar("#300"), 44);
  EXPECT_EQ(StrToChar("xyz"), 'x');
}

class ComStorageTest : public ::testing::Test {
 protected:
  ComStorageTest() {
    // Pointing both XDG variables into the temporary directory keeps the registry roots under it.
    // The local-machine root lands under machine, as the round-trip test reads back.
    setenv("XDG_CONFIG_HOME", (dir.Path() + "/user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.Path() + "/machine").c_str(), 1);
    // Name is the section and key name the settings go under: the INI file gets [ComPort1], and
    // the registry gets a ComPort1 subkey.
    port.Name = "ComPort1";
  }

  // Every stored property set away from its default.
  static void Scramble(TCustomComPort& p) {
    // brCustom is paired with 250000 because CustomBaudRate is stored and read only with a custom
    // rate.
    p.SetPort("/dev/ttyUSB7");
    p.SetBaudRate(brCustom);
    p.SetCustomBaudRate(250000);
    p.SetStopBits(sbTwoStopBits);
    p.SetDataBits(dbSeven);
    p.Parity().SetBits(prMark);
    p.SetEventChar('\r');
    p.SetDiscardNull(true);
    p.Parity().SetCheck(true);
    p.Parity().SetReplace(true);
    p.Parity().SetReplaceChar('?');
    p.Buffer().SetOutputSize(4096);
    p.Buffer().SetInputSize(2048);
    p.Timeouts().SetReadInterval(5);
    p.Timeouts().SetReadTotalConstant(6);
    p.Timeouts().SetReadTotalMultiplier(7);
    p.Timeouts().SetWriteTotalConstant(8);
    p.Timeouts().SetWriteTotalMultiplier(9);
    TComFlowControl& f = p.FlowControl();
    f.SetControlRTS(rtsToggle);
    f.SetControlDTR(dtrHandshake);
    f.SetDSRSensitivity(true);
    f.SetOutCTSFlow(true);
    f.SetOutDSRFlow(true);
    f.SetTxContinueOnXoff(true);
    f.SetXonXoffIn(true);
    f.SetXonXoffOut(true);
    f.SetXoffChar('\x01');
    f.SetXonChar('\x02');
  }

  // Properties are compared one by one, so a failure names the field that was lost on the way
  // through a store.
  static void ExpectSame(TCustomComPort& a, TCustomComPort& b) {
    EXPECT_EQ(a.Port(), b.Port());
    EXPECT_EQ(a.BaudRate(), b.BaudRate());
    EXPECT_EQ(a.CustomBaudRate(), b.CustomBaudRate());
    EXPECT_EQ(a.StopBits(), b.StopBits());
    EXPECT_EQ(a.DataBits(), b.DataBits());
    EXPECT_EQ(a.Parity().Bits(), b.Parity().Bits());
    EXPECT_EQ(a.EventChar(), b.EventChar());
    EXPECT_EQ(a.DiscardNull(), b.DiscardNull());
    EXPECT_EQ(a.Parity().Check(), b.Parity().Check());
    EXPECT_EQ(a.Parity().Replace(), b.Parity().Replace());
    EXPECT_EQ(a.Parity().ReplaceChar(), b.Parity().ReplaceChar());
    EXPECT_EQ(a.Buffer().OutputSize(), b.Buffer().OutputSize());
    EXPECT_EQ(a.Buffer().InputSize(), b.Buffer().InputSize());
    EXPECT_EQ(a.Timeouts().ReadInterval(), b.Timeouts().ReadInterval());
    EXPECT_EQ(a.Timeouts().ReadTotalConstant(), b.Timeouts().ReadTotalConstant());
    EXPECT_EQ(a.Timeouts().ReadTotalMultiplier(), b.Timeouts().ReadTotalMultiplier());
    EXPECT_EQ(a.Timeouts().WriteTotalConstant(), b.Timeouts().WriteTotalConstant());
    EXPECT_EQ(a.Timeouts().WriteTotalMultiplier(), b.Timeouts().WriteTotalMultiplier());
    const TComFlowControl &f = a.FlowControl(), &g = b.FlowControl();
    EXPECT_EQ(f.ControlRTS(), g.ControlRTS());
    EXPECT_EQ(f.ControlDTR(), g.ControlDTR());
    EXPECT_EQ(f.DSRSensitivity(), g.DSRSensitivity());
    EXPECT_EQ(f.OutCTSFlow(), g.OutCTSFlow());
    EXPECT_EQ(f.OutDSRFlow(), g.OutDSRFlow());
    EXPECT_EQ(f.TxContinueOnXoff(), g.TxContinueOnXoff());
    EXPECT_EQ(f.XonXoffIn(), g.XonXoffIn());
    EXPECT_EQ(f.XonXoffOut(), g.XonXoffOut());
    EXPECT_EQ(f.XoffChar(), g.XoffChar());
    EXPECT_EQ(f.XonChar(), g.XonChar());
  }

  test::TempDirectory dir;
  TComPort port;
};

TEST_F(ComStorageTest, EveryGroupRoundTripsThroughBothStores) {
  // All six groups are stored, so every property Scramble touches passes through each store.
  const TStoredProps all{spBasic, spFlowControl, spBuffer, spTimeouts, spParity, spOthers};
  // The two registry locations differ in how the root name is cased and in a trailing backslash;
  // both forms must be accepted.
  const std::pair<TStoreType, std::string> stores[] = {
      {stIniFile, dir.File("port.ini")},
      {stRegistry, "HKEY_CURRENT_USER\\Software\\Test"},
      {stRegistry, "hkey_local_machine\\Software\\Test\\"}};
  for (const auto& [type, location] : stores) {
    SCOPED_TRACE(location);
    TComPort source;
    source.Name = "ComPort1";
    source.StoredProps = all;
    Scramble(source);
    source.StoreSettings(type, location);
    TComPort loaded;
    loaded.Name = "ComPort1";
    loaded.StoredProps = all;
    loaded.LoadSettings(type, location);
    ExpectSame(source, loaded);
  }
  // The local-machine root, named in any case, is the machine folder's key Software\Test\ComPort1.
  const TRegistryKey machine(TRegistryRoot::rrLocalMachine, "Software\\Test\\ComPort1");
  EXPECT_EQ(machine.ReadString("Port"), "/dev/ttyUSB7");
}

// A port stored under one spelling of its key loads from another, as on the system registry.
TEST_F(ComStorageTest, RegistryKeysIgnoreCase) {
  port.SetBaudRate(br19200);
  port.StoreSettings(stRegistry, "HKEY_CURRENT_USER\\Software\\Demo");
  TComPort loaded;
  loaded.Name = "comport1";
  // Both the key path and Name differ from the stored ones only in case.
  loaded.LoadSettings(stRegistry, "hkey_current_user\\SOFTWARE\\Demo");
  EXPECT_EQ(loaded.BaudRate(), br19200);
  EXPECT_EQ(loaded.Port(), "COM1");
}

TEST_F(ComStorageTest, BasicGroupWritesExactlyItsKeys) {
  port.SetBaudRate(br19200);
  // With the fixture's default StoredProps, only the basic keys are written, with texts from the
  // conversion functions. CustomBaudRate is absent because the rate is not custom.
  port.StoreSettings(stIniFile, dir.File("basic.ini"));
  EXPECT_EQ(dir.Read("basic.ini"),
            "[ComPort1]\nPort=COM1\nBaudRate=19200\nStopBits=1\nDataBits=8\nParity=None\n"
            "FlowControl=None\n");
}

TEST_F(ComStorageTest, MissingIniKeysLeaveThePropertiesAlone) {
  port.StoredProps = TStoredProps{spBasic, spFlowControl};
  port.SetBaudRate(brCustom);
  port.SetCustomBaudRate(1234);
  port.FlowControl().SetOutDSRFlow(true);
  dir.Write("other.ini", "[Elsewhere]\nPort=x\n");
  // The file has no [ComPort1] section, so every key is missing and the properties keep their
  // values, including OutDSRFlow from the flow control group.
  port.LoadSettings(stIniFile, dir.File("other.ini"));
  EXPECT_EQ(port.Port(), "COM1");
  EXPECT_EQ(port.BaudRate(), brCustom);
  EXPECT_EQ(port.CustomBaudRate(), 9600);  // read only with a custom rate, 9600 by default
  EXPECT_TRUE(port.FlowControl().OutDSRFlow());
}

TEST_F(ComStorageTest, FailuresBecomeTheirCodes) {
  // Turns an EComPort into its code and a normal return into 0, so each expectation stays on one
  // line.
  const auto code = [](auto call) {
    try {
      call();
    } catch (const EComPort& e) {
      return e.Code();
    }
    return 0;
  };
  // A missing integer in the registry is a failure; a missing text reads as empty.
  port.StoredProps = TStoredProps{spBuffer};
  // 16 is the store failure code and 17 the load failure code in the EComPort table. A missing
  // key, a location with no backslash after the root, a root with an empty path and an INI file in
  // a missing directory all fail.
  EXPECT_EQ(code([&] { port.LoadSettings(stRegistry, "HKEY_CURRENT_USER\\Software\\None"); }), 17);
  EXPECT_EQ(code([&] { port.LoadSettings(stRegistry, "NoBackslash"); }), 17);
  EXPECT_EQ(code([&] { port.StoreSettings(stRegistry, "HKEY_CURRENT_USER\\"); }), 16);
  EXPECT_EQ(code([&] { port.StoreSettings(stIniFile, dir.File("no/such/dir/x.ini")); }), 16);
  port.StoredProps = TStoredProps{spBasic};
  // With only the basic group, loading from the missing key succeeds. Port reads as empty text,
  // and BaudRate comes out as br9600.
  EXPECT_EQ(code([&] { port.LoadSettings(stRegistry, "HKEY_CURRENT_USER\\Software\\None"); }), 0);
  EXPECT_EQ(port.Port(), "");
  EXPECT_EQ(port.BaudRate(), br9600);
}

// A load that fails half way still ends its batch: the settings are applied once, and the next
// batch is the port's only one.
TEST_F(ComStorageTest, FailedLoadEndsItsBatch) {
  struct SpyPort : TComPort {
    int setups = 0;
    // Counts applications of the settings without touching a device. The buffer group makes the
    // load fail, yet SetupComPort still runs once, and a later Begin/End pair adds exactly one
    // more.
    void SetupComPort() override { ++setups; }
  } spy;
  spy.StoredProps = TStoredProps{spBasic, spBuffer};
  EXPECT_THROW(spy.LoadSettings(stRegistry, "HKEY_CURRENT_USER\\Software\\None"), EComPort);
  EXPECT_EQ(spy.setups, 1);
  spy.BeginUpdate();
  spy.EndUpdate();
  EXPECT_EQ(spy.setups, 2);
}

}  // namespace
}  // namespace tola
