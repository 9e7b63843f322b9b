/**
 * @brief The host's side of the wire for the simulated adapter's tests: frames to send, and a
 * receiver that decodes the adapter's byte stream and lets a test wait for the messages.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimAdapter.h"
#include "tests/helpers/Frame.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/FrameDecoder.h"

namespace tola::sim::test {

using namespace std::chrono_literals;

/// Bounded wait for anything the adapter should do at once: it only ends a wait that would
/// otherwise hang, so a machine loaded far past its cores still meets it.
inline constexpr std::chrono::milliseconds kReplyTimeout = 10s;

/// Polls a condition until it holds; false when it did not within kReplyTimeout (or the bound
/// the call names).
inline constexpr tola::test::BoundedWait WaitUntil{kReplyTimeout};

/// One message as the host puts it on the wire.
inline std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> payload{type};
  payload.insert(payload.end(), data.begin(), data.end());
  return tola::test::Frame(payload);
}

/// Decodes what the adapter sends, on whatever thread delivers it, in order.
class HostReceiver {
 public:
  HostReceiver() {
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      messages_.push_back({payload[0], std::vector<uint8_t>(payload + 1, payload + length)});
    };
    decoder_.OnError = [this](int) { ++errors_; };
  }

  void Feed(const uint8_t* data, int count) {
    {
      std::lock_guard lock(mutex_);
      decoder_.Feed(data, count);
    }
    arrived_.notify_all();
  }

  /// Takes the oldest message not taken yet; nullopt when none came within `timeout`.
  std::optional<SimMessage> Next(std::chrono::milliseconds timeout = kReplyTimeout) {
    return NextMatching([](const SimMessage&) { return true; }, timeout);
  }

  /// Takes the oldest message that satisfies `match`, discarding the ones before it.
  std::optional<SimMessage> NextMatching(const std::function<bool(const SimMessage&)>& match,
                                         std::chrono::milliseconds timeout = kReplyTimeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!messages_.empty()) {
        SimMessage message = std::move(messages_.front());
        messages_.pop_front();
        if (match(message)) return message;
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && messages_.empty()) {
        return std::nullopt;
      }
    }
  }

  /// Frames the host's decoder rejected.
  int Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  TFrameDecoder decoder_;
  std::deque<SimMessage> messages_;
  int errors_ = 0;
};

/// The host's end of a serial port served by the simulation, opened and driven with plain POSIX
/// calls and no terminal settings of its own, as a careless host would.
class PortHost {
 public:
  explicit PortHost(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~PortHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHost(const PortHost&) = delete;
  PortHost& operator=(const PortHost&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  /// @returns false when the frame could not be written whole within kReplyTimeout.
  bool Send(uint8_t type, const std::vector<uint8_t>& data = {}) {
    const std::vector<uint8_t> frame = Frame(type, data);
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (done < frame.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t count = ::write(fd_, frame.data() + done, frame.size() - done);
      if (count > 0) {
        done += static_cast<size_t>(count);
      } else {
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, 10);
      }
    }
    return done == frame.size();
  }

  std::optional<SimMessage> Next(std::chrono::milliseconds timeout = kReplyTimeout) {
    return NextMatching([](const SimMessage&) { return true; }, timeout);
  }

  /// Reads until a message satisfies `match`, discarding the ones before it.
  std::optional<SimMessage> NextMatching(const std::function<bool(const SimMessage&)>& match,
                                         std::chrono::milliseconds timeout = kReplyTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::optional<SimMessage> message = receiver_.NextMatching(match, 0ms)) return message;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count > 0) receiver_.Feed(buffer, static_cast<int>(count));
    }
  }

  int Errors() { return receiver_.Errors(); }

 private:
  int fd_;
  HostReceiver receiver_;
};

}  // namespace tola::sim::test

namespace tola::sim {
// Lets GoogleTest print a message that failed a comparison.
inline void PrintTo(const SimMessage& message, std::ostream* out) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", message.type);
  *out << "type " << text << " data";
  for (uint8_t byte : message.data) {
    std::snprintf(text, sizeof text, " %02X", byte);
    *out << text;
  }
}
}  // namespace tola::sim
