// The USB links' receive path and the cost of searching, measured by hand (never by ctest):
//
//   usb_bench [--benchmark_filter=...]
//
// 1. Throughput and latency from a fake device to the frame decoder, per link kind (file class,
//    WinUSB, FTDI): blocks of J1939 frames pushed into the fake device's IN side until the decoder
//    has them all; one frame at a time for the latency. Baseline: the same frames fed straight to
//    the decoder (what the decoding alone costs).
// 2. Idle CPU of a searching server: the request server with all four links in their entries and
//    no device anywhere (the real USB back end and converter library, with an empty sysfs tree,
//    which also hides the machine's USB devices), as a share of one core over 5 s: USB searches
//    woken by the udev monitor (none can be had with a hidden tree: skipped); by the polling
//    fallback (one listing of the tree's USB devices per 15 ms); and each link enumerating every
//    15 ms by itself. Baseline: the server with an empty link table.
// 3. The FTDI link through the real converter library (libftdi1) on a simulated FT232R under it
//    (tests/helpers/FakeFt232r.h; run under umockdev-wrapper, which plays the converter's udev
//    entry): the time from a frame's last byte reaching the converter to the decoder, one frame
//    on an idle line, and every frame while the line carries frames back to back at 588,207 bit/s
//    for 3 s. Percentiles in ms, and bytes the converter's 256-byte buffer had to drop. Baseline:
//    the converter's latency timer (1 ms), the least a short packet waits.
// 4. Idle cost of a connected server, per link: the request server with one link in its entry and
//    the simulated adapter behind it (the serial link on a pseudo-terminal; the file-class and
//    WinUSB links on the fake USB host; the FTDI link through libftdi1 on the simulated FT232R,
//    under umockdev-wrapper), no client, over 10 s: wake-ups a second and share of one core of the
//    server's threads (the simulator's own threads, named "sim-...", and the bench's are left out),
//    with each thread's wake-ups. The goal of a connected idle server: under 30/s and 0.3 %.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Percentile.h"
#include "ProcessAccount.h"
#include "links/FtdiConduit.h"
#include "links/SerialConduit.h"
#include "links/UsbConduit.h"
#include "links/WinUsbConduit.h"
#include "platform/usb/FakeFtdi.h"
#include "platform/usb/FakeUsb.h"
#include "platform/usb/UsbMonitor.h"
#include "server/Serverobj.h"
#include "sim/PtyAdapter.h"
#include "sim/SimUsbAdapter.h"
#include "tests/helpers/FakeFt232r.h"
#include "tests/helpers/FakeFt232rTestbed.h"
#include "tests/helpers/FakeUsbAdapter.h"
#include "tests/helpers/Frame.h"
#include "tests/helpers/ObjectPrefix.h"
#include "tests/helpers/TempDirectory.h"
#include "tests/helpers/Umockdev.h"
#include "tests/helpers/WaitUntil.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageTable.h"

namespace tola {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

enum Kind { kFileClass, kWinUsb, kFtdi };

Bytes Frame(uint8_t sequence) {
  return test::Frame({mtJ1939, 1, 0xF9, 0xFF, 0xFE, 0x18, sequence, 2, 3, 4, 5, 6, 7, 8});
}

// Counts decoded frames and lets the bench wait for a count.
class Sink {
 public:
  Sink() {
    decoder_.OnFrame = [this](const uint8_t*, int) {
      {
        std::lock_guard lock(mutex_);
        ++frames_;
      }
      arrived_.notify_all();
    };
  }
  TRxDataEvent Receiver() {
    return [this](const uint8_t* data, int count) { decoder_.Feed(data, count); };
  }
  void Feed(const uint8_t* data, int count) { decoder_.Feed(data, count); }
  bool WaitFor(uint64_t frames) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return frames_ >= frames; });
  }
  uint64_t Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  TFrameDecoder decoder_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint64_t frames_ = 0;
};

// One link of `kind` opened on its fake device, its receive closure feeding a Sink.
class LinkRig {
 public:
  explicit LinkRig(Kind kind) {
    if (kind == kFtdi) {
      converter_ = ftdi_->AddConverter({kAdapterFtdiId, "FT1", "/sys/devices/usb1/1-1", ""});
      link_ = std::make_unique<TFtdiConduit>(TFtdiLinkServices{ftdi_, {}, {}});
      link_->Open("588207", "");
    } else {
      arrivals_.SetHasMonitor(true);
      gadget_ = host_->AddDevice(test::FakeAdapterSetup(
          kind == kFileClass ? test::UsbKind::FileClass : test::UsbKind::WinUsb,
          "/sys/devices/usb1/1-1"));
      TUsbLinkServices services{host_, &arrivals_, {}, {}};
      if (kind == kFileClass) {
        link_ = std::make_unique<TUsbConduit>(services);
      } else {
        link_ = std::make_unique<TWinUsbConduit>(services);
      }
      test::WaitUntil([&] { return link_->Open("", ""); });
    }
    link_->SetOnReceive(sink_.Receiver());
  }
  ~LinkRig() { link_->SetOnReceive(nullptr); }

  bool Ready() { return link_->IsOpen(); }
  void ToDevice(const Bytes& bytes) {
    if (gadget_) gadget_->ToHost(bytes);
    if (converter_) converter_->ToHost(bytes);
  }
  Sink& Received() { return sink_; }

 private:
  std::shared_ptr<fake::TFakeUsbHost> host_ = std::make_shared<fake::TFakeUsbHost>();
  std::shared_ptr<fake::TFakeFtdiLibrary> ftdi_ = std::make_shared<fake::TFakeFtdiLibrary>();
  std::shared_ptr<fake::TFakeUsbGadget> gadget_;
  std::shared_ptr<fake::TFakeFtdiConverter> converter_;
  TUsbArrivals arrivals_;
  Sink sink_;
  std::unique_ptr<TConduit> link_;
};

constexpr int kFramesPerBlock = 100;

Bytes Block() {
  Bytes block;
  for (int i = 0; i < kFramesPerBlock; ++i) {
    const Bytes frame = Frame(static_cast<uint8_t>(i));
    block.insert(block.end(), frame.begin(), frame.end());
  }
  return block;
}

void BM_ReceiveThroughput(benchmark::State& state) {
  LinkRig rig(static_cast<Kind>(state.range(0)));
  if (!rig.Ready()) {
    state.SkipWithError("link did not open");
    return;
  }
  const Bytes block = Block();
  uint64_t expected = 0;
  for (auto _ : state) {
    rig.ToDevice(block);
    expected += kFramesPerBlock;
    if (!rig.Received().WaitFor(expected)) {
      state.SkipWithError("frames lost");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFramesPerBlock));
}
void PerKind(benchmark::internal::Benchmark* bench) {
  bench->ArgName("kind")->Arg(kFileClass)->Arg(kWinUsb)->Arg(kFtdi);
  bench->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ReceiveThroughput)->Apply(PerKind);

void BM_ReceiveLatency(benchmark::State& state) {
  LinkRig rig(static_cast<Kind>(state.range(0)));
  if (!rig.Ready()) {
    state.SkipWithError("link did not open");
    return;
  }
  const Bytes frame = Frame(1);
  uint64_t expected = 0;
  for (auto _ : state) {
    rig.ToDevice(frame);
    if (!rig.Received().WaitFor(++expected)) {
      state.SkipWithError("frame lost");
      return;
    }
  }
}
BENCHMARK(BM_ReceiveLatency)->Apply(PerKind);

// Baseline: the same blocks decoded on the bench's thread, no link in between.
void BM_DecoderBaseline(benchmark::State& state) {
  Sink sink;
  const Bytes block = Block();
  for (auto _ : state) sink.Feed(block.data(), static_cast<int>(block.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_DecoderBaseline)->Unit(benchmark::kMicrosecond);

// --- Idle CPU of a searching server ---

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A world of one measurement's own for the server in this process: its configuration folders in
// `folder`, no extra serial ports, a fresh object prefix, and an empty sysfs tree below `folder`
// unless `emptySysfs` is false (the testbed's sysfs is used instead).
void UseOwnWorld(const std::filesystem::path& folder, bool emptySysfs = true) {
  if (emptySysfs) {
    std::filesystem::create_directories(folder / "sys");
    setenv("TOLA_SYSFS_ROOT", (folder / "sys").c_str(), 1);
  }
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", folder.c_str(), 1);
  unsetenv("TOLA_EXTRA_PORTS");
  test::UseFreshObjectPrefix();
}

// kFallback: the polling monitor where no udev monitor can be had; kLinkPeriod: no monitor of
// any kind, each USB link enumerating on its own period (what a program without either does).
enum Search { kNoLinks, kMonitor, kFallback, kLinkPeriod };

void BM_SearchingServerIdleCpu(benchmark::State& state) {
  const auto search = static_cast<Search>(state.range(0));
  const test::TempDirectory sandbox;
  UseOwnWorld(sandbox.Path());

  // The process's signal, as the server's links and the converter list use it.
  TUsbArrivals& arrivals = UsbArrivals();
  arrivals.SetHasMonitor(false);
  std::unique_ptr<TUsbMonitor> monitor;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::unique_ptr<TUsbPollingMonitor> polling;
  if (search == kFallback) polling = std::make_unique<TUsbPollingMonitor>(arrivals);
  if (search == kMonitor) {
    monitor = TUsbMonitor::Create();
    if (!monitor) {
      state.SkipWithError("no udev monitor here");
      return;
    }
    arrivals.SetHasMonitor(true);
    // A program without an event loop reads the monitor on a thread of its own.
    reader = std::thread([&] {
      while (!stop) {
        pollfd readable{monitor->Fd(), POLLIN, 0};
        if (poll(&readable, 1, 200) == 1) monitor->Dispatch(arrivals, nullptr);
      }
    });
  }

  TLinkTable table;
  if (search != kNoLinks) {
    TUsbLinkServices usb{SystemUsbHost(), &arrivals, {}, {}};
    table[1].Create = [] {
      return std::unique_ptr<TConduit>(std::make_unique<TSerialConduit>(TDetectionSettings{}));
    };
    table[2].Create = [usb] {
      return std::unique_ptr<TConduit>(std::make_unique<TUsbConduit>(usb));
    };
    table[3].Create = [] {
      return std::unique_ptr<TConduit>(
          std::make_unique<TFtdiConduit>(TFtdiLinkServices{LoadFtdiLibrary(), {}, {}}));
    };
    table[3].Param1 = "588207";
    table[4].Create = [usb] {
      return std::unique_ptr<TConduit>(std::make_unique<TWinUsbConduit>(usb));
    };
  }
  auto server = std::make_unique<TTolaServer>(std::move(table));
  std::this_thread::sleep_for(500ms);  // start-up done
  double share = 0;
  for (auto _ : state) {
    const double cpu = ProcessCpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    share = (ProcessCpuSeconds() - cpu) / seconds;
  }
  server.reset();
  polling.reset();
  arrivals.SetHasMonitor(false);
  stop = true;
  if (reader.joinable()) reader.join();
  state.counters["cpu_percent_of_core"] = share * 100;
}
BENCHMARK(BM_SearchingServerIdleCpu)
    ->ArgName("search")
    ->Arg(kNoLinks)
    ->Arg(kMonitor)
    ->Arg(kFallback)
    ->Arg(kLinkPeriod)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- The FTDI link on a simulated FT232R at the adapter's line rate ---

// 588,207 bit/s, ten bits a byte.
constexpr double kLineBytesPerSecond = 58820.7;
using Clock = std::chrono::steady_clock;
using bench::Percentile;

// Frames with a 16-bit sequence number, and when each was complete on the converter.
class TimedLine {
 public:
  explicit TimedLine(size_t frames) : sent_(frames) {
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      if (length < 3) return;
      const size_t sequence = static_cast<size_t>(payload[1] << 8 | payload[2]);
      if (sequence >= sent_.size()) return;
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() - sent_[sequence]).count();
      std::lock_guard lock(mutex_);
      delays_.push_back(ms);
    };
  }
  TRxDataEvent Receiver() {
    return [this](const uint8_t* data, int count) { decoder_.Feed(data, count); };
  }
  static Bytes FrameOf(size_t sequence) {
    return test::Frame({mtJ1939, static_cast<uint8_t>(sequence >> 8),
                        static_cast<uint8_t>(sequence), 0xF9, 0xFF, 0xFE, 0x18, 1, 2, 3, 4, 5, 6, 7,
                        8});
  }
  // The converter gets frame `sequence` now.
  void Send(size_t sequence) {
    const Bytes frame = FrameOf(sequence);
    sent_[sequence] = Clock::now();
    test::ft232r::ToHost(frame.data(), frame.size());
  }
  size_t Received() {
    std::lock_guard lock(mutex_);
    return delays_.size();
  }
  std::vector<double> Delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  std::vector<Clock::time_point> sent_;  // written before the frame goes out
  TFrameDecoder decoder_;
  std::mutex mutex_;
  std::vector<double> delays_;
};

enum Load { kOneFrame, kFullLine };

void BM_FtdiLineRate(benchmark::State& state) {
  if (!test::UnderUmockdevWrapper()) {
    state.SkipWithError("run under umockdev-wrapper");
    return;
  }
  std::shared_ptr<TFtdiLibrary> library = LoadFtdiLibrary();
  if (!library) {
    state.SkipWithError("libftdi1 is not installed");
    return;
  }
  const test::Testbed testbed(umockdev_testbed_new());
  test::ft232r::AddToTestbed(testbed);
  test::ft232r::Reset();
  test::ft232r::SetReceiveCapacity(256);
  const auto load = static_cast<Load>(state.range(0));
  const Bytes sample = TimedLine::FrameOf(0);
  const auto frameTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(sample.size()) / kLineBytesPerSecond));
  const size_t frames =
      load == kOneFrame ? 200 : static_cast<size_t>(3.0 * kLineBytesPerSecond / sample.size());
  TimedLine line(frames);
  TFtdiConduit link(TFtdiLinkServices{library, {}, {}});
  link.SetOnReceive(line.Receiver());
  if (!link.Open("588207", "")) {
    state.SkipWithError("the converter did not open");
    return;
  }
  for (auto _ : state) {
    auto next = Clock::now();
    for (size_t i = 0; i < frames; ++i) {
      if (load == kOneFrame) {
        line.Send(i);
        test::WaitUntil([&] { return line.Received() == i + 1; });
        std::this_thread::sleep_for(3ms);  // an idle line between frames
      } else {
        next += frameTime;
        std::this_thread::sleep_until(next);
        line.Send(i);
      }
    }
    test::WaitUntil([&] { return line.Received() == frames; }, 10s);
  }
  link.SetOnReceive(nullptr);
  link.Close();
  const std::vector<double> delays = line.Delays();
  state.counters["p50_ms"] = Percentile(delays, 0.50);
  state.counters["p99_ms"] = Percentile(delays, 0.99);
  state.counters["max_ms"] = Percentile(delays, 1.0);
  state.counters["p99_over_latency_timer"] = Percentile(delays, 0.99) / 1.0;
  state.counters["frames_lost"] = static_cast<double>(frames - delays.size());
  state.counters["bytes_dropped"] = static_cast<double>(test::ft232r::Dropped());
}
BENCHMARK(BM_FtdiLineRate)
    ->ArgName("load")
    ->Arg(kOneFrame)
    ->Arg(kFullLine)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Idle cost of a connected server, per link ---

enum IdleLink { kIdleSerial, kIdleFileClass, kIdleWinUsb, kIdleFtdi };

// The server's threads of this process over `seconds`: the simulator's own threads and the
// bench's are left out.
bench::RunRates MeasureServerIdle(int seconds) {
  const pid_t self = getpid();
  const auto ours = [self](long tid, const bench::TaskAccount& account) {
    return tid != self && account.name.rfind("sim-", 0) != 0 && account.name != "ft232r-glue";
  };
  return bench::MeasureRuns(self, std::chrono::seconds(seconds), ours);
}

void BM_ConnectedServerIdle(benchmark::State& state) {
  const auto kind = static_cast<IdleLink>(state.range(0));
  const test::TempDirectory sandbox;
  std::unique_ptr<test::Testbed> testbed;
  if (kind == kIdleFtdi) {
    if (!test::UnderUmockdevWrapper()) {
      state.SkipWithError("run under umockdev-wrapper");
      return;
    }
    // The testbed's sysfs, where the converter is.
    unsetenv("TOLA_SYSFS_ROOT");
    testbed = std::make_unique<test::Testbed>(umockdev_testbed_new());
    test::ft232r::AddToTestbed(*testbed);
    test::ft232r::Reset();
  }
  UseOwnWorld(sandbox.Path(), kind != kIdleFtdi);

  auto adapter = std::make_shared<sim::SimAdapter>();
  std::unique_ptr<sim::PtyAdapter> pty;
  std::unique_ptr<sim::SimUsbAdapter> wiring;
  auto host = std::make_shared<fake::TFakeUsbHost>();
  TUsbArrivals arrivals;
  arrivals.SetHasMonitor(true);
  uint64_t output = 0;
  TLinkTable table;
  switch (kind) {
    case kIdleSerial: {
      pty = std::make_unique<sim::PtyAdapter>(adapter);
      TDetectionSettings settings;
      settings.DevicePort = pty->SlavePath();
      settings.AutoPortScan = false;
      table[1].Create = [settings] {
        return std::unique_ptr<TConduit>(std::make_unique<TSerialConduit>(settings));
      };
      break;
    }
    case kIdleFileClass:
    case kIdleWinUsb: {
      const test::UsbKind usb =
          kind == kIdleFileClass ? test::UsbKind::FileClass : test::UsbKind::WinUsb;
      wiring = std::make_unique<sim::SimUsbAdapter>(
          adapter, host->AddDevice(test::FakeAdapterSetup(usb, "/sys/devices/usb1/1-1")));
      const TUsbLinkServices services{host, &arrivals, {}, {}};
      table[usb == test::UsbKind::FileClass ? 2 : 4].Create = [services, usb] {
        if (usb == test::UsbKind::FileClass) {
          return std::unique_ptr<TConduit>(std::make_unique<TUsbConduit>(services));
        }
        return std::unique_ptr<TConduit>(std::make_unique<TWinUsbConduit>(services));
      };
      break;
    }
    case kIdleFtdi: {
      test::ft232r::SetOnFromHost([adapter](const uint8_t* data, size_t count) {
        adapter->FromHost(data, static_cast<int>(count));
      });
      output = adapter->AttachOutput([](const uint8_t* bytes, int count) {
        test::ft232r::ToHost(bytes, static_cast<size_t>(count));
      });
      table[3].Create = [] {
        return std::unique_ptr<TConduit>(
            std::make_unique<TFtdiConduit>(TFtdiLinkServices{LoadFtdiLibrary(), {}, {}}));
      };
      table[3].Param1 = "588207";
      break;
    }
  }
  auto server = std::make_unique<TTolaServer>(std::move(table));
  if (!test::WaitUntil([&] { return server->LinkState() == lsConnected; }, 30s)) {
    state.SkipWithError("the link did not come up");
    return;
  }
  std::this_thread::sleep_for(1s);  // past the link-up traffic
  bench::RunRates idle;
  for (auto _ : state) idle = MeasureServerIdle(10);
  server.reset();
  if (kind == kIdleFtdi) {
    adapter->DetachOutput(output);
    test::ft232r::SetOnFromHost(nullptr);
  }
  state.counters["wakeups_per_s"] = idle.wakeupsPerSecond;
  state.counters["cpu_percent_of_core"] = idle.cpuPercent;
  std::fprintf(stderr, "link %d, wake-ups/s by thread: %s\n", static_cast<int>(kind),
               idle.perThread.c_str());
}
BENCHMARK(BM_ConnectedServerIdle)
    ->ArgName("link")
    ->Arg(kIdleSerial)
    ->Arg(kIdleFileClass)
    ->Arg(kIdleWinUsb)
    ->Arg(kIdleFtdi)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tola

BENCHMARK_MAIN();
