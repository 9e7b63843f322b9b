/*
 * Delivers SIGTERM and SIGINT through a signalfd watched by a Qt socket notifier, so the stop
 * callback runs in the main loop; the signals must be blocked first (BlockStopSignals) or they
 * keep their default action.
 */
#include "platform/qt/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tola {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignalNotifier::TStopSignalNotifier(std::function<void()> onStop)
    : onStop_(std::move(onStop)) {
  const sigset_t set = StopSet();
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info;
    bool stop = false;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop = true;
    if (stop && onStop_) onStop_();
  });
}

TStopSignalNotifier::~TStopSignalNotifier() {
  // The notifier goes before its descriptor is closed.
  notifier_.reset();
  if (fd_ >= 0) close(fd_);
}

}  // namespace tola
