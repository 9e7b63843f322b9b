// The CAN channels as the copies see them: what the adapter's status says, or what the server
// last commanded until the adapter has answered a status request queued after that command.

#include "server/ServerWire.h"
#include "server/Serverobj.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

// A channel command's note (channelCommand_), and the "on" bit of a CAN status byte.
constexpr uint64_t kCommandSet = 1;
constexpr uint64_t kCommandOn = 2;
constexpr uint8_t kChannelOnBit = 0x02;

}  // namespace

// Channel 1 is up when available and not busy; channel 2 also needs its "on" bit. Without a link
// whose status has come no channel is up: a frame queued then is emptied out at the next link-up
// and never reaches the bus, so no other client may be shown it.
bool TTolaServer::ChannelUp(uint8_t channelBits) const {
  if (LinkState() != lsConnected) return false;
  TSharedHeader& header = queue_->Header();
  if (channelBits & 1) {
    const uint8_t status = LoadShared(header.StatusBytes[0]);
    return (status & kChannelAvailable) && !(status & kChannelBusy);
  }
  const bool on = ChannelOn(1);  // before the status byte: its note may give way to a newer status
  const uint8_t status = LoadShared(header.StatusBytes[1]);
  return (status & kChannelAvailable) && !(status & kChannelBusy) && on;
}

// The adapter switches a channel when it reads the command, but its status tells so only in the
// answer to a status request queued after it: until then the copies go by the command, so a frame
// queued behind a channel switched on is copied like every frame after it.
void TTolaServer::NoteChannelCommand(int channel, bool on) {
  const uint64_t queuedBefore = manager_->StatusRequests();  // read after the command was queued
  channelCommand_[channel - 1].store(queuedBefore << 32 | kCommandSet | (on ? kCommandOn : 0),
                                     std::memory_order_release);
}

void TTolaServer::ForgetChannelCommands() {
  for (auto& command : channelCommand_) command.store(0, std::memory_order_release);
}

// The status byte is read after this: an answer counted here has its bytes in the header.
bool TTolaServer::ChannelOn(int index) const {
  const uint64_t command = channelCommand_[index].load(std::memory_order_acquire);
  const auto queuedBefore = static_cast<uint32_t>(command >> 32);
  const uint32_t answered = statusAnswered_.load(std::memory_order_acquire);
  if ((command & kCommandSet) && static_cast<int32_t>(answered - queuedBefore) <= 0) {
    return (command & kCommandOn) != 0;
  }
  return (LoadShared(queue_->Header().StatusBytes[index]) & kChannelOnBit) != 0;
}

bool TTolaServer::ChannelSwitchedOn(int index) const {
  const uint64_t command = channelCommand_[index].load(std::memory_order_acquire);
  return (command & kCommandSet) && (command & kCommandOn);
}

void TTolaServer::ChannelsOff() {
  std::lock_guard lock(filterMutex_);
  // Looked at again under the lock that orders the pushes: a connection that took its slot since
  // the caller looked has its channels switched on by its filters, never off behind them.
  if (std::atomic_ref<uint16_t>(queue_->Header().SlotMask).load() != 0) return;
  for (uint8_t channel : {1, 2}) {
    if (SendToAdapter(mtChannelEnable, {channel, 0})) NoteChannelCommand(channel, false);
  }
  SendToAdapter(mtChannelEnable, {3, 0});
}

}  // namespace tola
