// The request server with each USB-borne link in its table entry (2 file class, 3 FTDI with
// "588207", 4 WinUSB) and the simulated adapter behind a fake device: it finds the adapter, a
// client's frames go both ways, and an unplugged adapter is dropped and found again. Then the
// file-class and WinUSB links' sessions: a device that replaces another at once is a new link, a
// quiet link's reader sleeps, devices that are no adapter or may not be opened are passed over and
// left alone for a while, and a device that babbles is a fault.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>

#include "tests/helpers/ServerHarness.h"
#include "tests/links/UsbTestSupport.h"
#include "wire/MessageTable.h"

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

// The test names say the kind, not the enumeration's bytes.
void PrintTo(Kind kind, std::ostream* out) {
  *out << Name(kind);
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

// A link whose user looks late: while held, IsOpen waits for the release. Stands for the manager
// thread being off the processor while the link's own threads go on.
class LateLookLink : public TConduit {
 public:
  explicit LateLookLink(std::unique_ptr<TConduit> link) : link_(std::move(link)) {
    link_->SetOnClosed([this] { ReportClosed(); });
  }
  ~LateLookLink() override {
    Release();
    link_->SetOnClosed(nullptr);
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  bool Open(const std::string& a, const std::string& b) override { return link_->Open(a, b); }
  void Close() override { link_->Close(); }
  bool IsOpen() override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !held_; });
    return link_->IsOpen();
  }
  void SetOnReceive(TRxDataEvent onReceive) override { link_->SetOnReceive(std::move(onReceive)); }
  int Write(const uint8_t* data, int count) override { return link_->Write(data, count); }
  std::string GetPortName() override { return link_->GetPortName(); }
  std::string GetPortInfo() override { return link_->GetPortInfo(); }

 private:
  std::unique_ptr<TConduit> link_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class UsbSessionTest : public ::testing::TestWithParam<UsbKind> {
 protected:
  UsbKind Kind() const { return GetParam(); }
  int Entry() const { return Kind() == UsbKind::FileClass ? 2 : 4; }
  /// Puts the link of this kind into its entry.
  void UseLink(TLinkTable& table) {
    table[Entry()].Create = [this] { return std::unique_ptr<TConduit>(rig_.MakeLink(Kind())); };
  }
  /// A harness's set-up: the simulated adapter behind `device`, one device of this kind, whose
  /// link is in its entry.
  ServerHarness::TLinkSetUp AdapterOnOneDevice(std::shared_ptr<fake::TFakeUsbGadget>& device) {
    return [this, &device](TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter) {
      device = rig_.AddDevice(Kind());
      wiring_.push_back(std::make_unique<sim::SimUsbAdapter>(adapter, device));
      UseLink(table);
    };
  }
  /// The kind's IN endpoint alone.
  std::vector<TUsbEndpoint> InOnly() const {
    return {FakeAdapterSetup(Kind(), "").Endpoints.front()};
  }

  UsbRig rig_;
  std::vector<std::unique_ptr<sim::SimUsbAdapter>> wiring_;
};

// Two adapters of one class: the one in use goes, and the search opens the other before the
// manager looks at the link again. The manager must not take the new device for the old one: it
// carries the version request and the rebuilt filters like any new link.
TEST_P(UsbSessionTest, AdapterSwappedBeforeTheManagerLooksIsANewLink) {
  auto other = std::make_shared<sim::SimAdapter>();
  std::shared_ptr<fake::TFakeUsbGadget> first, second;
  std::atomic<LateLookLink*> link{nullptr};
  ServerHarness h([&](TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter) {
    first = rig_.AddDevice(Kind(), 1);
    second = rig_.AddDevice(Kind(), 2);
    wiring_.push_back(std::make_unique<sim::SimUsbAdapter>(adapter, first));
    wiring_.push_back(std::make_unique<sim::SimUsbAdapter>(other, second));
    table[Entry()].Create = [&] {
      auto late = std::make_unique<LateLookLink>(rig_.MakeLink(Kind()));
      link.store(late.get());
      return std::unique_ptr<TConduit>(std::move(late));
    };
  });
  h.Connect();
  ASSERT_TRUE(first->OpenNow());
  other->ClearHostMessages();

  link.load()->Hold();
  first->Unplug();
  ASSERT_TRUE(Eventually([&] { return second->OpenNow(); }));
  link.load()->Release();
  EXPECT_TRUE(Eventually([&] { return SawLinkUp(*other); }));
  EXPECT_TRUE(Eventually([&] { return h.Server().LinkState() == lsConnected; }));
}

// Connected and quiet, the link's reader sleeps until data comes (or the link ends): it never
// wakes on a clock to look for its end. Data still arrives at once.
TEST_P(UsbSessionTest, QuietLinkReaderWakesOnlyForData) {
  std::shared_ptr<fake::TFakeUsbGadget> device;
  ServerHarness h(AdapterOnOneDevice(device));
  h.Connect();
  const int before = device->ExpiredInWaits();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(device->ExpiredInWaits(), before);
  h.SyncAdapter();
  h.StopServer();  // the reader's end wakes it
}

// A device of the class without an OUT endpoint is no adapter: passed over, and the adapter on
// the next port is used.
TEST_P(UsbSessionTest, DeviceWithoutAnOutEndpointIsPassedOverForTheAdapterAfterIt) {
  std::shared_ptr<fake::TFakeUsbGadget> inOnly, adapterDevice;
  ServerHarness h([&](TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter) {
    inOnly = rig_.AddDevice(Kind(), 1, InOnly());
    adapterDevice = rig_.AddDevice(Kind(), 2);
    wiring_.push_back(std::make_unique<sim::SimUsbAdapter>(adapter, adapterDevice));
    UseLink(table);
  });
  h.Connect();
  EXPECT_TRUE(adapterDevice->OpenNow());
  EXPECT_FALSE(inOnly->OpenNow());
}

// A device refused for a reason that does not pass by itself is tried again at most once a second
// (or when a device notice comes), never on the search's short period; fixed, it is taken.
TEST_P(UsbSessionTest, UnusableDeviceIsTriedAgainAtMostOnceASecond) {
  struct Case {
    const char* name;
    bool inOnly;
    TUsbStatus refusal;
  };
  for (const Case& c : {Case{"not an adapter", true, TUsbStatus::Ok},
                        Case{"permission denied", false, TUsbStatus::Access}}) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    auto device = rig.AddDevice(Kind(), 1, c.inOnly ? InOnly() : std::vector<TUsbEndpoint>{});
    device->SetOpenRefused(c.refusal);
    auto link = rig.MakeLink(Kind());
    ASSERT_TRUE(Eventually([&] { return device->OpenAttempts() >= 1; }));
    const int first = device->OpenAttempts();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int tries = device->OpenAttempts() - first;
    std::printf("%s: tried %d times in %.2f s\n", c.name, tries, seconds);
    EXPECT_LE(tries, static_cast<int>(seconds) + 1);
    EXPECT_FALSE(link->IsOpen());
    if (c.refusal != TUsbStatus::Ok) {
      device->SetOpenRefused(TUsbStatus::Ok);
      rig.Arrivals().Notify();  // the notice that comes with the device's new permissions
      EXPECT_TRUE(Eventually([&] { return link->Open("", ""); }));
    }
  }
}

// A device whose IN transfers overflow, or come back empty, for a second is as faulty as a silent
// one: the link goes down, and comes back once the device behaves.
TEST_P(UsbSessionTest, BabblingDeviceTakesTheLinkDown) {
  std::shared_ptr<fake::TFakeUsbGadget> device;
  ServerHarness h(AdapterOnOneDevice(device));
  h.Connect();
  for (const TUsbStatus babble : {TUsbStatus::Overflow, TUsbStatus::Ok}) {
    SCOPED_TRACE(UsbStatusText(babble));
    device->SetBabbling(true, babble);
    EXPECT_TRUE(Eventually([&] { return h.Server().LinkState() == lsSearching; }));
    device->SetBabbling(false);
    EXPECT_TRUE(Eventually([&] { return h.Server().LinkState() == lsConnected; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbSessionTest,
                         ::testing::Values(UsbKind::FileClass, UsbKind::WinUsb),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace tola::test
