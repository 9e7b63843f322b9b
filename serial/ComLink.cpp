#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "serial/Cport.h"

namespace tola {

// --- Links -----------------------------------------------------------------------------------

namespace {

bool AnyRxBuf(const std::vector<TComLink*>& links) {
  return std::any_of(links.begin(), links.end(),
                     [](const TComLink* link) { return static_cast<bool>(link->OnRxBuf); });
}

}  // namespace

void TCustomComPort::RegisterLink(TComLink* link) {
  std::lock_guard lock(linksMutex_);
  if (link == nullptr || std::find(links_.begin(), links_.end(), link) != links_.end())
    throw EComPort(kComLinkRegistration);
  links_.push_back(link);
  hasRxBufLink_ = AnyRxBuf(links_);
}

void TCustomComPort::UnRegisterLink(TComLink* link) {
  std::unique_lock lock(linksMutex_);
  const auto found = std::find(links_.begin(), links_.end(), link);
  if (found == links_.end()) throw EComPort(kComLinkRegistration);
  links_.erase(found);
  hasRxBufLink_ = AnyRxBuf(links_);
  // The owner frees the link next: a call on another thread must have left it. A call on this
  // thread is the one unregistering, from inside the handler.
  const auto self = std::this_thread::get_id();
  linkCallEnded_.wait(lock, [&] {
    return std::none_of(linkCalls_.begin(), linkCalls_.end(), [&](const auto& call) {
      return call.first == link && call.second != self;
    });
  });
}

bool TCustomComPort::HasLink() const {
  std::lock_guard lock(linksMutex_);
  return AnyRxBuf(links_);
}

// Calls `call` for each link registered now that is still registered when its turn comes: a
// handler may unregister (and free) other links. No lock is held while a handler runs.
void TCustomComPort::ForEachLink(const std::function<void(TComLink&)>& call) {
  std::vector<TComLink*> snapshot;
  {
    std::lock_guard lock(linksMutex_);
    snapshot = links_;
  }
  const auto self = std::this_thread::get_id();
  for (TComLink* link : snapshot) {
    {
      std::lock_guard lock(linksMutex_);
      if (std::find(links_.begin(), links_.end(), link) == links_.end()) continue;
      linkCalls_.emplace_back(link, self);
    }
    struct Leave {
      TCustomComPort& port;
      std::pair<TComLink*, std::thread::id> entry;
      ~Leave() {
        std::lock_guard lock(port.linksMutex_);
        port.linkCalls_.erase(std::find(port.linkCalls_.begin(), port.linkCalls_.end(), entry));
        port.linkCallEnded_.notify_all();
      }
    } leave{*this, {link, self}};
    call(*link);
  }
}

void TCustomComPort::SendSignalToLink(TComLinkEvent event, bool onOff) {
  ForEachLink([&](TComLink& link) {
    TComSignalEvent* handler = nullptr;
    switch (event) {
      case leConn:
        handler = &link.OnConn;
        break;
      case leCTS:
        handler = &link.OnCTSChange;
        break;
      case leDSR:
        handler = &link.OnDSRChange;
        break;
      case leRLSD:
        handler = &link.OnRLSDChange;
        break;
      case leRx:
        handler = &link.OnRx;
        break;
      case leTx:
        handler = &link.OnTx;
        break;
      default:
        return;
    }
    if (*handler) (*handler)(*this, onOff);
  });
}

void TCustomComPort::NotifyLink(TComLinkEvent event) {
  ForEachLink([&](TComLink& link) {
    TNotifyEvent* handler = nullptr;
    switch (event) {
      case leRing:
        handler = &link.OnRing;
        break;
      case leTxEmpty:
        handler = &link.OnTxEmpty;
        break;
      case leRxFlag:
        handler = &link.OnRxFlag;
        break;
      default:
        return;
    }
    if (*handler) (*handler)(*this);
  });
}

void TCustomComPort::TxNotifyLink(const uint8_t* buffer, int32_t count) {
  ForEachLink([&](TComLink& link) {
    if (link.OnTxBuf) link.OnTxBuf(*this, buffer, count);
  });
}

void TCustomComPort::FreeNotification(const void* owner, std::function<void()> onDestroyed) {
  RemoveFreeNotification(owner);
  freeNotifications_.emplace_back(owner, std::move(onDestroyed));
}

void TCustomComPort::RemoveFreeNotification(const void* owner) {
  std::erase_if(freeNotifications_, [owner](const auto& entry) { return entry.first == owner; });
}

// Each follower lets go of the port; one that removes another's request on the way is respected.
void TCustomComPort::NotifyFree() noexcept {
  while (!freeNotifications_.empty()) {
    auto entry = std::move(freeNotifications_.front());
    freeNotifications_.erase(freeNotifications_.begin());
    try {
      if (entry.second) entry.second();
    } catch (...) {
      // A destructor has nowhere to send it.
    }
  }
}

}  // namespace tola
