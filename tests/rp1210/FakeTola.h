/**
 * @brief A client library that records what the RP1210A library asks of it, for unit tests.
 *
 * It plays the server's part only where the RP1210A library waits for it: the transport and J1708
 * mode requests change the status bits that confirm them.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "rp1210/Pacer.h"
#include "rp1210/TolaBinding.h"

namespace tola::test {

using Bytes = std::vector<uint8_t>;

class FakeTola : public TolaBinding {
 public:
  // Settings a test changes before or during a run.
  std::atomic<bool> connectFails{false};
  std::atomic<uint32_t> linkStatus{0x10102};
  std::atomic<uint32_t> filterResult{TOLA_SUCCESS};
  std::atomic<uint32_t> claimResult{TOLA_SUCCESS};
  /// J1939 transfers (more than 8 data bytes) to this node (255: broadcast) are refused as busy,
  /// as if one ran to it; so are single frames put in order to it (unless it is 255).
  std::atomic<int> busyNode{-1};
  /// Transfers the connection reports running (GetSendProgress).
  std::atomic<uint32_t> transfers{0};
  /// Each Disconnect waits until this many are under way at once, or a second has passed, as the
  /// client library's close waits for a server that reads nothing.
  std::atomic<int> disconnectsTogether{0};

  void SetStatus(int index, uint8_t value) {
    std::lock_guard lock(lock_);
    status_[index] = value;
  }
  /// Results PutMessage gives to the next calls, before it returns success again.
  void QueuePutResults(std::vector<uint32_t> results) {
    std::lock_guard lock(lock_);
    putResults_.insert(putResults_.end(), results.begin(), results.end());
  }
  /// A message for TOLA_GetMessage.
  void Receive(const Bytes& message) {
    {
      std::lock_guard lock(lock_);
      inbox_.push_back(message);
    }
    // Every connection may take it.
    std::lock_guard lock(notifyLock_);
    for (const auto& [handle, notify] : notify_) notify.first(notify.second);
  }

  /// Every connection's claim is taken by another node: its lost-address notification is called,
  /// and its transfers are refused as not claimed from now on.
  void LoseAddress(uint8_t address) {
    claimLost = true;
    std::lock_guard lock(notifyLock_);
    for (const auto& [handle, notify] : lostNotify_) notify.first(notify.second, address);
  }
  std::atomic<bool> claimLost{false};

  /// While held, ClaimAddress waits (as the client library watches a claim) until released.
  void HoldClaims(bool hold) {
    {
      std::lock_guard lock(lock_);
      claimsHeld_ = hold;
    }
    changed_.notify_all();
  }
  /// Claims waiting while held.
  int ClaimsWaiting() {
    std::lock_guard lock(lock_);
    return claimsWaiting_;
  }

  /// Messages given to PutMessage (raw requests included), in order.
  std::vector<Bytes> Puts() {
    std::lock_guard lock(lock_);
    return puts_;
  }
  /// Messages PutMessage took (returned success for), in order.
  std::vector<Bytes> Accepted() {
    std::lock_guard lock(lock_);
    return accepted_;
  }
  /// Waits until PutMessage has been called `count` times in all.
  bool WaitForPuts(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return puts_.size() >= count; });
  }
  std::vector<TFilterRequest> Filters() {
    std::lock_guard lock(lock_);
    return filters_;
  }
  std::vector<Bytes> Claims() {
    std::lock_guard lock(lock_);
    return claims_;
  }
  int Releases() const { return releases_.load(); }
  int StatusReads() const { return statusReads_.load(); }
  int Gets() const { return gets_.load(); }
  /// The most Disconnect calls that were under way at one time.
  int MostDisconnectsAtOnce() {
    std::lock_guard lock(lock_);
    return mostDisconnecting_;
  }
  int OpenConnections() {
    std::lock_guard lock(lock_);
    return static_cast<int>(open_.size());
  }
  bool InboxEmpty() {
    std::lock_guard lock(lock_);
    return inbox_.empty();
  }

  TOLA_HANDLE Connect() override {
    if (connectFails.load()) return nullptr;
    std::lock_guard lock(lock_);
    const auto handle = reinterpret_cast<TOLA_HANDLE>(++lastHandle_);
    open_.insert(handle);
    return handle;
  }
  uint32_t Disconnect(TOLA_HANDLE handle) override {
    {
      // As the library: no notification of a closed connection is called.
      std::lock_guard lock(notifyLock_);
      lostNotify_.erase(handle);
    }
    std::unique_lock lock(lock_);
    mostDisconnecting_ = std::max(mostDisconnecting_, ++disconnecting_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return mostDisconnecting_ >= disconnectsTogether.load(); });
    --disconnecting_;
    return open_.erase(handle) ? TOLA_SUCCESS : TOLA_BAD_HANDLE;
  }
  uint32_t ConfigFilter(TOLA_HANDLE handle, const TFilterRequest* request) override {
    std::lock_guard lock(lock_);
    if (!open_.count(handle) || request == nullptr) return TOLA_BAD_HANDLE;
    filters_.push_back(*request);
    return filterResult.load();
  }
  uint32_t GetMessage(TOLA_HANDLE handle, uint8_t* buffer, uint16_t size) override {
    ++gets_;
    std::lock_guard lock(lock_);
    if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    if (inbox_.empty() || inbox_.front().size() > size) return 0;
    const Bytes message = inbox_.front();
    inbox_.pop_front();
    std::copy(message.begin(), message.end(), buffer);
    return static_cast<uint32_t>(message.size());
  }
  uint32_t PutMessage(TOLA_HANDLE handle, const uint8_t* message, int16_t length) override {
    uint32_t result = TOLA_SUCCESS;
    {
      std::lock_guard lock(lock_);
      if (!open_.count(handle)) return TOLA_BAD_HANDLE;
      puts_.emplace_back(message, message + length);
      if (!putResults_.empty()) {
        result = putResults_.front();
        putResults_.pop_front();
      }
      if (length > 15 && (message[0] == 2 || message[0] == 5)) {  // a transfer
        const int node = (message[4] & 0x80) ? 0xFF : message[6];
        if (node == busyNode.load()) result = TOLA_TRANSPORT_BUSY;
        if (node != 0xFF && claimLost.load()) result = TOLA_NOT_CLAIMED;
      }
      if (result == TOLA_SUCCESS) accepted_.emplace_back(message, message + length);
      // The server's mode flags show in the status bytes.
      if (length == 3 && message[0] == 0x20 && message[1] == 0x36) {
        status_[2] = static_cast<uint8_t>((status_[2] & 0x7F) | (message[2] == 1 ? 0x80 : 0));
      }
      if (length == 3 && message[0] == 0x20 && message[1] == 0x45) {
        status_[4] = static_cast<uint8_t>((status_[4] & 0x7F) | (message[2] == 1 ? 0x80 : 0));
      }
    }
    changed_.notify_all();
    return result;
  }
  uint32_t PutMessageInOrder(TOLA_HANDLE handle, const uint8_t* message, int16_t length) override {
    const bool singleFrame = length >= 7 && length <= 15 && (message[0] == 2 || message[0] == 5);
    if (singleFrame && message[2] < 240 && message[6] != 0xFF && message[6] == busyNode.load()) {
      {
        std::lock_guard lock(lock_);
        if (!open_.count(handle)) return TOLA_BAD_HANDLE;
        puts_.emplace_back(message, message + length);
      }
      changed_.notify_all();
      return TOLA_TRANSPORT_BUSY;
    }
    return PutMessage(handle, message, length);
  }
  uint32_t ClaimAddress(TOLA_HANDLE handle, uint8_t kind, uint8_t address,
                        const uint8_t* name) override {
    std::unique_lock lock(lock_);
    if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    ++claimsWaiting_;
    changed_.wait(lock, [&] { return !claimsHeld_; });
    --claimsWaiting_;
    Bytes claim{kind, address};
    claim.insert(claim.end(), name, name + 8);
    claims_.push_back(claim);
    if (claimResult.load() == TOLA_SUCCESS) claimLost = false;
    return claimResult.load();
  }
  uint32_t ReleaseAddress(TOLA_HANDLE handle, uint8_t) override {
    std::lock_guard lock(lock_);
    if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    ++releases_;
    return TOLA_SUCCESS;
  }
  uint32_t GetStatus(TOLA_HANDLE handle) override {
    ++statusReads_;
    std::lock_guard lock(lock_);
    return open_.count(handle) ? linkStatus.load() : TOLA_BAD_HANDLE;
  }
  uint32_t GetAdapterVersion(TOLA_HANDLE handle, uint8_t* buffer) override {
    std::lock_guard lock(lock_);
    if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    const uint8_t version[6] = {1, 0, 2, 5, 0, 0};
    std::copy(version, version + 6, buffer);
    return TOLA_SUCCESS;
  }
  uint32_t GetAdapterStatus(TOLA_HANDLE handle, uint8_t* buffer) override {
    std::lock_guard lock(lock_);
    if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    std::copy(status_, status_ + 6, buffer);
    return TOLA_SUCCESS;
  }
  uint32_t RegAddressLostCallback(TOLA_HANDLE handle, TAddressLostCallback) override {
    std::lock_guard lock(lock_);
    return open_.count(handle) ? TOLA_SUCCESS : TOLA_BAD_HANDLE;
  }
  uint32_t SetAddressLostNotify(TOLA_HANDLE handle, TOLA_AddressLostNotify notify,
                                void* context) override {
    return SetNotify(lostNotify_, handle, notify, context);
  }
  uint32_t SetMessageNotify(TOLA_HANDLE handle, TOLA_MessageNotify notify, void* context) override {
    return SetNotify(notify_, handle, notify, context);
  }
  uint32_t GetSendProgress(TOLA_HANDLE handle, TOLA_SendProgress* progress) override {
    std::lock_guard lock(lock_);
    if (!open_.count(handle) || progress == nullptr) return TOLA_BAD_HANDLE;
    progress->Transfers = transfers.load();
    // The server reads what the library takes at once.
    progress->ReadPosition = static_cast<uint32_t>(accepted_.size());
    return TOLA_SUCCESS;
  }

 private:
  /// Keeps `notify` and its `context` for the open connection `handle` in `notifications`; a
  /// null `notify` removes the one kept.
  template <typename Notify>
  uint32_t SetNotify(std::map<TOLA_HANDLE, std::pair<Notify, void*>>& notifications,
                     TOLA_HANDLE handle, Notify notify, void* context) {
    {
      std::lock_guard lock(lock_);
      if (!open_.count(handle)) return TOLA_BAD_HANDLE;
    }
    std::lock_guard lock(notifyLock_);
    if (notify != nullptr) {
      notifications[handle] = {notify, context};
    } else {
      notifications.erase(handle);
    }
    return TOLA_SUCCESS;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  uintptr_t lastHandle_ = 0x1000;
  bool claimsHeld_ = false;
  int claimsWaiting_ = 0;
  int disconnecting_ = 0;
  int mostDisconnecting_ = 0;
  std::set<TOLA_HANDLE> open_;
  // Link connected, one connection, CAN 1 and 2 and J1708 available.
  uint8_t status_[6] = {2, 1, 0x03, 0x03, 0x03, 0};
  std::deque<uint32_t> putResults_;
  std::deque<Bytes> inbox_;
  std::vector<Bytes> puts_;
  std::vector<Bytes> accepted_;
  std::vector<TFilterRequest> filters_;
  std::vector<Bytes> claims_;
  std::atomic<int> releases_{0};
  std::atomic<int> statusReads_{0};
  std::atomic<int> gets_{0};
  std::mutex notifyLock_;
  std::map<TOLA_HANDLE, std::pair<TOLA_MessageNotify, void*>> notify_;
  std::map<TOLA_HANDLE, std::pair<TOLA_AddressLostNotify, void*>> lostNotify_;
};

/// A clock whose sleeps pass at once, so the library's bounded waits run out without waiting.
class FakePacer : public Pacer {
 public:
  uint32_t Now() const override { return now_.load(); }
  void Sleep(uint32_t ms) override { now_.fetch_add(ms); }

 private:
  std::atomic<uint32_t> now_{0x12345678};
};

}  // namespace tola::test
