#include "serial/ComDataPacket.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "serial/Cport.h"

namespace tola {

TComDataPacket::TComDataPacket() {
  link_.OnRxBuf = [this](TCustomComPort& sender, const uint8_t* buffer, int32_t count) {
    RxBuf(sender, buffer, count);
  };
}

TComDataPacket::~TComDataPacket() {
  try {
    SetComPort(nullptr);
  } catch (...) {
    // The link was not registered after all; nothing is left to undo.
  }
}

void TComDataPacket::SetComPort(TCustomComPort* port) {
  if (port == port_) return;
  if (port_ != nullptr) {
    port_->RemoveFreeNotification(this);
    port_->UnRegisterLink(&link_);
  }
  port_ = port;
  if (port_ != nullptr) {
    // A packet may outlive its port: the port's destruction lets go of it, so the packet's own
    // destruction never reaches back into a freed port.
    port_->FreeNotification(this, [this] { SetComPort(nullptr); });
    port_->RegisterLink(&link_);
  }
}

void TComDataPacket::SetCaseInsensitive(bool value) {
  if (value == caseInsensitive_) return;
  caseInsensitive_ = value;
  EmptyBuffer();
}

void TComDataPacket::SetSize(int32_t value) {
  if (value == size_) return;
  size_ = value;
  EmptyBuffer();
}

void TComDataPacket::SetStartString(const std::string& value) {
  if (value == startString_) return;
  startString_ = value;
  EmptyBuffer();
}

void TComDataPacket::SetStopString(const std::string& value) {
  if (value == stopString_) return;
  stopString_ = value;
  EmptyBuffer();
}

void TComDataPacket::RxBuf(TCustomComPort&, const uint8_t* buffer, int32_t count) {
  if (count <= 0) return;
  AddData(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count)));
}

bool TComDataPacket::ValidStop() const {
  return size_ > 0 || !stopString_.empty() || static_cast<bool>(OnCustomStop);
}

size_t TComDataPacket::Find(std::string_view text, std::string_view needle, size_t from) const {
  if (needle.empty() || from > text.size()) return std::string_view::npos;
  const auto same = [this](char a, char b) {
    if (!caseInsensitive_) return a == b;
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  };
  const auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                              needle.begin(), needle.end(), same);
  return at == text.end() ? std::string_view::npos : static_cast<size_t>(at - text.begin());
}

// Cuts `count` characters from the front of the pending text.
std::string TComDataPacket::Take(size_t count) {
  std::string taken = pending_.substr(head_, count);
  head_ += taken.size();
  return taken;
}

void TComDataPacket::AddData(const std::string& text) {
  if (!ValidStop()) {
    DoPacket(text);
    return;
  }
  pending_.erase(0, head_);
  head_ = 0;
  pending_ += text;
  HandleBuffer();
}

void TComDataPacket::HandleBuffer() {
  // One pass per packet, in a loop: a large chunk of small packets never deepens the stack.
  std::exception_ptr error;
  try {
    while (HandleOnce()) {
    }
  } catch (...) {
    error = std::current_exception();
  }
  pending_.erase(0, head_);
  head_ = 0;
  // The size limit holds after the passes, also when a handler raised: the text still goes to
  // OnDiscard, and the handler's exception is the one the caller gets.
  if (MaxBufferSize > 0 && pending_.size() >= static_cast<size_t>(MaxBufferSize)) {
    if (!error) {
      EmptyBuffer();
    } else {
      try {
        EmptyBuffer();
      } catch (...) {
        // The first exception wins; EmptyBuffer has emptied the text all the same.
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

// Looks for a start, then an end; delivers one packet and returns true when it found one.
bool TComDataPacket::HandleOnce() {
  if (!inPacket_) {
    int32_t pos = -1;
    DoCustomStart(Pending(), pos);
    bool found = pos > 0;
    if (pos == -1) {
      if (startString_.empty()) {
        inPacket_ = true;  // the packet starts at the first pending character
      } else if (const size_t at = Find(Pending(), startString_); at != std::string_view::npos) {
        pos = static_cast<int32_t>(at) + 1;
        found = true;
      }
    }
    if (found) {
      inPacket_ = true;
      if (pos > 1) DoDiscard(Take(static_cast<size_t>(pos) - 1));
    }
  }
  if (!inPacket_) return false;

  int32_t pos = -1;
  DoCustomStop(Pending(), pos);
  const std::string_view pending = Pending();
  size_t end = 0;  // the packet's length; 0: no end yet
  if (pos > 0) {
    end = std::min(static_cast<size_t>(pos), pending.size());
  } else if (pos == -1) {
    if (size_ > 0 && pending.size() >= static_cast<size_t>(size_)) {
      end = static_cast<size_t>(size_);
    } else if (const size_t at = Find(pending, stopString_, startString_.size());
               at != std::string_view::npos) {
      end = at + stopString_.size();
    }
  }
  if (end == 0) return false;
  inPacket_ = false;
  std::string packet = Take(end);
  CheckIncludeStrings(packet);
  DoPacket(packet);
  return true;
}

void TComDataPacket::CheckIncludeStrings(std::string& packet) const {
  if (IncludeStrings) return;
  if (Find(packet, startString_) == 0) packet.erase(0, startString_.size());
  if (packet.size() >= stopString_.size()) {
    const size_t at = Find(packet, stopString_);
    if (at != std::string_view::npos && at == packet.size() - stopString_.size()) packet.erase(at);
  }
}

void TComDataPacket::EmptyBuffer() {
  struct Reset {
    TComDataPacket& packet;
    ~Reset() {
      packet.pending_.clear();
      packet.head_ = 0;
      packet.inPacket_ = false;
    }
  };
  Reset reset{*this};
  if (head_ < pending_.size()) DoDiscard(pending_.substr(head_));
}

void TComDataPacket::DoDiscard(const std::string& str) {
  if (OnDiscard) OnDiscard(*this, str);
}
void TComDataPacket::DoPacket(const std::string& str) {
  if (OnPacket) OnPacket(*this, str);
}
void TComDataPacket::DoCustomStart(std::string_view str, int32_t& pos) {
  if (OnCustomStart) OnCustomStart(*this, str, pos);
}
void TComDataPacket::DoCustomStop(std::string_view str, int32_t& pos) {
  if (OnCustomStop) OnCustomStop(*this, str, pos);
}

}  // namespace tola
