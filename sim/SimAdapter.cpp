/*
 * Simulates the adapter end of the wire protocol. FromHost feeds host bytes to the decoder, whose
 * OnFrame callback counts each good frame, answers or applies it in Handle, records it in the
 * history and wakes waiters. Replies, loop-back, injected and generated messages all leave through
 * Emit, which encodes into frame_ and calls the attached sink. ForwardsLocked uses the channel
 * states and filter tables to decide which bus traffic gets there. mutex_ guards this state,
 * observerMutex_ the observer, and generatorMutex_ the traffic thread.
 */
#include "sim/SimAdapter.h"

#include <algorithm>

#include "platform/Thread.h"
#include "wire/EncodeFrame.h"
#include "wire/MessageTable.h"

namespace tola::sim {

namespace {

constexpr uint8_t kVersion[kVersionDataLength] = {1, 0, 2, 5, 0, 0};
constexpr uint8_t kChannelOnBit = 0x02;

// The identifier part every CAN and J1939 frame carries: flags and four identifier bytes.
constexpr size_t kFrameHeader = 5;
// The header and at most 8 data bytes, 13 in all; HandleBusFrame rejects longer CAN and J1939
// frames.
constexpr size_t kMaxFrameData = kFrameHeader + 8;
// J1708 records: flags (count bit 8 in bit 7), priority, count low byte, then count bytes.
constexpr size_t kJ1708Header = 3;
// Filter messages: sub-command bits after the channel, and the entry's mask and value.
constexpr uint8_t kFilterBlockEntry = 0x04;
// Bits 2-3 of a CAN or J1939 filter message's first byte: 0x00 adds a pass entry,
// kFilterBlockEntry adds a block entry, and these two reset the table.
constexpr uint8_t kFilterPassAll = 0x08;
constexpr uint8_t kFilterPassNone = 0x0C;
constexpr uint8_t kCan29Bit = 0x10;
constexpr uint32_t kCanLengthBit = 0x80000000u;  // in stored CAN entries: a 29-bit entry
constexpr size_t kFilterEntryMessage = 9;

uint32_t U32At(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// Nine bits: flags bit 7 is bit 8, so flags 0x80 with count byte 0x05 gives 261.
int J1708Count(const std::vector<uint8_t>& data) {
  return ((data[0] & 0x80) << 1) | data[2];
}

// Borrows from flags bit 8: flags 0x80 with count byte 0x00 (256) become 0x00 and 0xFF (255). A
// taken frame's count is at least 2, so it never goes below zero.
void StepJ1708CountDown(std::vector<uint8_t>& data) {
  if (data[2] == 0 && (data[0] & 0x80) != 0) {
    data[2] = 0xFF;
    data[0] &= 0x7F;
  } else {
    --data[2];
  }
}

// J1939 network-management and transport frames reach the host under their own type.
bool IsNetworkPduFormat(uint8_t pduFormat) {
  switch (pduFormat) {
    case 0xE8:
    case 0xEA:
    case 0xEB:
    case 0xEC:
    case 0xEE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// frame_ is sized once for the largest message, so Emit needs no allocation; the decoder callbacks
// run inside Feed, under FromHost's lock.
SimAdapter::SimAdapter() : frame_(MaxEncodedSize(1 + kMaxDataLength)) {
  decoder_.OnFrame = [this](const uint8_t* payload, int length) { OnFrame(payload, length); };
  decoder_.OnError = [this](int) { ++counters_.checksumErrors; };
}

SimAdapter::~SimAdapter() {
  // Joins the generator before the members it uses are destroyed.
  StopTraffic();
}

uint64_t SimAdapter::AttachOutput(OutputSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  // A fresh token per attach makes a stale DetachOutput do nothing: after A (1) then B (2),
  // DetachOutput(1) keeps B.
  return ++sinkToken_;
}

void SimAdapter::DetachOutput(uint64_t token) {
  // The sink is only called under mutex_, so taking it waits out any call in progress.
  std::lock_guard lock(mutex_);
  if (token == sinkToken_) sink_ = nullptr;
}

void SimAdapter::FromHost(const uint8_t* data, int count) {
  std::vector<SimMessage> decoded;
  {
    std::lock_guard lock(mutex_);
    // OnFrame copies each frame into this local list during Feed; the pointer is cleared before
    // the lock is released.
    decoded_ = &decoded;
    decoder_.Feed(data, count);
    decoded_ = nullptr;
  }
  if (decoded.empty()) return;
  // The observer runs outside mutex_, so it may call into the adapter; observerMutex_ keeps
  // SetOnHostMessage from replacing it mid-call.
  std::lock_guard lock(observerMutex_);
  if (!onHostMessage_) return;
  for (const SimMessage& message : decoded) onHostMessage_(message);
}

void SimAdapter::OnFrame(const uint8_t* payload, int length) {
  SimMessage message{payload[0], std::vector<uint8_t>(payload + 1, payload + length)};
  ++counters_.packetsReceived;
  // Handled before it is recorded, all under FromHost's lock, so a waiter that finds the message
  // finds its reply already at the sink.
  Handle(message);
  // The history drops its oldest entry beyond kHostHistory, while hostMessageCount_ counts every
  // message so WaitForHostMessage can number them.
  if (history_.size() == kHostHistory) history_.pop_front();
  history_.push_back(message);
  ++hostMessageCount_;
  hostMessageArrived_.notify_all();
  if (decoded_ != nullptr) decoded_->push_back(std::move(message));
}

void SimAdapter::Handle(const SimMessage& message) {
  const std::vector<uint8_t>& data = message.data;
  switch (message.type) {
    case mtGetVersion:
      Emit(mtVersion, kVersion, kVersionDataLength);
      return;
    case mtGetStatus:
      SendStatus();
      return;
    case mtChannelEnable:
      // Channels 1..3 map to channelOn_[0..2]; anything else counts as a packet error.
      if (data.size() < 2 || data[0] < 1 || data[0] > 3) break;
      channelOn_[data[0] - 1] = data[1] != 0;
      return;
    case mtQuery08:
      Emit(mtReply09, data.data(), static_cast<int>(data.size()));
      return;
    case mtSetBaudRate:
      if (data.empty()) break;
      // Acknowledged at the old rate; only then does the line change (the transport's hook).
      Emit(mtAck, {mtSetBaudRate, static_cast<uint8_t>(data[0] <= 4 ? 1 : 0)});
      if (data[0] <= 4 && onBaudChange_) onBaudChange_(data[0]);
      return;
    case mtSetMode:
    case mtEraseSectors:
    case mtProgramRecord: {
      if (data.empty()) break;
      const uint8_t modeBefore = flash_.Mode();
      // The flash model may change its mode; an empty status sends nothing.
      const auto status = flash_.Handle(message.type, data);
      // An adapter that restarts into its new mode leaves without acknowledging.
      if (flash_.Mode() != modeBefore && onRestart_) {
        onRestart_(flash_.Mode());
      } else if (status) {
        Emit(mtAck, {message.type, *status});
      }
      return;
    }
    case mtCommand0A:
      Emit(mtAck, {message.type, 1});
      return;
    case mtReset:
    case mtSetCanBitRate:
      return;  // taken without an answer
    case mtCanFilter:
    case mtJ1939Filter:
    case mtJ1708Filter:
      ApplyFilter(message);  // taken without an answer
      return;
    case mtCan:
    case mtJ1939:
    case mtJ1708:
      HandleBusFrame(message);
      return;
    default:
      break;
  }
  // Reached only by break: an unknown type, or data that does not fit its type.
  ++counters_.packetErrors;
}

void SimAdapter::HandleBusFrame(const SimMessage& message) {
  const std::vector<uint8_t>& data = message.data;
  // For J1708, 00 08 03 80 55 2B has six bytes and count 3 = 6 - 3, so it is taken; CAN and J1939
  // need 5 to 13 bytes.
  const bool valid = message.type == mtJ1708
                         // MID and checksum at least; the count covers every byte after the header.
                         ? data.size() >= kJ1708Header + 2 &&
                               J1708Count(data) == static_cast<int>(data.size() - kJ1708Header)
                         : data.size() >= kFrameHeader && data.size() <= kMaxFrameData;
  if (!valid) {
    ++counters_.packetErrors;
    return;
  }
  if (refuseFrames_) {
    Emit(mtAck, {message.type, 0});
    return;
  }
  if (loopback_) LoopBack(message);
}

void SimAdapter::LoopBack(const SimMessage& message) {
  std::vector<uint8_t> data = message.data;
  uint8_t type = message.type;
  if (type == mtJ1708) {
    if (!channelOn_[2]) return;
    // The host's count includes the checksum and the adapter's does not: 03 becomes 02.
    StepJ1708CountDown(data);
  } else if (type == mtJ1939) {
    // HandleBusFrame already required five bytes, so data[1] (source address) and data[3] (PDU
    // format) exist.
    data[1] = kNodeAddress;
    if (IsNetworkPduFormat(data[3])) type = mtJ1939Network;
  }
  if (!ForwardsLocked(type, data.data(), data.size())) return;
  Emit(type, data.data(), static_cast<int>(data.size()));
}

void SimAdapter::ApplyFilter(const SimMessage& message) {
  const std::vector<uint8_t>& data = message.data;
  if (data.empty()) {
    ++counters_.packetErrors;
    return;
  }
  if (message.type == mtJ1708Filter) {
    // Low two bits: 3 pass none, 2 pass all, 0 add a pass MID, 1 add a block MID.
    const uint8_t op = data[0] & 3;
    if (op == 3 || op == 2) {
      // op 2 gives an empty block list, which passes everything; op 3 gives an empty pass list,
      // which passes nothing.
      j1708Filter_ = FilterTable{op == 2, {}};
    } else if (data.size() >= 2) {
      j1708Filter_.Add(op == 1, 0xFF, data[1]);
    } else {
      ++counters_.packetErrors;
    }
    return;
  }
  const int channel = data[0] & 3;
  const uint8_t op = data[0] & kFilterPassNone;
  if (channel != 1 && channel != 2) {
    ++counters_.packetErrors;
    return;
  }
  FilterTable& table = (message.type == mtJ1939Filter ? j1939Filters_ : canFilters_)[channel - 1];
  if (op == kFilterPassNone || op == kFilterPassAll) {
    table = FilterTable{op == kFilterPassAll, {}};
    return;
  }
  if (data.size() < kFilterEntryMessage) {
    ++counters_.packetErrors;
    return;
  }
  uint32_t mask = U32At(&data[1]);
  // Masking the value drops bits the mask ignores, which would otherwise make the entry
  // unmatchable.
  uint32_t value = U32At(&data[5]) & mask;
  if (message.type == mtCanFilter) {
    // The length bit joins every CAN entry's mask: an 11-bit entry 0x7FF/0x123 stores
    // 0x800007FF/0x123, which a 29-bit frame 0x123, seen as 0x80000123, does not match.
    mask |= kCanLengthBit;
    if (data[0] & kCan29Bit) value |= kCanLengthBit;
  }
  table.Add(op == kFilterBlockEntry, mask, value);
}

bool SimAdapter::FilterTable::Passes(uint32_t id) const {
  // An empty table matches nothing, so an empty block list passes all and an empty pass list
  // passes none.
  const bool match = std::any_of(entries.begin(), entries.end(), [id](const auto& entry) {
    return (id & entry.first) == entry.second;
  });
  return blockList ? !match : match;
}

void SimAdapter::FilterTable::Add(bool block, uint32_t mask, uint32_t value) {
  // A table holds one kind of entry, so switching kinds discards the other kind's entries.
  if (blockList != block) {
    blockList = block;
    entries.clear();
  }
  entries.emplace_back(mask, value);
}

// Bus traffic reaches the host when its channel is on and the filters pass it.
bool SimAdapter::ForwardsLocked(uint8_t type, const uint8_t* data, size_t size) const {
  switch (type) {
    case mtJ1939:
    case mtJ1939Network:
      if (size < kFrameHeader || !ChannelBitsOn(data[0])) return false;
      return IsNetworkPduFormat(data[3]) ||
             j1939Filters_[(data[0] & 3) - 1].Passes(U32At(data + 1));
    case mtCan: {
      if (size < kFrameHeader || !ChannelBitsOn(data[0])) return false;
      // Sets the length bit for 29-bit frames (flag 0x10), matching the entries ApplyFilter
      // stores.
      const uint32_t id = U32At(data + 1) | ((data[0] & kCan29Bit) ? kCanLengthBit : 0);
      return canFilters_[(data[0] & 3) - 1].Passes(id);
    }
    case mtJ1708:
      return size > kJ1708Header && channelOn_[2] && j1708Filter_.Passes(data[kJ1708Header]);
    default:
      return true;
  }
}

bool SimAdapter::Forwards(uint8_t type, const std::vector<uint8_t>& data) const {
  std::lock_guard lock(mutex_);
  return ForwardsLocked(type, data.data(), data.size());
}

bool SimAdapter::BusFrame(uint8_t type, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  if (!ForwardsLocked(type, data.data(), data.size())) return false;
  // Checked under the type given, then relabelled; data[3] exists because the check required five
  // bytes.
  if (type == mtJ1939 && IsNetworkPduFormat(data[3])) type = mtJ1939Network;
  return Emit(type, data.data(), static_cast<int>(data.size()));
}

bool SimAdapter::NodeClaim(int channel, uint8_t address, const std::array<uint8_t, 8>& name) {
  // PDU format 0xEE at data[3] is a network format, so on an on channel the claim skips the
  // filters and goes up as mtJ1939Network.
  std::array<uint8_t, kMaxFrameData> data = {static_cast<uint8_t>(channel), address, 0xFF, 0xEE,
                                             0x18};
  std::copy(name.begin(), name.end(), data.begin() + kFrameHeader);
  return BusFrame(mtJ1939, std::vector<uint8_t>(data.begin(), data.end()));
}

// A CAN or J1939 frame is on the bus of channel 1 or 2 (flags bits 0-1) when that channel is on.
bool SimAdapter::ChannelBitsOn(uint8_t flags) const {
  const int channel = flags & 3;
  return (channel == 1 || channel == 2) && channelOn_[channel - 1];
}

void SimAdapter::SendStatus() {
  // Mode at 0, received 1-4, sent 5-8, checksum errors 9-10, packet errors 11-12, all
  // little-endian, then channel bytes 13-16.
  uint8_t status[kStatusDataLength] = {};
  status[0] = flash_.Mode();
  PutU32(status + 1, counters_.packetsReceived);
  PutU32(status + 5, counters_.packetsSent);
  PutU16(status + 9, counters_.checksumErrors);
  PutU16(status + 11, counters_.packetErrors);
  // Bytes 13-15 are CAN1, CAN2 and J1708; byte 16 stays 0 unless overridden.
  for (int i = 0; i < 3; ++i) {
    status[13 + i] = static_cast<uint8_t>(kChannelAvailable | (channelOn_[i] ? kChannelOnBit : 0));
  }
  if (statusOverride_) std::copy(statusOverride_->begin(), statusOverride_->end(), status + 13);
  Emit(mtStatus, status, kStatusDataLength);
}

bool SimAdapter::Emit(uint8_t type, const uint8_t* data, int count) {
  // Callers hold mutex_, which also guards frame_; nothing refused or unencodable counts as sent.
  if (silent_ || !sink_ || count > kMaxDataLength) return false;
  uint8_t payload[1 + kMaxDataLength];
  payload[0] = type;
  std::copy(data, data + count, payload + 1);
  int length = 0;
  if (!EncodeFrame(payload, 1 + count, frame_.data(), static_cast<int>(frame_.size()), length)) {
    return false;
  }
  sink_(frame_.data(), length);
  ++counters_.packetsSent;
  return true;
}

bool SimAdapter::Emit(uint8_t type, std::initializer_list<uint8_t> data) {
  return Emit(type, data.begin(), static_cast<int>(data.size()));
}

void SimAdapter::SetLoopback(bool on) {
  std::lock_guard lock(mutex_);
  loopback_ = on;
}

void SimAdapter::SetRefuseFrames(bool on) {
  std::lock_guard lock(mutex_);
  refuseFrames_ = on;
}

void SimAdapter::SetSilent(bool on) {
  std::lock_guard lock(mutex_);
  silent_ = on;
}

void SimAdapter::SetCounters(const SimCounters& counters) {
  std::lock_guard lock(mutex_);
  counters_ = counters;
}

void SimAdapter::SetStatusBytes(std::optional<std::array<uint8_t, 4>> statusBytes) {
  std::lock_guard lock(mutex_);
  statusOverride_ = statusBytes;
}

bool SimAdapter::Inject(uint8_t type, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  return Emit(type, data.data(), static_cast<int>(data.size()));
}

bool SimAdapter::InjectBytes(const uint8_t* bytes, int count) {
  std::lock_guard lock(mutex_);
  if (silent_ || !sink_) return false;
  if (count > 0) sink_(bytes, count);
  return true;
}

void SimAdapter::StartTraffic(int framesPerSecond, int channel) {
  // Not mutex_: the generator takes mutex_ for each frame, so joining it while holding mutex_
  // could deadlock.
  std::lock_guard lock(generatorMutex_);
  generator_.reset();  // joins the old generator
  if (framesPerSecond <= 0) return;
  generator_ =
      std::make_unique<Thread>("sim-traffic", [this, framesPerSecond, channel](Thread& self) {
        GenerateFrames(self, framesPerSecond, channel);
      });
  generator_->Start();
}

void SimAdapter::StopTraffic() {
  std::lock_guard lock(generatorMutex_);
  generator_.reset();
}

uint32_t SimAdapter::GeneratedFrames() const {
  std::lock_guard lock(mutex_);
  return generated_;
}

// Frames are due at start + n / rate; each turn sends what is due and sleeps until the next one,
// so rates above 1000/s go out in small bursts per millisecond.
void SimAdapter::GenerateFrames(Thread& self, int framesPerSecond, int channel) {
  using Clock = std::chrono::steady_clock;
  constexpr uint64_t kMicros = 1'000'000;
  const uint64_t rate = static_cast<uint64_t>(framesPerSecond);
  const auto start = Clock::now();
  uint64_t scheduled = 0;  // frames whose time has come and gone
  auto elapsedMicros = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  };
  while (!self.Terminated()) {
    // At 5000/s, 1 ms in: 1000 × 5000 / 1 000 000 = 5 frames due.
    const uint64_t due = elapsedMicros() * rate / kMicros;
    // A bus carries frames at its rate: what this thread missed while it was not scheduled was
    // never on the bus, so it catches up by at most 2 ms of frames, never by a burst.
    const uint64_t catchUp = std::max<uint64_t>(1, rate / 500);
    // After a 50 ms stall at 5000/s, due is 250 and catchUp is 10, so scheduled rises to 240 and
    // 10 frames go out.
    scheduled = std::max(scheduled, due > catchUp ? due - catchUp : 0);
    for (; scheduled < due; ++scheduled) {
      std::lock_guard lock(mutex_);
      // An invalid channel sends nothing, yet scheduled still advances, keeping the pace.
      if (channel < 1 || channel > 2) continue;
      uint8_t data[kMaxFrameData] = {static_cast<uint8_t>(channel), kNodeAddress, 0x00, 0xFF, 0x18};
      // generated_ grows only when a frame is sent, so filtered or dropped frames leave no gap in
      // the sequence.
      PutU32(data + kFrameHeader, generated_);
      std::fill(data + kFrameHeader + 4, data + kMaxFrameData, 0xFF);
      if (!ForwardsLocked(mtJ1939, data, kMaxFrameData)) continue;
      if (Emit(mtJ1939, data, kMaxFrameData)) ++generated_;
    }
    // Sleeps to the next due time, rounded up to whole ms and capped at 1 s: at 3/s with 2
    // scheduled, next is 1 000 000 us, so at 400 000 us the sleep is 600 ms.
    const uint64_t next = (scheduled + 1) * kMicros / rate;
    const uint64_t now = elapsedMicros();
    const uint64_t waitMicros = next > now ? next - now : 0;
    self.SleepFor(static_cast<uint32_t>(std::min<uint64_t>((waitMicros + 999) / 1000, 1000)));
  }
}

void SimAdapter::SetOnBaudChange(BaudChangeEvent onBaudChange) {
  std::lock_guard lock(mutex_);
  // The hook runs under mutex_, so taking it here waits until the old hook has finished.
  onBaudChange_ = std::move(onBaudChange);
}

void SimAdapter::SetOnHostMessage(HostMessageEvent onHostMessage) {
  std::lock_guard lock(observerMutex_);
  onHostMessage_ = std::move(onHostMessage);
}

std::vector<SimMessage> SimAdapter::HostMessages() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

void SimAdapter::ClearHostMessages() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

bool SimAdapter::WaitForHostMessage(const std::function<bool(const SimMessage&)>& match,
                                    std::chrono::milliseconds timeout, SimMessage* found) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  uint64_t next = 0;  // number of the next message to look at, counted over the adapter's life
  for (;;) {
    // history_ holds messages first to hostMessageCount_ - 1; first rises as messages are dropped
    // or cleared, so next is raised to it and no message is checked twice.
    const uint64_t first = hostMessageCount_ - history_.size();
    for (next = std::max(next, first); next < hostMessageCount_; ++next) {
      const SimMessage& message = history_[next - first];
      if (match(message)) {
        if (found != nullptr) *found = message;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Releases the lock while waiting; any wake rescans from next and rechecks the deadline.
    hostMessageArrived_.wait_until(lock, deadline);
  }
}

SimCounters SimAdapter::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool SimAdapter::ChannelOn(int channel) const {
  std::lock_guard lock(mutex_);
  return channel >= 1 && channel <= 3 && channelOn_[channel - 1];
}

uint8_t SimAdapter::Mode() const {
  std::lock_guard lock(mutex_);
  return flash_.Mode();
}

void SimAdapter::SetMode(uint8_t mode) {
  std::lock_guard lock(mutex_);
  flash_.SetMode(mode);
}

void SimAdapter::SetBootReply(uint8_t type, SimFlash::Reply reply) {
  std::lock_guard lock(mutex_);
  flash_.SetReply(type, reply);
}

void SimAdapter::SetOnRestart(RestartEvent onRestart) {
  std::lock_guard lock(mutex_);
  onRestart_ = std::move(onRestart);
}

std::map<uint32_t, uint8_t> SimAdapter::FlashImage() const {
  std::lock_guard lock(mutex_);
  return flash_.Image();
}

std::vector<std::vector<uint8_t>> SimAdapter::FlashRecords() const {
  std::lock_guard lock(mutex_);
  return flash_.Records();
}

}  // namespace tola::sim
