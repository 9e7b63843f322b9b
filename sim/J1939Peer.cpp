/*
 * Simulates a second J1939 node on one channel of a SimAdapter: the constructor hooks the
 * adapter's host messages, and OnHostFrame parses each J1939 frame and answers through Frame,
 * which hands frames to the adapter's BusFrame. The node contests and defends its address by
 * comparing NAMEs, answers requests for Address Claimed and for the pattern PGN, and receives
 * transport sessions (RTS/CTS and BAM) kept in inbound_ by source and destination. Sends that must
 * wait (BAM pacing, the RTS/CTS handshake, a held CTS) run as jobs, one at a time and in order, on
 * the worker thread, so the thread delivering host frames is never blocked by them. mutex_ guards
 * all state, and changed_ signals new jobs, CTS and acknowledgement arrivals, received messages
 * and stopping.
 */
#include "sim/J1939Peer.h"

#include <algorithm>

#include "platform/ThreadName.h"
#include "wire/MessageTable.h"

namespace tola::sim {
namespace {

// 0xFF is the global destination; 0xFE is the null address a node claims from once it has lost its
// address.
constexpr uint8_t kGlobal = 0xFF;
constexpr uint8_t kNullAddress = 0xFE;
constexpr uint8_t kPfAddressClaimed = 0xEE;
constexpr uint8_t kPfRequest = 0xEA;
constexpr uint8_t kPfConnection = 0xEC;
constexpr uint8_t kPfData = 0xEB;
// Control bytes, the first byte of each connection-management frame.
constexpr uint8_t kRts = 0x10, kCts = 0x11, kEndOfMsgAck = 0x13, kBam = 0x20, kAbort = 0xFF;
constexpr uint32_t kPgnAddressClaimed = 0x00EE00;
constexpr uint8_t kTransportPriority = 7;
constexpr uint8_t kClaimPriority = 6;
// 255 packets (the most a one-byte packet count allows) times 7 bytes, so 1785 bytes.
constexpr int kMaxMessage = 1785;
constexpr int kBytesPerPacket = 7;
// How long the receiver of an RTS holds the first window back when told to.
constexpr auto kHoldTime = std::chrono::milliseconds(100);
// How long the sender waits for the next CTS or the final acknowledgement.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(1250);
// How long a receiver waits for the next packet of a broadcast.
constexpr auto kBroadcastTimeout = std::chrono::milliseconds(750);

// A PGN sits little-endian in three bytes: 00 EE 00 gives 0x00EE00.
uint32_t PgnAt(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16;
}

// Rounds up: 9 bytes need 2 packets, 1785 bytes need 255.
int PacketsFor(int size) {
  return (size + kBytesPerPacket - 1) / kBytesPerPacket;
}

// The PGN goes little-endian into bytes 5 to 7, where PgnAt(payload + 5) reads it back.
std::array<uint8_t, 8> ConnectionFrame(uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3,
                                       uint8_t b4, uint32_t pgn) {
  return {control, b1, b2, b3, b4, uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)};
}

// Transport data packet `packet` (from 1) of a message: its number, then 7 bytes, 0xFF past the
// end.
std::array<uint8_t, 8> DataPacket(const std::vector<uint8_t>& data, int packet) {
  // `packet` must lie between 1 and PacketsFor(data.size()). For packet 3 of a 20-byte message:
  // offset 14, 6 bytes copied, and the last byte stays 0xFF.
  std::array<uint8_t, 8> payload{};
  payload.fill(0xFF);
  payload[0] = uint8_t(packet);
  const int offset = (packet - 1) * kBytesPerPacket;
  std::copy_n(data.begin() + offset, std::min(kBytesPerPacket, int(data.size()) - offset),
              payload.begin() + 1);
  return payload;
}

// Least significant byte first; OnAddressClaimed rebuilds a NAME from bytes 7 down to 0, which is
// the same order.
std::array<uint8_t, 8> NameBytes(uint64_t name) {
  std::array<uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(name >> (8 * i));
  return bytes;
}

}  // namespace

// The worker starts here, before the hook below is set, so host frames that arrive at once can
// already post jobs to it.
J1939Peer::J1939Peer(std::shared_ptr<SimAdapter> adapter, Options options)
    : adapter_(std::move(adapter)), options_(options), worker_([this] {
        NameCurrentThread("sim-j1939-peer");
        Worker();
      }) {
  adapter_->SetOnHostMessage([this](const SimMessage& message) { OnHostFrame(message); });
}

J1939Peer::~J1939Peer() {
  // Setting stopping_ ends the worker's wait and any wait inside a job it is running (SendBam,
  // SendRts and the held CTS all wait on stopping_), so the join returns promptly; jobs still
  // queued never run.
  adapter_->SetOnHostMessage(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

// Takes the address again and broadcasts the NAME, with priority 6.
void J1939Peer::Claim() {
  std::lock_guard lock(mutex_);
  holdsAddress_ = true;
  Frame(kPfAddressClaimed, kGlobal, kClaimPriority, NameBytes(options_.name));
}

// The lock is released before Claim, which takes mutex_ itself; std::mutex is not recursive.
void J1939Peer::ClaimAs(uint8_t address, uint64_t name) {
  {
    std::lock_guard lock(mutex_);
    options_.address = address;
    options_.name = name;
  }
  Claim();
}

// Messages over 1785 bytes are dropped without notice. Up to 8 bytes go out as one frame padded
// with 0xFF; longer ones go by BAM to the global address, or else by RTS/CTS. All of this runs on
// the worker, in order with other jobs.
void J1939Peer::Send(uint32_t pgn, uint8_t destination, std::vector<uint8_t> data) {
  if (data.size() > size_t(kMaxMessage)) return;
  Post([this, out = Outbound{std::move(data), pgn, destination}] {
    if (out.data.size() <= 8) {
      std::array<uint8_t, 8> payload{};
      payload.fill(0xFF);
      std::copy(out.data.begin(), out.data.end(), payload.begin());
      const uint8_t pf = uint8_t(out.pgn >> 8);
      std::lock_guard lock(mutex_);
      // Below 0xF0 the PDU format carries a destination; from 0xF0 up the PGN's low byte fills
      // that place: PGN 0xFECA gives pf 0xFE and ps 0xCA.
      Frame(pf, pf < 0xF0 ? out.destination : uint8_t(out.pgn), kTransportPriority, payload);
    } else if (out.destination == kGlobal) {
      SendBam(out);
    } else {
      SendRts(out);
    }
  });
}

std::vector<J1939Peer::Message> J1939Peer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Counts every message received since construction, not only new ones; returns true once there are
// at least `count`.
bool J1939Peer::WaitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool J1939Peer::HoldsAddress() const {
  std::lock_guard lock(mutex_);
  return holdsAddress_;
}

int J1939Peer::TransfersDone() const {
  std::lock_guard lock(mutex_);
  return transfersDone_;
}

int J1939Peer::TransfersAborted() const {
  std::lock_guard lock(mutex_);
  return transfersAborted_;
}

// Host message bytes: a channel bitmask, source, destination, PDU format, a byte this code skips,
// then up to 8 payload bytes. A shorter payload is padded with 0xFF.
void J1939Peer::OnHostFrame(const SimMessage& message) {
  if (message.type != mtJ1939 && message.type != mtJ1939Network) return;
  if (message.data.size() < 5) return;
  // Channel 1 is bit 0 of the mask, so a frame for other channels only is ignored.
  if ((message.data[0] & (1 << (options_.channel - 1))) == 0) return;
  const uint8_t source = message.data[1];
  const uint8_t destination = message.data[2];
  const uint8_t pf = message.data[3];
  uint8_t payload[8];
  std::fill(std::begin(payload), std::end(payload), 0xFF);
  std::copy_n(message.data.begin() + 5, std::min<size_t>(8, message.data.size() - 5), payload);

  std::lock_guard lock(mutex_);
  const bool toUs = destination == options_.address || destination == kGlobal ||
                    (options_.secondAddress != 0 && destination == options_.secondAddress);
  // Address claims are handled whatever their destination, before the check on whether the frame
  // is addressed to this node.
  if (pf == kPfAddressClaimed) {
    OnAddressClaimed(source, payload);
  } else if (!toUs) {
    return;
  } else if (pf == kPfConnection) {
    OnConnectionManagement(source, destination, payload);
  } else if (pf == kPfData) {
    OnDataTransfer(source, destination, payload);
  } else if (pf == kPfRequest) {
    OnRequest(source, destination, payload);
  }
}

void J1939Peer::OnConnectionManagement(uint8_t source, uint8_t destination,
                                       const uint8_t* payload) {
  const uint32_t pgn = PgnAt(payload + 5);
  switch (payload[0]) {
    case kRts:
    case kBam: {
      const bool broadcast = payload[0] == kBam;
      // An RTS must be addressed to a node and a BAM to the global address; a frame that mixes
      // them is ignored.
      if (broadcast != (destination == kGlobal)) return;
      Inbound session;
      session.pgn = pgn;
      session.size = payload[1] | payload[2] << 8;
      session.packets = payload[3];
      // A limit of 0 in the RTS means the sender sets none, so up to 255 packets per CTS.
      session.maxPerCts = payload[4] == 0 ? 255 : payload[4];
      session.broadcast = broadcast;
      session.address = destination;
      // The size must lie between 9 and 1785 and match the packet count: 20 bytes with 3 packets
      // is taken, with 4 it is refused. A refused RTS gets an abort with reason 3; a refused BAM
      // is dropped silently.
      if (session.size < 9 || session.size > kMaxMessage ||
          session.packets != PacketsFor(session.size)) {
        if (!broadcast)
          Frame(kPfConnection, source, kTransportPriority,
                ConnectionFrame(kAbort, 3, 0xFF, 0xFF, 0xFF, pgn), destination);
        return;
      }
      session.data.assign(session.size, 0);
      // A new RTS or BAM replaces any session between the same two addresses, so it starts that
      // transfer over.
      Inbound& stored = inbound_[SessionKey(source, destination)] = std::move(session);
      if (broadcast) return;
      // Sends a CTS for 0 packets (a hold), then the real CTS 100 ms later from the worker. The
      // session is looked up again there, because an abort may have erased it meanwhile. This job
      // keeps the worker busy for the whole hold, so jobs queued behind it wait.
      if (options_.holdFirstCts) {
        Frame(kPfConnection, source, kTransportPriority,
              ConnectionFrame(kCts, 0, 1, 0xFF, 0xFF, pgn), destination);
        PostLocked([this, source, destination] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, kHoldTime, [this] { return stopping_; })) return;
          if (auto it = inbound_.find(SessionKey(source, destination)); it != inbound_.end()) {
            SendCts(source, it->second);
          }
        });
      } else {
        SendCts(source, stored);
      }
      return;
    }
    // Only the peer of the running RTS transfer counts. SendRts waits on changed_ for ctsCount to
    // become 0 or more, and -1 means no CTS is pending.
    case kCts:
      if (outbound_.active && source == outbound_.peer) {
        outbound_.ctsCount = payload[1];
        outbound_.ctsNext = payload[2];
        changed_.notify_all();
      }
      return;
    case kEndOfMsgAck:
      if (outbound_.active && source == outbound_.peer) {
        outbound_.done = true;
        changed_.notify_all();
      }
      return;
    // An abort ends the inbound session from that source, and the outbound transfer too when the
    // source is its peer.
    case kAbort:
      inbound_.erase(SessionKey(source, destination));
      if (outbound_.active && source == outbound_.peer) {
        outbound_.aborted = true;
        changed_.notify_all();
      }
      return;
    default:
      return;
  }
}

void J1939Peer::OnDataTransfer(uint8_t source, uint8_t destination, const uint8_t* payload) {
  auto it = inbound_.find(SessionKey(source, destination));
  if (it == inbound_.end()) return;
  Inbound& session = it->second;
  // Duplicate or out-of-order packets are ignored without an abort; only the next expected number
  // is stored.
  if (session.broadcast != (destination == kGlobal) || payload[0] != session.next) return;
  if (session.broadcast) {
    const auto now = std::chrono::steady_clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.lastFrame);
    session.lastFrame = now;
    session.smallestGap = std::min(session.smallestGap, gap);
    session.largestGap = std::max(session.largestGap, gap);
    session.gaps.push_back(gap);
    // The late packet is not stored, and the whole session is dropped.
    if (gap > kBroadcastTimeout) {
      inbound_.erase(it);  // the receiver gave up on it before this packet came
      return;
    }
  }
  // Packet 3 of a 20-byte message: offset 14, and min(7, 6) leaves 6 bytes.
  const int offset = (session.next - 1) * kBytesPerPacket;
  const int count = std::min(kBytesPerPacket, session.size - offset);
  std::copy_n(payload + 1, count, session.data.begin() + offset);
  ++session.next;
  if (session.next > session.packets) {
    Complete(source, session);
    inbound_.erase(it);
  } else if (!session.broadcast && payload[0] == session.windowEnd) {
    if (options_.abortAfterFirstWindow) {
      // Abort reason 1, sent from the address the transfer was made to.
      Frame(kPfConnection, source, kTransportPriority,
            ConnectionFrame(kAbort, 1, 0xFF, 0xFF, 0xFF, session.pgn), session.address);
      inbound_.erase(it);
    } else {
      SendCts(source, session);
    }
  }
}

// Runs with mutex_ held, so onReceived must not call back into this peer. For RTS sessions the
// acknowledgement gives the size and packet count, and it comes from the address that received the
// transfer.
void J1939Peer::Complete(uint8_t source, Inbound& session) {
  if (!session.broadcast) {
    Frame(kPfConnection, source, kTransportPriority,
          ConnectionFrame(kEndOfMsgAck, uint8_t(session.size), uint8_t(session.size >> 8),
                          uint8_t(session.packets), 0xFF, session.pgn),
          session.address);
  }
  Message message;
  message.pgn = session.pgn;
  message.source = source;
  message.destination = session.address;
  message.broadcast = session.broadcast;
  message.data = session.data;
  if (session.broadcast) {
    message.smallestGap = session.smallestGap;
    message.largestGap = session.largestGap;
    message.gaps = session.gaps;
  }
  received_.push_back(message);
  if (options_.onReceived) options_.onReceived(message);
  changed_.notify_all();
  // With echo set, the data goes back the way it came: by BAM when it was broadcast, otherwise by
  // RTS to the sender. This is queued because those sends wait. received_ has already taken its
  // copy before the data is moved.
  if (options_.echo) {
    const uint8_t back = session.broadcast ? kGlobal : source;
    PostLocked([this, out = Outbound{std::move(message.data), session.pgn, back}] {
      out.destination == kGlobal ? SendBam(out) : SendRts(out);
    });
  }
}

// The window is the smallest of this node's per-CTS limit, the sender's limit and the packets
// left. With 20 packets, next 17 and limits of 16 and 255: 4 packets remain, so count is 4 and
// windowEnd is 20.
void J1939Peer::SendCts(uint8_t destination, Inbound& session) {
  const int remaining = session.packets - session.next + 1;
  const int count = std::min({options_.packetsPerCts, session.maxPerCts, remaining});
  session.windowEnd = session.next + count - 1;
  Frame(kPfConnection, destination, kTransportPriority,
        ConnectionFrame(kCts, uint8_t(count), uint8_t(session.next), 0xFF, 0xFF, session.pgn),
        session.address);
}

// With contestClaims set, the first claim from each source for an address other than this node's
// makes the node move to that address and claim it too. The host's next claim from there meets the
// NAME comparison below, because that source is now this node's address.
void J1939Peer::OnAddressClaimed(uint8_t source, const uint8_t* payload) {
  if (options_.contestClaims && source < kNullAddress && source != options_.address &&
      !contested_[source]) {
    contested_[source] = true;
    options_.address = source;
    holdsAddress_ = true;
    Frame(kPfAddressClaimed, kGlobal, kClaimPriority, NameBytes(options_.name));
    return;
  }
  if (source != options_.address || !holdsAddress_) return;
  uint64_t hostName = 0;
  for (int i = 7; i >= 0; --i) hostName = hostName << 8 | payload[i];
  // The lower NAME wins. When the NAMEs are equal, this node gives up and claims from the null
  // address.
  if (options_.name < hostName) {
    Frame(kPfAddressClaimed, kGlobal, kClaimPriority, NameBytes(options_.name));
  } else {
    holdsAddress_ = false;  // the lower NAME keeps the address
    Frame(kPfAddressClaimed, kGlobal, kClaimPriority, NameBytes(options_.name), kNullAddress);
  }
}

// The requested PGN is in payload bytes 0 to 2. Address Claimed is answered only while this node
// holds its address. The pattern goes by BAM to a global request, and by RTS back to the one who
// asked for a directed request.
void J1939Peer::OnRequest(uint8_t source, uint8_t destination, const uint8_t* payload) {
  const uint32_t pgn = PgnAt(payload);
  if (pgn == kPgnAddressClaimed && holdsAddress_) {
    Frame(kPfAddressClaimed, kGlobal, kClaimPriority, NameBytes(options_.name));
  } else if (pgn == kPatternPgn) {
    std::vector<uint8_t> data(kPatternLength);
    for (int i = 0; i < kPatternLength; ++i) data[i] = Pattern(i);
    const uint8_t to = destination == kGlobal ? kGlobal : source;
    PostLocked([this, out = Outbound{std::move(data), pgn, to}] {
      out.destination == kGlobal ? SendBam(out) : SendRts(out);
    });
  }
}

// Uses the same layout OnHostFrame parses. The priority is shifted left by 2, so 7 becomes 0x1C.
// Callers hold mutex_, since options_ is read here.
void J1939Peer::Frame(uint8_t pf, uint8_t ps, uint8_t priority,
                      const std::array<uint8_t, 8>& payload, uint8_t source) {
  std::vector<uint8_t> data(5 + payload.size());
  data[0] = uint8_t(1 << (options_.channel - 1));
  data[1] = source;
  data[2] = ps;
  data[3] = pf;
  data[4] = uint8_t(priority << 2);
  std::copy(payload.begin(), payload.end(), data.begin() + 5);
  adapter_->BusFrame(mtJ1939, data);
}

void J1939Peer::Post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  PostLocked(std::move(job));
}

// For callers that already hold mutex_.
void J1939Peer::PostLocked(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

// Jobs run outside the lock, because each one takes mutex_ itself. stopping_ is checked before the
// queue, so jobs left after a stop are dropped.
void J1939Peer::Worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

// The lock is held except during each bamGap wait, and host frames are handled in those waits. The
// gap comes before every data packet, the first included, and a stop ends the broadcast between
// packets.
void J1939Peer::SendBam(const Outbound& out) {
  const int size = int(out.data.size());
  const int packets = PacketsFor(size);
  std::unique_lock lock(mutex_);
  Frame(kPfConnection, kGlobal, kTransportPriority,
        ConnectionFrame(kBam, uint8_t(size), uint8_t(size >> 8), uint8_t(packets), 0xFF, out.pgn));
  for (int packet = 1; packet <= packets; ++packet) {
    if (changed_.wait_for(lock, options_.bamGap, [this] { return stopping_; })) return;
    Frame(kPfData, kGlobal, kTransportPriority, DataPacket(out.data, packet));
  }
}

// outbound_ describes one transfer at a time; the worker runs jobs one after another, so two
// SendRts never overlap. Each CTS sends its window, and a CTS for 0 packets sends nothing and
// waits again. Waiting 1250 ms with no answer ends the transfer with abort reason 3.
void J1939Peer::SendRts(const Outbound& out) {
  const int size = int(out.data.size());
  const int packets = PacketsFor(size);
  std::unique_lock lock(mutex_);
  outbound_ = {};
  outbound_.active = true;
  int dropPacket = options_.dropPacket;
  outbound_.peer = out.destination;
  Frame(kPfConnection, out.destination, kTransportPriority,
        ConnectionFrame(kRts, uint8_t(size), uint8_t(size >> 8), uint8_t(packets), 0xFF, out.pgn));
  for (;;) {
    // Each CTS (a hold with 0 packets included) restarts the wait.
    const bool answered = changed_.wait_for(lock, kAnswerTimeout, [this] {
      return stopping_ || outbound_.done || outbound_.aborted || outbound_.ctsCount >= 0;
    });
    if (stopping_) break;
    if (!answered) {
      Frame(kPfConnection, out.destination, kTransportPriority,
            ConnectionFrame(kAbort, 3, 0xFF, 0xFF, 0xFF, out.pgn));
      ++transfersAborted_;
      break;
    }
    if (outbound_.done) {
      ++transfersDone_;
      break;
    }
    if (outbound_.aborted) {
      ++transfersAborted_;
      break;
    }
    const int count = outbound_.ctsCount;
    const int first = outbound_.ctsNext;
    // Marks this CTS as used, so the next pass through the loop waits for a new one.
    outbound_.ctsCount = -1;
    bool cut = false;
    // Packet numbers outside 1 to `packets` that a CTS asks for are never sent.
    for (int packet = first; packet < first + count && packet >= 1 && packet <= packets; ++packet) {
      // The gap falls only between packets of a window, and the lock is released while it runs.
      if (packet > first && options_.packetGap.count() > 0 &&
          changed_.wait_for(lock, options_.packetGap, [this] { return stopping_; })) {
        break;
      }
      // A new CTS can be recorded only while the lock is released, which happens during the
      // packetGap wait.
      if (options_.strictSender && outbound_.ctsCount >= 0) {
        // A CTS while the window still flows: the receiver has lost track of the session.
        Frame(kPfConnection, out.destination, kTransportPriority,
              ConnectionFrame(kAbort, 4, 0xFF, 0xFF, 0xFF, out.pgn));
        ++transfersAborted_;
        cut = true;
        break;
      }
      // Skipped only the first time, so the receiver sees a hole. A later CTS that asks for this
      // packet again gets it.
      if (packet == dropPacket) {
        dropPacket = 0;  // lost on the bus, this once
        continue;
      }
      Frame(kPfData, out.destination, kTransportPriority, DataPacket(out.data, packet));
    }
    if (cut) break;
  }
  // From here on, CTS, acknowledgement and abort frames from the old peer are ignored by
  // OnConnectionManagement.
  outbound_.active = false;
}

}  // namespace tola::sim
