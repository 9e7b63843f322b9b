/**
 * @brief A manual-reset event that a poll can wait on beside a device: an eventfd that stays
 * readable while the event is set.
 */
#pragma once

namespace tola {

class WakeEvent {
 public:
  /// Not set. @throws SystemError when no eventfd can be made (descriptor limit).
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  /// Sets the event; wakes every poll on Descriptor(). Never blocks or fails.
  void Set();
  /// Back to not set. Never blocks or fails.
  void Reset();
  bool IsSet() const;
  /// Readable while set; owned by the event, for poll only.
  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tola
