/**
 * @brief SIGTERM and SIGINT as events of the Qt main loop, so the program shuts down in order
 * (server stopped, shared objects released) when it is asked to stop.
 */
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace tola {

/// Blocks SIGTERM and SIGINT in the calling thread; call first in main, before any thread starts,
/// so every thread inherits the mask and only the notifier below receives them.
void BlockStopSignals();

class TStopSignalNotifier {
 public:
  /// @param[in] onStop runs on the main thread for each stop signal
  explicit TStopSignalNotifier(std::function<void()> onStop);
  ~TStopSignalNotifier();
  TStopSignalNotifier(const TStopSignalNotifier&) = delete;
  TStopSignalNotifier& operator=(const TStopSignalNotifier&) = delete;

  /// False when the signal descriptor could not be made (the signals then stay blocked).
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> onStop_;
};

}  // namespace tola
