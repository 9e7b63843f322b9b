// The firmware tool's costs.
//
// BM_ProgramImage/<record bytes>: a 64 KiB image in records of that many data bytes (250 is the
// most a record of 255 bytes carries), programmed into the simulated adapter behind the fake USB
// back end by the reprogramming procedure, its steps run back to back (each step waits only for the
// adapter's answer). Reported: the wall time of the whole update (manual time, seconds), the steps
// it took, and `at_30ms_steps`, the time the same steps take on the window's 30 ms timer (steps x
// 30 ms) — the figure a user sees.
//
// BM_LoadAndCheck/<file>: a firmware file at the 16 MiB bound read and checked as "Start" does
// (TFirmwareFile::Load, then Check). 0: the whole flash (720,896 bytes), one byte to a record,
// under linear address records, with comment lines up to the bound: the largest file that passes.
// 1: 16 MiB of empty lines, the most lines a file within the bound can hold (refused for holding
// no records, after the whole check). 2: the whole flash in records of 250 bytes (2 MB), a usual
// file. 3: 16 MiB of header lines ("k=1") after the header's own keys, then the end-of-file record
// (passes). 4: 16 MiB of the shortest record lines (":", refused at its first). 5: a header,
// one record line of 10 MB (refused: more than 255 bytes) and the end-of-file record. Reported: the
// time per load and check (ms), the lines, `peak_mb`, how far the process's peak resident memory
// rose above what it held before, and `x_read`, the time against reading the file's bytes into
// memory alone (the baseline, best of five in the same run).
//
// BM_ReadHeader/<file>: the header read that every change of the file name makes, on the same
// files.
//
// BM_StartFile/<file>: "Start" in the main window, with the simulated adapter selected, up to the
// question whether to go on (answered No) or the refusal: the file loaded and checked, then the
// window's next turn, which lays out the "Hex File" view, and that tab shown. Reported: the time
// (ms), `peak_mb`, as above, and `rows`, the lines the "Hex File" view holds.
//
// BM_ShowRecords: the 720,896 records of file 0 handed to the "Hex File" tab's view and painted.
//
// BM_TraceLines: 100,000 trace lines (about 2.5 minutes of an adapter's 700 frames/s) appended to
// the main window's "ZEL Messaging" box (every other one red), in view on its tab, on the window
// thread of an offscreen window. Reported: lines per second, the time for all 100,000 (manual
// time, seconds), `lines_kept`, the lines the box holds at the end, and `grew_mb`, how far the
// process's resident memory rose from before the window was made to after the last line.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "flashtool/DeviceIo.h"
#include "flashtool/FirmwareFile.h"
#include "flashtool/Mainunit.h"
#include "flashtool/RecordLines.h"
#include "flashtool/UpdateProcedure.h"
#include "platform/usb/FakeUsb.h"
#include "sim/SimAdapter.h"
#include "sim/SimUsbAdapter.h"
#include "tests/helpers/FakeUsbAdapter.h"
#include "tests/helpers/ProcessUntil.h"
#include "wire/EncodeFrame.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageTable.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPath[] = "/sys/devices/bench/1-1";

std::vector<std::string> ImageRecords(int recordBytes) {
  std::vector<std::string> lines;
  for (uint32_t address = 0; address < 0x10000; address += recordBytes) {
    const int count = std::min<int>(recordBytes, 0x10000 - address);
    std::vector<uint8_t> record{static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address), 0x00};
    for (int i = 0; i < count; ++i) record.push_back(static_cast<uint8_t>(address + i));
    uint8_t sum = 0;
    for (const uint8_t byte : record) sum += byte;
    record.push_back(static_cast<uint8_t>(-sum));
    std::string line = ":";
    char hex[3];
    for (const uint8_t byte : record) {
      std::snprintf(hex, sizeof hex, "%02X", byte);
      line += hex;
    }
    lines.push_back(line);
  }
  lines.push_back(":00000001FF");
  return lines;
}

// The window's part of an update without a window: frames out through the device I/O, answers
// in through the decoder, each step once the previous one has been answered.
class BenchHost : public tola::flash::TUpdateHost {
 public:
  explicit BenchHost(std::shared_ptr<tola::TUsbHost> host)
      : io_(
            host, nullptr,
            [this](uint64_t, std::vector<uint8_t> block) {
              std::lock_guard lock(mutex_);
              blocks_.push_back(std::move(block));
              arrived_.notify_all();
            },
            [](uint64_t) {}) {
    io_.Open(kPath, tola::flash::dkFileClass);
    decoder_.OnFrame = [this](const uint8_t* payload, int length) {
      procedure->AdapterMessageReceived(payload, length);
    };
  }
  // Feeds what has arrived; waits a little for an answer when the procedure waits for one.
  void Pump(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait)
      arrived_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !blocks_.empty(); });
    std::deque<std::vector<uint8_t>> blocks;
    blocks.swap(blocks_);
    lock.unlock();
    for (const auto& block : blocks) decoder_.Feed(block.data(), static_cast<int>(block.size()));
  }

  bool IsDeviceOpen() const override { return io_.IsOpen(); }
  void SendAdapterMessage(const uint8_t* payload, int length) override {
    uint8_t frame[2048];
    int frameLength = 0;
    if (tola::EncodeFrame(payload, length, frame, sizeof frame, frameLength)) {
      io_.Send(frame, frameLength);
    }
  }
  bool FindAndSelectDevice(const std::string&) override { return io_.IsOpen(); }
  void SetProgress(int) override {}
  void UpdateFinished(bool ok) override { success = ok; }

  tola::flash::TUpdateProcedure* procedure = nullptr;
  bool success = false;

 private:
  tola::flash::TDeviceIo io_;
  tola::TFrameDecoder decoder_{tola::TFrameDecoder::kToolBufferSize};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> blocks_;
};

void BM_ProgramImage(benchmark::State& state) {
  const tola::flash::TRecordLines records(ImageRecords(static_cast<int>(state.range(0))));
  int steps = 0;
  for (auto _ : state) {
    auto adapter = std::make_shared<tola::sim::SimAdapter>();
    auto usb = std::make_shared<tola::fake::TFakeUsbHost>();
    tola::sim::SimUsbAdapter bridge(adapter, usb->AddDevice(tola::test::FakeAdapterSetup(
                                                 tola::test::UsbKind::FileClass, kPath)));
    BenchHost host(usb);
    tola::TSystemTickSource ticks;
    tola::flash::TUpdateProcedure procedure(host, ticks);
    host.procedure = &procedure;

    const auto start = Clock::now();
    procedure.Start(0, kPath, 1, records);
    steps = 0;
    while (procedure.Running()) {
      procedure.Tick();
      ++steps;
      const auto waiting = procedure.State();
      host.Pump(waiting == tola::flash::usWaitReprogram || waiting == tola::flash::usWaitErase ||
                waiting == tola::flash::usWaitRecord || waiting == tola::flash::usWaitNormal);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!host.success || adapter->FlashImage().size() != 0x10000) {
      state.SkipWithError("the image was not programmed");
      return;
    }
  }
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["steps"] = steps;
  state.counters["at_30ms_steps"] = steps * 0.030;
}
BENCHMARK(BM_ProgramImage)->Arg(16)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string RecordLine(const std::vector<uint8_t>& bytes) {
  std::string line = ":";
  char hex[3];
  uint8_t sum = 0;
  for (const uint8_t byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", byte);
    line += hex;
    sum = static_cast<uint8_t>(sum + byte);
  }
  std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(-sum));
  return line + hex;
}

// The whole flash in records of `recordBytes` data bytes, each line ended by CR LF.
std::string FlashImageText(uint32_t recordBytes) {
  std::string text = "[Hex File Information]\r\nFirmwareVersion=9.99\r\nSectors=0x7FF\r\n";
  constexpr uint32_t kFlashBytes = tola::kFlashSectorCount * tola::kFlashSectorSize;
  for (uint32_t address = 0; address < kFlashBytes;) {
    if (address % 0x10000 == 0) {
      text += RecordLine({2, 0, 0, 4, 0, static_cast<uint8_t>(address >> 16)}) + "\r\n";
    }
    const uint32_t count = std::min(recordBytes, 0x10000 - address % 0x10000);
    std::vector<uint8_t> record{static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address), 0};
    for (uint32_t i = 0; i < count; ++i) record.push_back(static_cast<uint8_t>(address + i));
    text += RecordLine(record) + "\r\n";
    address += count;
  }
  return text + ":00000001FF\r\n";
}

std::string BenchFileText(int64_t kind) {
  constexpr size_t kBound = tola::flash::kMaxFirmwareFileBytes;
  if (kind == 1) return std::string(kBound, '\n');
  if (kind == 2) return FlashImageText(250);
  if (kind == 3) {
    std::string text =
        "[Hex File Information]\r\nReleaseDate=2026-11-02\r\nFirmwareVersion=9.99\r\n"
        "Sectors=0x10\r\n";
    const std::string eof = ":00000001FF\r\n";
    while (text.size() + 4 + eof.size() <= kBound) text += "k=1\n";
    return text + std::string(kBound - eof.size() - text.size(), '\n') + eof;
  }
  if (kind == 4) {
    std::string text = "[Hex File Information]\n";
    while (text.size() + 2 <= kBound) text += ":\n";
    return text;
  }
  if (kind == 5) {
    return "[Hex File Information]\nSectors=0x10\n:" + std::string(10'000'000, '0') +
           "\n:00000001FF\n";
  }
  std::string text = FlashImageText(1);
  const std::string comment = "; " + std::string(96, '-') + "\r\n";
  while (text.size() + comment.size() <= tola::flash::kMaxFirmwareFileBytes) text += comment;
  return text + std::string(tola::flash::kMaxFirmwareFileBytes - text.size(), '\n');
}

// The peak resident memory (VmHWM) in bytes; ResetPeakMemory starts it again from now.
long long PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long kb = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kb) return kb * 1024;
  }
  return 0;
}
long long ResidentMemory() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
void ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A bench file written for one benchmark and removed after it.
class BenchFile {
 public:
  explicit BenchFile(int64_t kind)
      : path_(std::string(P_tmpdir) + "/flash-bench-" + std::to_string(getpid()) + "-" +
              std::to_string(kind) + ".kbn"),
        text_(BenchFileText(kind)) {
    std::ofstream(path_, std::ios::binary) << text_;
  }
  ~BenchFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }
  const std::string& Text() const { return text_; }

 private:
  std::string path_;
  std::string text_;
};

void BM_LoadAndCheck(benchmark::State& state) {
  const BenchFile bench(state.range(0));
  double readSeconds = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    std::ifstream stream(bench.Path(), std::ios::binary);
    std::string bytes(bench.Text().size(), '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
    readSeconds =
        std::min(readSeconds, std::chrono::duration<double>(Clock::now() - start).count());
  }
  long long peak = 0;
  bool passed = false;
  double seconds = 0;
  for (auto _ : state) {
    malloc_trim(0);  // memory freed before is not counted as held
    ResetPeakMemory();
    const long long before = ResidentMemory();
    const auto start = Clock::now();
    const auto file = tola::flash::TFirmwareFile::Load(bench.Path());
    passed = file && !file->Check();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    peak = std::max(peak, PeakMemory() - before);
    benchmark::DoNotOptimize(passed);
  }
  const int64_t kind = state.range(0);
  if (passed != (kind == 0 || kind == 2 || kind == 3)) {
    state.SkipWithError("the check did not decide as expected");
  }
  const std::string& text = bench.Text();
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024 * 1024);
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["x_read"] = seconds / static_cast<double>(state.iterations()) / readSeconds;
}
BENCHMARK(BM_LoadAndCheck)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadHeader(benchmark::State& state) {
  const BenchFile bench(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tola::flash::TFirmwareFile::ReadHeader(bench.Path()));
  }
}
BENCHMARK(BM_ReadHeader)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(5);

// Says No to the question and records that it was asked or what was refused.
class BenchDialogs : public tola::flash::TUserDialogs {
 public:
  void Inform(QWidget*, const QString&, const QString&) override { ++refused; }
  void Error(QWidget*, const QString&, const QString&) override { ++refused; }
  bool Ask(QWidget*, const QString&, const QString&) override {
    ++asked;
    return false;
  }
  QString ChooseFirmwareFile(QWidget*) override { return {}; }
  int asked = 0;
  int refused = 0;
};

void BM_StartFile(benchmark::State& state) {
  const BenchFile bench(state.range(0));
  auto adapter = std::make_shared<tola::sim::SimAdapter>();
  auto usb = std::make_shared<tola::fake::TFakeUsbHost>();
  tola::sim::SimUsbAdapter bridge(
      adapter, usb->AddDevice(tola::test::FakeAdapterSetup(tola::test::UsbKind::FileClass, kPath)));
  auto dialogs = std::make_shared<BenchDialogs>();
  tola::flash::TMainFormOptions options;
  options.host = usb;
  options.ticks = std::make_shared<tola::TSystemTickSource>();
  options.dialogs = dialogs;
  options.arguments = {"-d"};  // the "Hex File" tab can be shown
  tola::flash::TMainForm window(options);
  window.show();
  window.SearchTimerTimer();
  tola::test::ProcessUntil(
      [&] {
        return window.IsDeviceOpen() && window.Devices().SelectedItem() != nullptr &&
               window.Devices().SelectedItem()->image != tola::flash::miUnknown;
      },
      std::chrono::seconds(10));
  if (!window.IsDeviceOpen()) {
    state.SkipWithError("the simulated adapter was not opened");
    return;
  }
  window.FileNameEdit()->setText(QString::fromStdString(bench.Path()));
  const auto* records = window.findChild<QAbstractItemView*>("FileContents");
  long long peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    ResetPeakMemory();
    const long long before = ResidentMemory();
    window.btnStartClick();
    // The window's next turn lays the "Hex File" view out, and the user looks at it.
    QApplication::processEvents();
    window.Pages()->setCurrentIndex(2);
    QApplication::processEvents();
    peak = std::max(peak, PeakMemory() - before);
    window.Pages()->setCurrentIndex(0);
  }
  state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["rows"] = records->model()->rowCount();
  state.counters["asked"] = dialogs->asked;
  state.counters["refused"] = dialogs->refused;
}
BENCHMARK(BM_StartFile)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShowRecords(benchmark::State& state) {
  const auto file = tola::flash::TFirmwareFile::Load(BenchFile(0).Path());
  tola::flash::TRecordLinesView view;
  view.resize(600, 300);
  view.show();
  for (auto _ : state) {
    view.SetLines(file->Records());
    QApplication::processEvents();
    state.PauseTiming();
    view.Clear();
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(file->Records().size());
}
BENCHMARK(BM_ShowRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TraceLines(benchmark::State& state) {
  constexpr int kLines = 100000;
  tola::flash::TMainFormOptions options;
  options.host = std::make_shared<tola::fake::TFakeUsbHost>();
  options.ticks = std::make_shared<tola::TSystemTickSource>();
  options.arguments = {"-d"};
  long long grew = 0;
  int kept = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const long long before = ResidentMemory();
    tola::flash::TMainForm window(options);
    window.show();
    window.Pages()->setCurrentIndex(1);  // the trace in view, as a user watching it
    QApplication::processEvents();
    const std::vector<uint8_t> frame{0x7E, 0xA5, 0x11, 0x09, 0x04, 0x00, 0x10, 0x00,
                                     0x01, 0x02, 0x03, 0x04, 0xE2, 0xE6, 0x7E, 0xA6};
    const QString line = QString::fromStdString(
        tola::flash::FormatSentLine(frame.data(), static_cast<int>(frame.size()), 123456));
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      window.AddTraceLine(line, i % 2 == 1);
      if (i % 100 == 99) QApplication::processEvents();  // painted as it goes
    }
    QApplication::processEvents();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    malloc_trim(0);
    grew = std::max(grew, ResidentMemory() - before);
    kept = window.findChild<QPlainTextEdit*>()->document()->blockCount();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["lines_kept"] = kept;
  state.counters["grew_mb"] = static_cast<double>(grew) / 1e6;
}
BENCHMARK(BM_TraceLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
