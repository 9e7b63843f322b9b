/**
 * @brief A second J1939 node on the simulated bus: claims addresses and takes part in the
 * transport protocol both ways, so multi-packet transfers and address-claim defence can be tried
 * end to end.
 *
 * It watches the J1939 frames the host sends to the adapter and answers through the adapter's bus
 * side, so the adapter's channel state and filters apply to it as to any node.
 *
 *   host RTS to the peer      -> CTS windows of PacketsPerCts (optionally held first with a CTS
 *                                for 0 packets, or aborted after the first window), then
 * EndOfMsgAck host CTS to the peer's RTS -> the window's packets, PacketGap apart; a strict sender
 * aborts (reason 4) on a CTS that arrives while its window still flows, as J1939-21 senders do;
 * DropPacket is lost on the way once host BAM                  -> collected a complete message ->
 * kept (Received), and sent back the way it came when Echo is on Request for kPatternPgn   ->
 * kPatternLength bytes of Pattern(i): by RTS/CTS to a requester that asked the peer, by BAM when
 * the request went to everyone host Address Claimed for the peer's address -> the lower NAME (as a
 * 64-bit little-endian number) wins: the peer claims again, or gives up with Cannot Claim host
 * Address Claimed for another address, with ContestClaims -> the peer claims that address with its
 * own NAME, once per address, and arbitrates as above
 *
 * Frames (adapter message data): [0] channel bits, [1] source, [2] PDU specific, [3] PDU format,
 * [4] priority << 2 | data page, [5..12] payload.
 */
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/SimAdapter.h"

namespace tola::sim {

class J1939Peer {
 public:
  /// A proprietary PDU1 group the peer answers a request for with a pattern message.
  static constexpr uint32_t kPatternPgn = 0x00EF00;
  static constexpr int kPatternLength = 1785;
  static constexpr uint8_t Pattern(int i) { return static_cast<uint8_t>(i * 7 + 3); }

  struct Message;

  struct Options {
    int channel = 1;  ///< 1 or 2
    uint8_t address = SimAdapter::kNodeAddress;
    /// A second node address (0: none) that takes directed transfers as the first does, so two
    /// transfers from one host node can run at once; it claims nothing and sends nothing else.
    uint8_t secondAddress = 0;
    uint64_t name = 0x8000000000000001ull;   ///< high: loses to most NAMEs
    int packetsPerCts = 16;                  ///< capped by the sender's maximum per CTS
    bool holdFirstCts = false;               ///< answer an RTS with a CTS for 0 packets first
    bool abortAfterFirstWindow = false;      ///< abort an RTS session after its first window
    bool echo = false;                       ///< send every complete message back
    bool contestClaims = false;              ///< claim every address the host claims, once
    std::chrono::milliseconds bamGap{50};    ///< between a BAM and its data packets
    std::chrono::milliseconds packetGap{0};  ///< between the data packets of a CTS window
    bool strictSender = false;  ///< abort an outgoing RTS session on a CTS while data flows
    int dropPacket = 0;         ///< this packet of the next outgoing RTS session is lost once
    /// Called (on the adapter's thread, peer locked) with each complete message from the host.
    std::function<void(const Message&)> onReceived;
  };

  struct Message {
    uint32_t pgn = 0;
    uint8_t source = 0;
    uint8_t destination = 0;
    bool broadcast = false;
    std::vector<uint8_t> data;
    /// Broadcast: the shortest and longest time between two of its frames (announcement first),
    /// and each of those times in order.
    std::chrono::milliseconds smallestGap{0};
    std::chrono::milliseconds largestGap{0};
    std::vector<std::chrono::milliseconds> gaps;
  };

  /// Starts watching the adapter's host frames (it takes the adapter's host-message observer).
  J1939Peer(std::shared_ptr<SimAdapter> adapter, Options options);
  ~J1939Peer();
  J1939Peer(const J1939Peer&) = delete;
  J1939Peer& operator=(const J1939Peer&) = delete;

  /// Sends Address Claimed for the peer's address and NAME.
  void Claim();
  /// Claims `address` with `name` from now on.
  void ClaimAs(uint8_t address, uint64_t name);
  /// Sends a message of any size up to 1785 bytes: by BAM to 255, by RTS/CTS to one node.
  void Send(uint32_t pgn, uint8_t destination, std::vector<uint8_t> data);

  /// Complete messages received from the host.
  std::vector<Message> Received() const;
  /// Waits until `count` messages have been received; false on time-out.
  bool WaitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  /// True while the peer holds its address (it gives it up to a lower NAME).
  bool HoldsAddress() const;
  /// Outgoing RTS transfers that ended with EndOfMsgAck, and those that were aborted.
  int TransfersDone() const;
  int TransfersAborted() const;

 private:
  struct Inbound {
    uint32_t pgn = 0;
    int size = 0;
    int packets = 0;
    int maxPerCts = 255;
    int next = 1;       ///< next packet number expected
    int windowEnd = 0;  ///< last packet number of the current CTS window
    bool broadcast = false;
    uint8_t address = 0;  ///< the receiving address: the peer's, its second, or global
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point lastFrame = std::chrono::steady_clock::now();
    std::chrono::milliseconds smallestGap = std::chrono::milliseconds::max();
    std::chrono::milliseconds largestGap{0};
    std::vector<std::chrono::milliseconds> gaps;
  };
  struct Outbound {
    std::vector<uint8_t> data;
    uint32_t pgn = 0;
    uint8_t destination = 0;
  };

  void OnHostFrame(const SimMessage& message);
  void OnConnectionManagement(uint8_t source, uint8_t destination, const uint8_t* payload);
  void OnDataTransfer(uint8_t source, uint8_t destination, const uint8_t* payload);
  void OnAddressClaimed(uint8_t source, const uint8_t* payload);
  void OnRequest(uint8_t source, uint8_t destination, const uint8_t* payload);
  void Complete(uint8_t source, Inbound& session);
  void SendCts(uint8_t destination, Inbound& session);
  void Frame(uint8_t pf, uint8_t ps, uint8_t priority, const std::array<uint8_t, 8>& payload,
             uint8_t source);
  void Frame(uint8_t pf, uint8_t ps, uint8_t priority, const std::array<uint8_t, 8>& payload) {
    Frame(pf, ps, priority, payload, options_.address);
  }
  void Post(std::function<void()> job);
  /// The same, with mutex_ held: the frame handlers run under it.
  void PostLocked(std::function<void()> job);
  void Worker();
  void SendBam(const Outbound& out);
  void SendRts(const Outbound& out);

  std::shared_ptr<SimAdapter> adapter_;
  Options options_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  /// By the sending node's address and the receiving one (global for a broadcast): a node may run
  /// a broadcast and a transfer to each of the peer's addresses at once.
  std::map<int, Inbound> inbound_;
  static int SessionKey(uint8_t source, uint8_t destination) { return source | destination << 8; }
  std::array<bool, 256> contested_{};
  std::vector<Message> received_;
  bool holdsAddress_ = true;
  // The one outgoing RTS transfer's view of the host's answers.
  struct {
    bool active = false;
    uint8_t peer = 0;
    int ctsCount = -1;  ///< packets granted by the last CTS not yet acted on, -1 none
    int ctsNext = 0;
    bool done = false;
    bool aborted = false;
  } outbound_;
  int transfersDone_ = 0;
  int transfersAborted_ = 0;

  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tola::sim
