// The serial link against the simulated adapter on a pseudo-terminal, behind a symbolic link as a
// configured port would be, among candidates that do not answer: a silent terminal and a path with
// nothing behind it.

#include "links/SerialConduit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "server/SettingsModel.h"
#include "sim/PtyAdapter.h"
#include "tests/links/LinkTestSupport.h"
#include "tests/sim/SimTestSupport.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using namespace std::chrono_literals;

using sim::PtyAdapter;
using sim::SimMessage;
using test::WaitFor;

TDetectionSettings Settings(bool autoBaud, uint8_t fixed, uint8_t highest) {
  TDetectionSettings settings;
  settings.AutoBaud = autoBaud;
  settings.FixedBaudIndex = fixed;
  settings.MaxBaudIndex = highest;
  return settings;
}

std::string RegistryPreviousPort() {
  const TRegistryKey key(TRegistryRoot::rrCurrentUser, kServerRegistryKey);
  return key.ReadString("PreviousPort").value_or("<none>");
}

bool OpenSoon(TSerialConduit& link) {
  // As the manager does: Open is asked again and again until the detection has found the adapter.
  return WaitFor([&] { return link.Open("", ""); });
}

// A message to the adapter and its answer, through the link.
void ExpectVersionExchange(TSerialConduit& link) {
  sim::test::HostReceiver receiver;
  link.SetOnReceive([&](const uint8_t* data, int count) { receiver.Feed(data, count); });
  const std::vector<uint8_t> request = sim::test::Frame(mtGetVersion);
  EXPECT_EQ(link.Write(request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  EXPECT_EQ(receiver.NextMatching([](const SimMessage& m) { return m.type == mtVersion; },
                                  test::kLinkWait),
            (SimMessage{mtVersion, {1, 0, 2, 5, 0, 0}}));
  link.SetOnReceive(nullptr);
}

class SerialConduitTest : public ::testing::Test {
 protected:
  /// The adapter behind the "adapter" link, starting at `rate`.
  void PlugAdapter(int32_t rate) {
    adapter.reset();
    adapter = std::make_unique<PtyAdapter>(nullptr, rate);
    adapterLink = sandbox.Link("adapter", adapter->SlavePath());
  }
  /// Candidates: a silent terminal, a path with nothing behind it, then the adapter.
  void ListPorts() {
    test::LinkSandbox::SetPorts({sandbox.Link("silent", silent.SlavePath()),
                                 sandbox.Path("nothing"), sandbox.Path("adapter")});
    adapterLink = sandbox.Path("adapter");
  }

  test::LinkSandbox sandbox;
  test::RawPty silent;
  std::unique_ptr<PtyAdapter> adapter;
  std::string adapterLink;
};

TEST_F(SerialConduitTest, FindsTheAdapterAndSettlesOnTheAllowedRate) {
  const struct {
    const char* name;
    int32_t start;
    TDetectionSettings settings;
    bool found;
    int32_t rate;  // where both sides end
  } cases[] = {
      {"switched up to MaxBaudRate", 19200, Settings(true, 0, 3), true, 57600},
      {"above MaxBaudRate it stays", 115200, Settings(true, 0, 3), true, 115200},
      {"default maximum", 38400, Settings(true, 0, 4), true, 115200},
      {"fixed rate: no search, no switch", 9600, Settings(false, 0, 4), true, 9600},
      {"fixed rate the adapter is not at", 115200, Settings(false, 1, 4), false, 115200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListPorts();
    PlugAdapter(c.start);
    TSerialConduit link(c.settings);
    EXPECT_EQ(link.GetPortName(), "Serial Device");
    ASSERT_EQ(link.Detection().Candidates().size(), 3u);
    if (!c.found) {
      ASSERT_TRUE(WaitFor([&] { return link.Detection().PassFinished(); }));
      EXPECT_FALSE(link.IsOpen());
      EXPECT_EQ(link.GetPortInfo(), "");
      EXPECT_EQ(adapter->BaudRate(), c.rate);
      continue;
    }
    ASSERT_TRUE(OpenSoon(link));
    EXPECT_EQ(link.GetPortInfo(), adapterLink + " : " + std::to_string(c.rate));
    EXPECT_EQ(adapter->BaudRate(), c.rate);
    EXPECT_EQ(RegistryPreviousPort(), adapterLink);
    EXPECT_EQ(link.Detection().PreviousPort(), adapterLink);
    if (c.start != 115200 && c.settings.AutoBaud) {
      EXPECT_GT(adapter->IgnoredBytes(), 0u);  // the probes at the other rates went unheard
    }
    if (!c.settings.AutoBaud) {
      // Only the fixed rate's frame was ever sent.
      for (const SimMessage& m : adapter->Adapter().HostMessages()) {
        if (m.type == mtSetBaudRate) {
          EXPECT_EQ(m.data, std::vector<uint8_t>{c.settings.FixedBaudIndex});
        }
      }
    }
    ExpectVersionExchange(link);
  }
}

// When the manager drops the link, the scan starts again from the first candidate and the
// adapter, at the rate it was switched to, is found again.
TEST_F(SerialConduitTest, CloseRestartsTheScanFromTheFirstCandidate) {
  ListPorts();
  PlugAdapter(19200);
  TSerialConduit link(Settings(true, 0, 3));
  ASSERT_TRUE(OpenSoon(link));

  std::atomic<int> delivered{0};
  link.SetOnReceive([&](const uint8_t*, int) { ++delivered; });
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(link.GetPortInfo(), "");
  const int afterClose = delivered;
  adapter->Adapter().Inject(mtReply09, {9, 9, 9});

  ASSERT_TRUE(OpenSoon(link));
  EXPECT_EQ(delivered, afterClose);  // Close removed the closure
  EXPECT_EQ(link.GetPortInfo(), adapterLink + " : 57600");
  ExpectVersionExchange(link);
}

// An adapter that appears after a whole pass failed is found: Open restarts a finished pass.
TEST_F(SerialConduitTest, AdapterPluggedInAfterAFailedPassIsFound) {
  ListPorts();
  TSerialConduit link(Settings(true, 0, 4));
  ASSERT_TRUE(WaitFor([&] { return link.Detection().PassFinished(); }));
  EXPECT_FALSE(link.Open("", ""));  // restarts the pass...
  EXPECT_FALSE(link.Detection().PassFinished());

  PlugAdapter(57600);  // ...and a later one finds what was plugged in meanwhile
  ASSERT_TRUE(OpenSoon(link));
  EXPECT_EQ(link.GetPortInfo(), adapterLink + " : 115200");
}

// The adapter acknowledges a rate switch later than the detection waits. The acknowledgement names
// no rate, so the late one is missed, or taken for the next (lower) switch, while the adapter has
// gone to the rate first asked for: the link must still end where the adapter really is, alive.
TEST_F(SerialConduitTest, LateRateSwitchAcknowledgementStillEndsOnALiveLink) {
  const struct {
    const char* name;
    int32_t start;
    uint8_t highest;
    int32_t rate;  // the first switch's, the one the adapter takes
  } cases[] = {
      {"switched up to the default maximum", 19200, 4, 115200},
      {"switched up to MaxBaudRate", 9600, 3, 57600},
  };
  // Shared with the adapter's hook, which may outlive the test body.
  struct Changes {
    std::mutex mutex;
    std::vector<int32_t> rates;  // under mutex
  };
  const auto changes = std::make_shared<Changes>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListPorts();
    PlugAdapter(c.start);
    {
      std::lock_guard lock(changes->mutex);
      changes->rates.clear();
    }
    adapter->SetOnRateChange([changes](int32_t rate) {
      std::lock_guard lock(changes->mutex);
      changes->rates.push_back(rate);
    });
    adapter->SetRateChangeDelay(std::chrono::milliseconds(TDetectionThread::kReplyWaitMs) + 150ms);
    TSerialConduit link(Settings(true, 0, c.highest));
    ASSERT_TRUE(OpenSoon(link));
    EXPECT_EQ(link.GetPortInfo(), adapterLink + " : " + std::to_string(c.rate));
    EXPECT_EQ(adapter->BaudRate(), c.rate);
    {
      std::lock_guard lock(changes->mutex);
      EXPECT_EQ(changes->rates,
                std::vector<int32_t>{c.rate});  // the first switch, acknowledged late
    }
    ExpectVersionExchange(link);
  }
}

// A port that streams garbage and cut-off acknowledgements through the whole probe is passed over
// and the adapter behind it is found; the reply matcher never runs past its buffer.
TEST_F(SerialConduitTest, GarbageOnTheLineDuringDetection) {
  test::RawPty noisy;
  PlugAdapter(19200);
  test::LinkSandbox::SetPorts({noisy.SlavePath(), adapterLink});
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    std::mt19937 random(7);
    const std::vector<uint8_t> cut = {0x7E, 0xA5, 0x01, 0x03, 0x01, 0xFB, 0x7E, 0x00};
    while (!stop) {
      std::vector<uint8_t> bytes(1 + random() % 300);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % 4 == 0 ? 0x7E : random());
      bytes.insert(bytes.end(), cut.begin(), cut.end());
      noisy.Offer(bytes);
      (void)noisy.Drain();
      std::this_thread::sleep_for(100us);
    }
  });
  TSerialConduit link(Settings(true, 0, 4));
  const bool found = OpenSoon(link);
  stop = true;
  noise.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(link.GetPortInfo(), adapterLink + " : 115200");
  EXPECT_LE(link.Detection().Matcher().FillLength(), TReplyMatcher::kBufferSize);
}

}  // namespace
}  // namespace tola
