// The simulated adapter's serial side as the serial port thread meets it: it hears only bytes sent
// at its own rate, its bytes are lost on a host listening at another, and it acknowledges a rate
// change at the old rate before it changes, across the host's close and reopen at every change.

#include <gtest/gtest.h>

#include <vector>

#include "links/DetectionThread.h"
#include "links/Serialport.h"
#include "sim/PtyAdapter.h"
#include "tests/links/LinkTestSupport.h"
#include "tests/sim/SimTestSupport.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using sim::SimMessage;
using test::WaitFor;

class PtyAdapterLineRateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetOnReceive([this](const uint8_t* data, int count) { receiver.Feed(data, count); });
    port.SetPortName(adapter.SlavePath());
    port.Start();
  }
  /// The host's rate; the port is closed and reopened at it.
  void HostAt(uint8_t index) {
    port.SetBaudIndex(index);
    port.SetOpen(true);
    ASSERT_TRUE(port.IsOpen());
  }
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(port.WritePort(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  void ExpectVersionExchange() {
    Send(sim::test::Frame(mtGetVersion));
    EXPECT_EQ(receiver.NextMatching([](const SimMessage& m) { return m.type == mtVersion; },
                                    test::kLinkWait),
              (SimMessage{mtVersion, {1, 0, 2, 5, 0, 0}}));
  }

  sim::PtyAdapter adapter{nullptr, 19200};
  sim::test::HostReceiver receiver;
  TSerialPort port;
};

TEST_F(PtyAdapterLineRateTest, HearsAndIsHeardOnlyAtItsOwnRate) {
  for (uint8_t other : {uint8_t{0}, uint8_t{2}, uint8_t{4}}) {
    SCOPED_TRACE(int{other});
    HostAt(other);
    const std::vector<uint8_t> request = sim::test::Frame(mtGetVersion);
    const uint64_t ignored = adapter.IgnoredBytes();
    Send(request);
    ASSERT_TRUE(WaitFor([&] { return adapter.IgnoredBytes() >= ignored + request.size(); }));

    const uint64_t lost = adapter.LostBytes();
    ASSERT_TRUE(adapter.Adapter().Inject(mtReply09, {1, 2, 3}));
    EXPECT_GT(adapter.LostBytes(), lost);
  }
  EXPECT_EQ(adapter.Adapter().Counters().packetsReceived, 0u);

  HostAt(1);  // 19200
  ExpectVersionExchange();
  EXPECT_EQ(receiver.Errors(), 0);
}

TEST_F(PtyAdapterLineRateTest, AcknowledgesAtTheOldRateThenChanges) {
  HostAt(1);
  const auto frame = SetBaudFrame(3);
  Send(std::vector<uint8_t>(frame.begin(), frame.end()));
  EXPECT_EQ(
      receiver.NextMatching([](const SimMessage& m) { return m.type == mtAck; }, test::kLinkWait),
      (SimMessage{mtAck, {mtSetBaudRate, 1}}));
  EXPECT_EQ(adapter.BaudRate(), 57600);

  HostAt(3);
  ExpectVersionExchange();

  // An index the adapter does not have is refused and changes nothing.
  const auto bad = SetBaudFrame(7);
  Send(std::vector<uint8_t>(bad.begin(), bad.end()));
  EXPECT_EQ(
      receiver.NextMatching([](const SimMessage& m) { return m.type == mtAck; }, test::kLinkWait),
      (SimMessage{mtAck, {mtSetBaudRate, 0}}));
  EXPECT_EQ(adapter.BaudRate(), 57600);
}

}  // namespace
}  // namespace tola
