/**
 * @brief One connected RP1210A client: its client-library connection, its two byte rings and the
 * receive and transmit threads between them, and the commands it accepts.
 *
 * Sending: RP1210_SendMessage converts the message and queues it on the transmit ring; the transmit
 * thread hands it to the client library once the channel is not busy, retrying while the library
 * is only full for now and setting a message aside while a transfer to its node runs (so the
 * client's other messages go on, and each node gets its messages in the order they were sent),
 * and echoes it back when echo is on. The library answers the thread's puts at once: a retry never
 * holds up the messages behind it. Receiving: the receive thread sleeps until the client library
 * notifies a message for its connection, then converts each message of the client's protocol and
 * channel into a time-stamped record on the receive ring and posts the window message;
 * RP1210_ReadMessage takes it, and a blocking read waits on the ring until a record arrives, the
 * client is disconnected, or the link is found down (the server gone or not connected to the
 * adapter) at one of its periodic checks.
 *
 * The context is shared: the client table and every caller inside an export hold it, so it lives
 * until its last reader has left. Disconnect first lets the transmit thread hand over what the
 * client queued (RP1210_SendMessage answered that it was sent) and waits for the client's
 * transfers to end, then stops the threads and wakes blocked readers, which then return the
 * "disconnected" error; the rings stay until the context is freed. The hand-over follows the
 * server's progress, as the client library's disconnect does (client/ProgressWatch.h): it goes on
 * while the server keeps reading the connection's requests, or those of the connections whose
 * transfers the client's messages wait behind. A message refused, or a transfer that failed, is
 * no progress; and the client library's close counts a stall the hand-over saw from when it
 * began, so the whole disconnect waits out one stall limit, not two.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/ProgressWatch.h"
#include "platform/Thread.h"
#include "rp1210/ByteRing.h"
#include "rp1210/MessageConversion.h"
#include "rp1210/Pacer.h"
#include "rp1210/RP1210.h"
#include "rp1210/TolaBinding.h"
#include "rp1210/WindowMessages.h"

namespace tola {

struct ClientOptions {
  RP1210_HWND window = nullptr;
  ProtocolKind kind = ProtocolKind::pkJ1939;
  int channel = 1;
  int32_t txBufferSize = 0;
  int32_t rxBufferSize = 0;
  uint32_t message = 0;       ///< registered number of MessageString; 0 posts nothing
  uint32_t errorMessage = 0;  ///< registered number of ErrorString; never posted
  int canBitRate = 250;       ///< kbit/s, sent by the first CAN client
};

/**
 * J1939 messages refused because a transfer to their node still runs, set aside in the order they
 * came so the client's other messages go on; a later message to a node with messages aside goes
 * behind them, whatever its size. Bounded in bytes (the transmit ring's size): past that, the ring
 * waits as before.
 */
class HeldMessages {
 public:
  struct Held {
    int destination;
    std::vector<uint8_t> message;
  };

  explicit HeldMessages(size_t capacity) : capacity_(capacity) {}
  /**
   * The channel and node whose order a J1939 message keeps: a transfer's (more than 8 data bytes;
   * node 255 for a broadcast transfer), or a single frame's when it goes to one node (PF < 240,
   * destination not 255). -1 for anything else, which is never held back.
   */
  static int Destination(const uint8_t* message, int length);
  bool Empty() const { return held_.empty(); }
  size_t Count() const { return held_.size(); }
  const Held& At(size_t i) const { return held_[i]; }
  /// True when a message to `destination` waits aside.
  bool Holds(int destination) const;
  /// Sets a copy aside; false when it does not fit.
  bool Add(int destination, const uint8_t* message, int length);
  void Remove(size_t i);

 private:
  const size_t capacity_;
  size_t bytes_ = 0;
  std::deque<Held> held_;
};

class ClientContext {
 public:
  /// Without the client library's message notification, the receive thread looks this often.
  static constexpr uint32_t kFallbackPollMs = 1;
  /// Pause of the transmit thread when the client library's queue is full for now, and between
  /// offers of the messages held aside.
  static constexpr uint32_t kSendRetryMs = 10;
  /// Pause between looks at a busy channel.
  static constexpr uint32_t kBusyPollMs = 5;
  /// How often a blocked read looks at the link (and so at the server) while no record comes: a
  /// server that is killed leaves no event behind to wake it.
  static constexpr uint32_t kBlockedLinkCheckMs = 400;

  ClientContext(std::shared_ptr<TolaBinding> tola, Pacer& pacer, MessagePoster& poster);
  /// Disconnects.
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  /// Ring size for a requested buffer size: 0 gives 8192, others 1024..32768, at least one record.
  static uint32_t RingSize(int32_t requested);

  /**
   * Creates the rings, opens the client-library connection, starts both threads and, for CAN,
   * notes whether this is the only connection (SetCanBitRate then sets the bit rate).
   * @returns 0; 133 (rings or threads), 131 (no connection), 149 (J1708 while the server's J1708
   * mode is on). On an error everything is released again.
   */
  int16_t Connect(const ClientOptions& options);
  /// Waits (at most 5 s, looking every 100 ms) until the adapter link is connected.
  bool WaitForLink();
  /**
   * Sends the INI's CAN bit rate when Connect found this the only connection. Call once the link
   * is connected: the server carries nothing that reached it while no link was up.
   * @returns 0 (also when there is nothing to send); 142 when the request was not taken.
   */
  int16_t SetCanBitRate();
  /**
   * Sets the server's J1939 transport mode (on: transport frames delivered as plain frames).
   * @returns 0; 142 (status unreadable, or not confirmed within 5 s), 149 (another connection is
   * open and the mode differs).
   */
  int16_t SetTransportMode(bool on);
  /**
   * Starts the hand-over of what the client queued: sends answer 142 from now on, and the transmit
   * thread ends once it has handed everything over. Returns at once. Idempotent.
   */
  void BeginDisconnect();
  /**
   * Hands what the client queued (the transmit ring and the messages held aside) to the client
   * library and waits for the client's transfers to end (completed, ended by the peer or by the
   * transport protocol's time-outs), then stops the threads, wakes blocked readers, releases the
   * claim and the connection, whose close waits for the server to read the rest. The hand-over
   * goes on while messages leave and the server reads the connection's requests; it gives up at
   * once when the link or the server goes, and once nothing has moved for kServerStallLimitMs.
   * Idempotent.
   */
  void Disconnect();

  bool Connected() const { return connected_.load(); }
  ProtocolKind Kind() const { return options_.kind; }

  /// RP1210_SendMessage: 0 or an error number.
  int16_t Send(const uint8_t* message, int32_t length);
  /// RP1210_ReadMessage: the record length, 0, or a negated error number.
  int32_t Read(uint8_t* buffer, int32_t size, bool blocking);
  /// RP1210_SendCommand for a connected client: 0 or an error number.
  int16_t Command(int command, const uint8_t* data, int32_t length);
  /// RP1210_GetHardwareStatus for a connected client: 0 or 129.
  int16_t HardwareStatus(uint8_t* buffer, int32_t length);

 private:
  /// Disconnect; `handOver` false drops what is still queued (after an adapter reset).
  void DisconnectLocked(bool handOver);
  int16_t Reset();
  int16_t SetAllFilters(uint8_t operation);
  int16_t AddFilters(int command, const uint8_t* data, int32_t length);
  int16_t SetJ1708Mode(bool on);
  int16_t ProtectAddress(const uint8_t* data, int32_t length);
  int16_t SetFlag(std::atomic<bool>& flag, const uint8_t* data, int32_t length);

  bool ReadAdapterStatus(uint8_t status[6]);
  bool LinkConnected();
  void SendRaw(std::initializer_list<uint8_t> request);
  /// Reads the status every `periodMs` until `confirmed` holds or 5 s have passed.
  bool AwaitStatus(uint32_t periodMs, bool (*confirmed)(const uint8_t* status, bool on), bool on);

  void ReceiveLoop(Thread& self);
  /// The client library's notification that a message is queued; runs on its receive thread.
  static void OnArrival(void* context);
  /// Sleeps until a message is queued for this connection or the stop request.
  void AwaitArrival();
  void WakeReceiver();
  void TransmitLoop(Thread& self);
  /// The transmit thread's work until it stops, or at disconnect until all is handed over.
  void Transmit(Thread& self, HeldMessages& held);
  /// The transmit thread goes on: no stop, and while disconnecting the link is up and the
  /// hand-over still moves (HandOverMoving).
  bool Transmitting(Thread& self);
  /// While disconnecting: the server still reads the connection's requests, or the transfers
  /// that messages held aside wait behind, within the stall limit. The transmit thread's own.
  bool HandOverMoving();
  /// Transfers of the connection still run (as far as the client library tells).
  bool TransfersRunning();
  /// Offers each message held aside again, oldest first per node. False at the stop request.
  bool RetryHeld(Thread& self, HeldMessages& held);
  /// Echoes a message the client library took, when echo is on.
  void Sent(uint32_t result, const uint8_t* message, int length);
  /// A message RP1210_SendMessage answered 0 for that will never go out: tells where it can.
  void Refused(uint32_t result, const uint8_t* message, int length);
  /// The protected address was lost: sends answer 153 until an address is protected again (those
  /// from the lost address until it is), and what is still queued from it is dropped. A claim lost
  /// while command 19 still watches it only fails there. The loss of an address that is no longer
  /// the protected one (a message from it dropped late) changes nothing.
  void AddressLost(uint8_t address);
  /// The client library's notification of a lost address; runs on its receive thread.
  static void OnAddressLost(void* context, uint32_t address);
  /// A J1939 message from the lost address, which must not go out any more.
  bool FromLostAddress(const uint8_t* message, int length) const;
  bool WaitWhileBusy(Thread& self, uint8_t kindByte);
  void Deliver(const uint8_t* record, int length, intptr_t postLength);

  const std::shared_ptr<TolaBinding> tola_;
  Pacer& pacer_;
  MessagePoster& poster_;
  ClientOptions options_;

  std::mutex commandLock_;  // orders commands, connect and disconnect of this client
  std::atomic<TOLA_HANDLE> handle_{nullptr};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  // Disconnecting: the transmit thread hands over what is queued, then ends.
  std::atomic<bool> closing_{false};
  // The transmit thread's: its messages held aside, the process's transfers as it last saw them
  // and how often they moved while messages waited aside, and its watch of the hand-over.
  const HeldMessages* held_ = nullptr;
  uint32_t transfersRead_ = 0;
  uint32_t movedAhead_ = 0;
  std::optional<TProgressWatch> handOverWatch_;
  std::atomic<bool> receiveEnabled_{true};
  std::atomic<bool> echo_{false};
  // The protection's state: read freely, changed under lossLock_, which the client library's
  // receive thread takes to report a loss (so never across a call into the library).
  std::mutex lossLock_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> addressLost_{false};  // set by the loss, cleared by a protection that stands
  // The address lost last: messages from it are dropped, and refused, until it is protected again.
  // kNoAddress while none is lost.
  static constexpr int kNoAddress = -1;
  std::atomic<int> lostAddress_{kNoAddress};
  bool claimWatched_ = false;  // command 19 waits for its claim's outcome
  bool lostWhileWatched_ = false;
  bool sendsBitRate_ = false;             // this client sets the CAN bit rate once the link is up
  std::atomic<uint64_t> receiveLost_{0};  // records a full receive ring refused
  bool j1708ModeSet_ = false;             // this client switched the server's J1708 mode on
  bool transportModeSet_ = false;         // ... and the server's transport mode
  uint8_t protectedAddress_ = 254;        // changed under lossLock_ as well
  uint8_t protectedName_[8] = {};

  std::unique_ptr<ByteRing> receiveRing_;
  std::unique_ptr<ByteRing> transmitRing_;
  std::mutex arrivalLock_;
  std::condition_variable arrival_;
  std::atomic<bool> arrived_{false};  // a message was queued since the receive thread last looked
  bool notified_ = false;             // the client library notifies arrivals
  std::unique_ptr<Thread> receiver_;
  std::unique_ptr<Thread> transmitter_;
};

}  // namespace tola
