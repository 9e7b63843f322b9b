// Preloaded into a server under test: the simulated FT232R (FakeFt232r.cpp) answers the libusb
// calls of the server and of the libftdi1 it loads, with the simulated adapter on its serial line.
// The adapter also sends a J1939 frame every 20 ms of its own accord, as a live bus does, so the
// server hears from it even when nothing the server writes arrives. A thread of this library takes
// the test's requests (halts, writes that time out) from the control block (Ft232rControl.h) and
// publishes the converter's counts there. Without TOLA_TEST_FT232R_CONTROL it does nothing of its
// own.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "sim/SimAdapter.h"
#include "tests/e2e/Ft232rControl.h"
#include "tests/helpers/FakeFt232r.h"
#include "wire/MessageTable.h"

namespace tola::test {
namespace {

constexpr auto kTurn = std::chrono::milliseconds(5);
constexpr int kTurnsPerFrame = 4;

class Glue {
 public:
  explicit Glue(TFt232rControl* control) : control_(control) {
    ft232r::SetOnFromHost([this](const uint8_t* data, size_t count) {
      adapter_.FromHost(data, static_cast<int>(count));
    });
    adapter_.AttachOutput(
        [](const uint8_t* bytes, int count) { ft232r::ToHost(bytes, static_cast<size_t>(count)); });
    thread_ = std::thread([this] { Run(); });
  }
  ~Glue() {
    stop_.store(true);
    thread_.join();
    ft232r::SetOnFromHost(nullptr);
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "ft232r-glue");
    // The server's stop signals go to its own handling, never to this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    uint32_t sequence = 0;
    for (int turn = 0; !stop_.load(); ++turn) {
      const uint32_t request = control_->Request.load();
      if (request != control_->Applied.load()) {
        ft232r::HaltIn(static_cast<ft232r::THalt>(control_->InHalt.load()));
        ft232r::HaltOut(static_cast<ft232r::THalt>(control_->OutHalt.load()));
        ft232r::StopTakingWrites(control_->OutTimesOut.load() != 0);
        control_->Applied.store(request);
      }
      if (turn % kTurnsPerFrame == 0) {
        // mtJ1939 on channel 1 from the node, PGN 0xFF00, priority 6, with a running number.
        adapter_.Inject(mtJ1939, {1, sim::SimAdapter::kNodeAddress, 0x00, 0xFF, 0x18,
                                  static_cast<uint8_t>(sequence),
                                  static_cast<uint8_t>(sequence >> 8), 0, 0, 0, 0, 0, 0});
        ++sequence;
      }
      const ft232r::TCounts counts = ft232r::Counts();
      control_->InTransfers.store(counts.InTransfers);
      control_->OutTransfers.store(counts.OutTransfers);
      control_->InStalls.store(counts.InStalls);
      control_->OutStalls.store(counts.OutStalls);
      control_->Clears.store(counts.Clears);
      control_->FromHost.store(counts.FromHost);
      control_->ToHost.store(counts.ToHost);
      control_->Opens.store(counts.Opens);
      control_->OutTimeouts.store(counts.OutTimeouts);
      std::this_thread::sleep_for(kTurn);
    }
  }

  TFt232rControl* control_;
  sim::SimAdapter adapter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TFt232rControl* MapControl() {
  const char* path = std::getenv("TOLA_TEST_FT232R_CONTROL");
  if (path == nullptr || path[0] == '\0') return nullptr;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* block = mmap(nullptr, sizeof(TFt232rControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return block == MAP_FAILED ? nullptr : static_cast<TFt232rControl*>(block);
}

// Made when the library is loaded, ended when it is unloaded at the process's end.
std::unique_ptr<Glue> glue;

__attribute__((constructor)) void Start() {
  if (TFt232rControl* control = MapControl()) glue = std::make_unique<Glue>(control);
}

__attribute__((destructor)) void End() {
  glue.reset();
}

}  // namespace
}  // namespace tola::test
