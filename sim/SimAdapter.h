/**
 * @brief The adapter's side of the wire protocol, for tests, benchmarks and the demo.
 *
 * Bytes from the host go in through FromHost; every message the adapter sends leaves as one whole
 * encoded frame through the output sink that the transport (SimConduit, PtyAdapter) attaches.
 *
 * What it answers (data bytes after the type):
 *   mtGetVersion           -> mtVersion 1 0 2 5 0 0 (boot 1.00, application 2.05)
 *   mtGetStatus            -> mtStatus, 17 bytes: mode, u32 frames received, u32 frames sent,
 *                             u16 checksum errors, u16 packet errors, CAN1, CAN2, J1708, other
 *   mtQuery08 d...         -> mtReply09 d... (the query's data echoed)
 *   mtSetBaudRate, mtCommand0A -> mtAck {type, 1} (status 0 for a baud index above 4); an
 *                             acknowledged mtSetBaudRate then calls the baud-change hook
 *   mtSetMode, mtEraseSectors, mtProgramRecord -> the boot side's answer (SimFlash.h); a change
 *                             of mode calls the restart hook instead, when one is set
 *   mtCan, mtJ1939, mtJ1708 -> nothing, or mtAck {type, 0} while refusing frames
 *   anything else          -> nothing
 *
 * Channel status bytes: bit 0 available (always), bit 1 on. Every channel starts on (0x03);
 * mtChannelEnable {1 CAN1 | 2 CAN2 | 3 J1708, 0 off | 1 on} turns one off (0x01) and on again.
 * A channel that is off carries no bus traffic: neither loop-back nor generated frames.
 *
 * Receive filters (one table per J1939 channel, per CAN channel and for J1708; each starts as
 * "pass all") decide which bus traffic reaches the host. A table is a pass list or a block list:
 *   mtJ1939Filter {ch | 0x0C}        -> pass none (empty pass list)
 *   mtJ1939Filter {ch | 0x08}        -> pass all (empty block list)
 *   mtJ1939Filter {ch, mask, value}  -> add a pass entry (a block list becomes a pass list first)
 *   mtJ1939Filter {ch | 0x04, m, v}  -> add a block entry (a pass list becomes a block list)
 *   mtCanFilter                      -> the same, 0x10 in the first byte for a 29-bit entry
 *   mtJ1708Filter {3} / {2}          -> pass none / pass all
 *   mtJ1708Filter {0, MID} / {1, MID} -> pass / block the MID
 * ch is 1 or 2; mask and value are little-endian; an identifier matches an entry when
 * identifier AND mask equals value (CAN entries only match frames of their identifier length).
 * J1939 network-management and transport frames (PDU formats E8 EA EB EC EE) are never filtered.
 *
 * Loop-back (off by default) puts each frame the host sends back to the host as traffic from the
 * simulated node, so it never looks like a copy the server made of its own frame:
 *   mtJ1939 01 80 00 EF 18 ..  -> mtJ1939 01 F9 00 EF 18 ..  (source address := kNodeAddress;
 *                                 PDU formats E8 EA EB EC EE come back as mtJ1939Network)
 *   mtCan   ..                 -> mtCan ..                    (unchanged)
 *   mtJ1708 00 08 03 80 55 2B  -> mtJ1708 00 08 02 80 55 2B   (the host's count includes the
 *                                 checksum; the adapter's count excludes the checksum after it)
 *
 * Counters are real: "received" counts every good frame from the host, "sent" every frame handed
 * to the sink, "checksum errors" every frame the decoder rejects, "packet errors" every good
 * frame whose type the adapter does not take or whose data is too short or inconsistent.
 *
 * Every member is safe to call from any thread. The output sink and WaitForHostMessage's predicate
 * run under the adapter's lock and must not call back into it; the host-message observer runs
 * outside it and may call anything but SetOnHostMessage.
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
#include <optional>
#include <utility>
#include <vector>

#include "sim/SimFlash.h"
#include "wire/FrameDecoder.h"

namespace tola {
class Thread;
}

namespace tola::sim {

/// One adapter message: the type byte and its data.
struct SimMessage {
  uint8_t type = 0;
  std::vector<uint8_t> data;

  bool operator==(const SimMessage&) const = default;
};

/// The adapter's own counters, as reported in mtStatus.
struct SimCounters {
  uint32_t packetsReceived = 0;
  uint32_t packetsSent = 0;
  uint16_t checksumErrors = 0;
  uint16_t packetErrors = 0;
};

class SimAdapter {
 public:
  /// Receives one whole encoded frame (or the bytes of InjectBytes); valid only during the call.
  using OutputSink = std::function<void(const uint8_t* bytes, int count)>;
  using HostMessageEvent = std::function<void(const SimMessage& message)>;
  /// The adapter changes its line rate to baud index 0..4 (9600, 19200, 38400, 57600, 115200).
  using BaudChangeEvent = std::function<void(uint8_t baudIndex)>;

  /// The simulated node's J1939 source address on the bus.
  static constexpr uint8_t kNodeAddress = 0xF9;
  /// Host messages kept for HostMessages and WaitForHostMessage; older ones are forgotten.
  static constexpr size_t kHostHistory = 10000;
  /// The largest message: the type byte and 2045 data bytes, what the host's decoder takes.
  static constexpr int kMaxDataLength = 2045;

  SimAdapter();
  ~SimAdapter();
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  // --- Transport side ---

  /// Makes `sink` the one receiver of the adapter's output, replacing any other.
  /// @returns a token for DetachOutput.
  uint64_t AttachOutput(OutputSink sink);
  /// Removes the sink attached under `token`, if it is still the current one. Once this returns no
  /// call of that sink is in flight.
  void DetachOutput(uint64_t token);
  /// Bytes the host wrote, in any slicing; replies go to the sink before this returns.
  void FromHost(const uint8_t* data, int count);
  /// Called, under the adapter's lock, after the acknowledgement of a rate change has gone to the
  /// sink, so the transport sends that acknowledgement at the old rate. Null removes it; once this
  /// returns the previous hook is not running.
  void SetOnBaudChange(BaudChangeEvent onBaudChange);

  // --- Behaviour ---

  /// Host frames come back as bus traffic from the simulated node (off by default).
  void SetLoopback(bool on);
  /// Host frames 0x20, 0x30 and 0x40 are answered with mtAck {type, 0} and never reach the bus.
  void SetRefuseFrames(bool on);
  /// The adapter sends nothing at all (replies, loop-back, injected and generated traffic are
  /// dropped), so the host's time-out drops the link. Host frames are still taken and counted.
  void SetSilent(bool on);
  /// Replaces the counters (they go on counting from these values).
  void SetCounters(const SimCounters& counters);
  /// Reports these four status bytes (CAN1, CAN2, J1708, other) instead of the channels' own;
  /// nullopt goes back to the channels' own.
  void SetStatusBytes(std::optional<std::array<uint8_t, 4>> statusBytes);

  // --- Bus side ---

  /// Sends `type` with `data` to the host as if it came from the bus, whatever the channel state.
  /// @returns false when it was not sent: silent, no output attached, or more than kMaxDataLength
  /// data bytes.
  bool Inject(uint8_t type, const std::vector<uint8_t>& data);
  /**
   * A frame on the bus from another node: reaches the host when its channel is on and the
   * adapter's filters pass it (Forwards). J1939 frames with PDU format E8 EA EB EC or EE go up as
   * mtJ1939Network.
   * @returns true when it was sent to the host.
   */
  bool BusFrame(uint8_t type, const std::vector<uint8_t>& data);
  /// A second J1939 node claims `address` on `channel` (1 or 2): Address Claimed to all.
  bool NodeClaim(int channel, uint8_t address, const std::array<uint8_t, 8>& name);
  /// Whether the adapter would pass this bus frame to the host now (channel on, filters pass).
  bool Forwards(uint8_t type, const std::vector<uint8_t>& data) const;
  /// Sends raw bytes to the host unframed (broken frames, noise).
  /// @returns false when not sent: silent, or no output attached.
  bool InjectBytes(const uint8_t* bytes, int count);
  /**
   * Starts (or restarts at a new rate) a generator thread that sends `framesPerSecond` J1939
   * frames to the host while `channel` (1 or 2) is on:
   *   mtJ1939 ch F9 00 FF 18 s0 s1 s2 s3 FF FF FF FF
   * PGN 0xFF00 priority 6 from kNodeAddress; s0..s3 is a running sequence number (little-endian,
   * from 0) of the frames sent, so the receiver can count what it lost. Frames the adapter's
   * filters hold back are neither sent nor numbered. A rate of 0 or less stops it.
   */
  void StartTraffic(int framesPerSecond, int channel = 1);
  void StopTraffic();
  /// Generated frames sent so far (the next sequence number).
  uint32_t GeneratedFrames() const;

  // --- Observation ---

  /// Called on the transport's thread for each good frame from the host, after the adapter has
  /// handled it. Once SetOnHostMessage returns, the previous observer is not running.
  void SetOnHostMessage(HostMessageEvent onHostMessage);
  /// The last kHostHistory good frames from the host, oldest first.
  std::vector<SimMessage> HostMessages() const;
  void ClearHostMessages();
  /**
   * Waits until a host message kept in the history (or arriving later) satisfies `match`.
   * @param[out] found the matching message, when not null
   * @returns false when none did within `timeout`.
   */
  bool WaitForHostMessage(const std::function<bool(const SimMessage&)>& match,
                          std::chrono::milliseconds timeout, SimMessage* found = nullptr);
  SimCounters Counters() const;
  /// True while channel 1 (CAN1), 2 (CAN2) or 3 (J1708) is on.
  bool ChannelOn(int channel) const;
  /// The operating mode last set by mtSetMode (0 normal, 1 reprogram, 2 test).
  uint8_t Mode() const;
  /// The bytes programmed into the flash, by address.
  std::map<uint32_t, uint8_t> FlashImage() const;
  /// The records programmed since the last erase, as sent (without mtProgramRecord's count byte).
  std::vector<std::vector<uint8_t>> FlashRecords() const;

  // --- Boot side ---

  /// The adapter changed its operating mode; a real adapter restarts into it, so a transport that
  /// models that (a USB device leaving and coming back) does it here, and the mode change is then
  /// not acknowledged. Runs under the adapter's lock: it must not call back into the adapter.
  using RestartEvent = std::function<void(uint8_t mode)>;
  void SetOnRestart(RestartEvent onRestart);
  /// Starts in `mode` without a message, as an adapter found already in reprogram mode.
  void SetMode(uint8_t mode);
  /// Answers mtSetMode, mtEraseSectors or mtProgramRecord as told, for refusals and time-outs.
  void SetBootReply(uint8_t type, SimFlash::Reply reply);

 private:
  void OnFrame(const uint8_t* payload, int length);
  void Handle(const SimMessage& message);
  void HandleBusFrame(const SimMessage& message);
  void LoopBack(const SimMessage& message);
  bool ChannelBitsOn(uint8_t flags) const;
  bool ForwardsLocked(uint8_t type, const uint8_t* data, size_t size) const;
  void ApplyFilter(const SimMessage& message);
  void SendStatus();
  bool Emit(uint8_t type, const uint8_t* data, int count);
  bool Emit(uint8_t type, std::initializer_list<uint8_t> data);
  void GenerateFrames(Thread& self, int framesPerSecond, int channel);

  mutable std::mutex mutex_;  // everything below except the observer and the generator
  std::condition_variable hostMessageArrived_;
  TFrameDecoder decoder_;
  std::vector<SimMessage>* decoded_ = nullptr;  // collects FromHost's frames for the observer
  OutputSink sink_;
  uint64_t sinkToken_ = 0;
  BaudChangeEvent onBaudChange_;
  std::vector<uint8_t> frame_;  // encode buffer for the largest message
  bool loopback_ = false;
  bool refuseFrames_ = false;
  bool silent_ = false;
  SimFlash flash_;
  RestartEvent onRestart_;
  std::array<bool, 3> channelOn_{true, true, true};
  std::optional<std::array<uint8_t, 4>> statusOverride_;
  struct FilterTable {
    bool blockList = true;                               // pass all
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // mask, value (J1708: MID in value)
    bool Passes(uint32_t id) const;
    void Add(bool block, uint32_t mask, uint32_t value);
  };
  std::array<FilterTable, 2> j1939Filters_;
  std::array<FilterTable, 2> canFilters_;
  FilterTable j1708Filter_;
  SimCounters counters_;
  std::deque<SimMessage> history_;
  uint64_t hostMessageCount_ = 0;  // every host message ever kept, for WaitForHostMessage
  uint32_t generated_ = 0;

  std::mutex observerMutex_;  // held while the observer runs, so replacing it waits for it
  HostMessageEvent onHostMessage_;

  std::mutex generatorMutex_;  // serialises StartTraffic and StopTraffic
  std::unique_ptr<Thread> generator_;
};

}  // namespace tola::sim
