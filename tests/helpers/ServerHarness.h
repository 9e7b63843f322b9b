/**
 * @brief An in-process request server against the simulated adapter, and clients that drive
 * their slots of the real shared area as a client process does (TestClient.h).
 *
 * Barriers instead of sleeps, so a test can assert that something did not happen:
 *   - Pump(): a pump turn on the test's thread; turns never overlap, so every request put before
 *     it has been served (or is paused or blocked) and its copies are in the reply rings.
 *   - SyncAdapter(): the adapter sends a marker through the link; once the header shows it, every
 *     message the adapter sent before has been delivered.
 *   - SyncHost(client): a marker request through the transmit path; once the adapter has it, every
 *     message the server queued before has reached the adapter.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "server/Serverobj.h"
#include "sim/SimAdapter.h"
#include "sim/SimConduit.h"
#include "tests/helpers/FakeTickSource.h"
#include "tests/helpers/TestClient.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/sim/SimTestSupport.h"
#include "wire/MessageTable.h"
#include "wire/Zelipc.h"

namespace tola::test {

using namespace std::chrono_literals;

inline constexpr BoundedWait Eventually{kWait};

/// A J1939 frame: channel bits, source, PDU specific, PDU format, priority byte, payload.
inline Bytes J1939(uint8_t channel, uint8_t source, uint8_t specific, uint8_t format,
                   const Bytes& payload = {1, 2, 3, 4, 5, 6, 7, 8}, uint8_t priority = 0x18) {
  // Appended byte by byte: GCC 12 warns falsely on inserting into a list-initialised vector.
  Bytes data;
  data.reserve(5 + payload.size());
  for (uint8_t byte : {channel, source, specific, format, priority}) data.push_back(byte);
  for (uint8_t byte : payload) data.push_back(byte);
  return data;
}

/// Whether `adapter` saw a link come up: the version request, then the filters pushed at link-up
/// behind it (the J1708 ones come last). A filter push from before the link came up does not
/// count: the version request goes first on a new link.
inline bool SawLinkUp(const sim::SimAdapter& adapter) {
  bool versionAsked = false;
  for (const sim::SimMessage& m : adapter.HostMessages()) {
    if (m.type == mtGetVersion) versionAsked = true;
    if (versionAsked && m.type == mtJ1708Filter) return true;
  }
  return false;
}

/// The server with the simulated adapter behind link entry 1, on a fake clock.
class ServerHarness {
 public:
  /// @param[in] withLink false: an empty link table, so the server searches for ever
  explicit ServerHarness(bool withLink = true)
      : prefix_(UseFreshObjectPrefix()), adapter_(std::make_shared<sim::SimAdapter>()) {
    TLinkTable table;
    if (withLink) {
      table[1].Create = [this]() -> std::unique_ptr<TConduit> {
        auto link = std::make_unique<sim::SimConduit>(adapter_);
        link_.store(link.get());
        return link;
      };
    }
    server_ = std::make_unique<TTolaServer>(std::move(table), CurrentProcessId(), ticks_);
    // Opened after the server initialised the area; keeps it readable after the server ends.
    observer_ = std::make_unique<TIPCMem>("TOLA_Driver", sizeof(TSharedArea));
  }

  /// Puts links of the test's own into the table, with the simulated adapter behind them.
  using TLinkSetUp =
      std::function<void(TLinkTable& table, std::shared_ptr<sim::SimAdapter> adapter)>;
  explicit ServerHarness(const TLinkSetUp& setUp)
      : prefix_(UseFreshObjectPrefix()), adapter_(std::make_shared<sim::SimAdapter>()) {
    TLinkTable table;
    setUp(table, adapter_);
    server_ = std::make_unique<TTolaServer>(std::move(table), CurrentProcessId(), ticks_);
    observer_ = std::make_unique<TIPCMem>("TOLA_Driver", sizeof(TSharedArea));
  }

  /// The object-name prefix of this harness's shared objects.
  const std::string& Prefix() const { return prefix_; }
  TTolaServer& Server() { return *server_; }
  sim::SimAdapter& Adapter() { return *adapter_; }
  sim::SimConduit& Link() { return *link_.load(); }
  FakeTickSource& Ticks() { return ticks_; }
  /// The shared area as any process sees it.
  TSharedArea& Area() { return *static_cast<TSharedArea*>(observer_->View()); }
  TSharedHeader& Header() { return Area().Header; }
  void StopServer() { server_.reset(); }

  void Pump() { server_->Pump(); }

  /// Waits for the link, for the filters it pushes at link-up (the J1708 ones come last) and for
  /// the adapter's answer to the version request, so the fake clock can move on from here. A
  /// filter push from before the link came up does not count: the version request goes first on
  /// the new link, and only a push behind it means the answer is on its way before any marker.
  void Connect() {
    ASSERT_TRUE(Eventually([&] { return server_->LinkState() == lsConnected; }));
    ASSERT_TRUE(Eventually([&] { return SawLinkUp(*adapter_); }));
    SyncAdapter();
  }

  /// Lets the keep-alive fetch the adapter's status, so the CAN channels count as up.
  void ChannelsUp() {
    ticks_.Advance(TZelMgr::kKeepAliveMs);
    ASSERT_TRUE(Eventually([&] {
      return LoadShared(Header().StatusBytes[0]) != 0 && LoadShared(Header().StatusBytes[1]) != 0;
    }));
  }

  void SyncAdapter() {
    const uint8_t marker = ++marker_;
    ASSERT_TRUE(adapter_->Inject(mtVersion, {1, 0, 2, 5, 0xB0, marker}));
    ASSERT_TRUE(Eventually([&] { return LoadShared(Header().AdapterInfo[5]) == marker; }));
  }

  void SyncHost(TestClient& client) {
    const uint8_t marker = ++marker_;
    // A turn that began before a client came may serve its requests before the next turn pushes
    // what its arrival changed: the marker goes behind a turn that has seen every change so far,
    // and behind the filter pushes that wait for the link to take the one before them.
    Pump();
    ASSERT_TRUE(Eventually([&] { return !server_->FiltersDue(); }));
    client.Send(mtReset, {0x5A, marker});
    Pump();
    ASSERT_TRUE(adapter_->WaitForHostMessage(
        [marker](const sim::SimMessage& m) {
          return m.type == mtReset && m.data == Bytes{0x5A, marker};
        },
        kWait));
  }

  /// What the adapter received since the last ClearHostMessages, without markers or keep-alives.
  std::vector<sim::SimMessage> HostMessages() {
    std::vector<sim::SimMessage> messages = adapter_->HostMessages();
    std::erase_if(messages, [](const sim::SimMessage& m) {
      return (m.type == mtReset && !m.data.empty() && m.data[0] == 0x5A) || m.type == mtGetStatus;
    });
    return messages;
  }

 private:
  std::string prefix_;
  FakeTickSource ticks_;
  std::shared_ptr<sim::SimAdapter> adapter_;
  std::atomic<sim::SimConduit*> link_{nullptr};
  std::unique_ptr<TTolaServer> server_;
  std::unique_ptr<TIPCMem> observer_;
  uint8_t marker_ = 0;
};

}  // namespace tola::test
