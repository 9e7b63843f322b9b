// The request server with each USB-borne link in its table entry (2 file class, 3 FTDI with
// "588207", 4 WinUSB) and the simulated adapter behind a fake device: it finds the adapter, a
// client's frames go both ways, and an unplugged adapter is dropped and found again.

#include <gtest/gtest.h>

#include "server/MessageTable.h"
#include "tests/helpers/ServerHarness.h"
#include "tests/links/UsbTestSupport.h"

namespace tola::test {
namespace {

enum class Kind { FileClass, Ftdi, WinUsb };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::FileClass:
      return "FileClass";
    case Kind::Ftdi:
      return "Ftdi";
    case Kind::WinUsb:
      return "WinUsb";
  }
  return "";
}

class UsbServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUpLinks(TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter) {
    switch (GetParam()) {
      case Kind::FileClass:
      case Kind::WinUsb: {
        const UsbKind kind = GetParam() == Kind::FileClass ? UsbKind::FileClass : UsbKind::WinUsb;
        gadget_ = rig_.AddDevice(kind);
        wiring_ = std::make_unique<sim::SimUsbAdapter>(adapter, gadget_);
        table[kind == UsbKind::FileClass ? 2 : 4].Create = [this, kind] {
          return std::unique_ptr<TConduit>(rig_.MakeLink(kind));
        };
        break;
      }
      case Kind::Ftdi:
        converter_ = ftdi_->AddConverter({kAdapterFtdiId, "FT1", UsbPath(1), ""});
        wiring_ = std::make_unique<sim::SimUsbAdapter>(adapter, converter_);
        table[3].Create = [this] {
          return std::unique_ptr<TConduit>(std::make_unique<TFtdiConduit>(
              TFtdiLinkServices{ftdi_, RegisterWith(rig_.Hooks()), UnregisterWith(rig_.Hooks())}));
        };
        table[3].Param1 = "588207";
        break;
    }
    // A link whose library is missing leaves its entry empty; the others work.
    table[5].Create = []() -> std::unique_ptr<TConduit> {
      return std::make_unique<TFtdiConduit>(TFtdiLinkServices{});
    };
  }

  void Unplug() {
    if (gadget_) gadget_->Unplug();
    if (converter_) {
      converter_->Unplug();
      rig_.Hooks().DeviceRemoved(converter_->Info().Path);
    }
  }
  void Plug() {
    if (gadget_) gadget_->Plug();
    if (converter_) converter_->Plug();
  }

  UsbRig rig_;
  std::shared_ptr<fake::TFakeFtdiLibrary> ftdi_ = std::make_shared<fake::TFakeFtdiLibrary>();
  std::shared_ptr<fake::TFakeUsbGadget> gadget_;
  std::shared_ptr<fake::TFakeFtdiConverter> converter_;
  std::unique_ptr<sim::SimUsbAdapter> wiring_;
};

TEST_P(UsbServerTest, FindsTheAdapterExchangesFramesAndFindsItAgainAfterUnplug) {
  ServerHarness h([this](TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter) {
    SetUpLinks(table, std::move(adapter));
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    h.Connect();
    h.ChannelsUp();
    if (converter_) {
      EXPECT_EQ(converter_->BaudRate(), 588207u);
    }
    TestClient client;
    client.Send(mtJ1939Filter, {0x09});
    h.Pump();
    client.Take();

    const Bytes out = J1939(1, 0x80, 0xFF, 0xFE);
    client.Send(mtJ1939, out);
    h.Pump();
    EXPECT_TRUE(h.Adapter().WaitForHostMessage(
        [&](const sim::SimMessage& m) { return m.type == mtJ1939 && m.data == out; }, kWait));
    const Bytes in = J1939(1, 0x33, 0xFF, 0xFE, {8, 7, 6, 5, 4, 3, 2, 1});
    ASSERT_TRUE(h.Adapter().Inject(mtJ1939, in));
    h.Pump();
    std::optional<Record> record = client.Next();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (Record{mtJ1939, in}));

    Unplug();
    EXPECT_TRUE(Eventually([&] { return h.Server().LinkState() == lsSearching; }));
    client.Disconnect();
    h.Adapter().ClearHostMessages();
    Plug();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbServerTest,
                         ::testing::Values(Kind::FileClass, Kind::Ftdi, Kind::WinUsb),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return std::string(Name(param.param));
                         });

}  // namespace
}  // namespace tola::test
