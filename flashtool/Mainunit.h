/**
 * @brief Kivren's main window: the list of attached adapters, the firmware file, the update with
 * its progress, the trace of frames and the loaded record lines.
 *
 * The window owns the device I/O (DeviceIo), the device list (DeviceList) and the reprogramming
 * procedure (UpdateProcedure), and does all their work on its own thread: blocks read by the
 * device's read thread arrive as queued calls carrying the bytes, and a block from a device that
 * is no longer the open one is dropped.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flashtool/DeviceIo.h"
#include "flashtool/DeviceList.h"
#include "flashtool/UpdateProcedure.h"
#include "platform/Tick.h"
#include "wire/FrameDecoder.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeWidget;

namespace tola::theme {
class TThemeManager;
}

namespace tola::flash {

class TProgressForm;
class TRecordLinesView;
class TTraceView;

/// The message boxes and the file dialog, so tests answer them without a user.
class TUserDialogs {
 public:
  virtual ~TUserDialogs() = default;
  /// An OK box without an icon.
  virtual void Inform(QWidget* parent, const QString& text, const QString& caption) = 0;
  /// An OK box with the error icon.
  virtual void Error(QWidget* parent, const QString& text, const QString& caption) = 0;
  /// Yes and No; @returns true for Yes.
  virtual bool Ask(QWidget* parent, const QString& text, const QString& caption) = 0;
  /// The firmware file dialog; @returns the chosen file's full name, empty when cancelled.
  virtual QString ChooseFirmwareFile(QWidget* parent) = 0;
};

/// The dialogs of the desktop.
std::shared_ptr<TUserDialogs> DesktopDialogs();

/// What the tool says when memory runs out: the step that needed it is dropped, the tool goes on.
inline constexpr char kOutOfMemoryText[] =
    "There is not enough memory: what the tool was doing has stopped. Close other programs and "
    "try again.";

struct TMainFormOptions {
  std::shared_ptr<TUsbHost> host;
  TDeviceIo::TWinUsbLoader loadWinUsb;
  std::shared_ptr<const TTickSource> ticks;
  std::shared_ptr<TUserDialogs> dialogs;
  /// The command line after the program's name: "-d" or "/d" shows the trace tabs, anything else
  /// is the firmware file's name (the last one counts).
  QStringList arguments;
  /// The update's step period. Only tests change it: the step limits count steps, and a machine
  /// under load may take longer than a few 30 ms steps to carry an acknowledgement through.
  uint32_t updateIntervalMs = TUpdateProcedure::kTimerInterval;
};

class TMainForm : public QWidget, private TUpdateHost {
 public:
  static constexpr int kClientWidth = 628;
  static constexpr int kClientHeight = 288;
  static constexpr int kSearchIntervalMs = 500;

  explicit TMainForm(TMainFormOptions options);
  ~TMainForm() override;

  // Device I/O.
  void FindDevices();
  void OpenDevice(const std::string& path, TDeviceKind kind);
  void CloseDevice();
  bool IsDeviceOpen() const override;
  void SendRaw(const uint8_t* bytes, int count);
  void SendAdapterMessage(const uint8_t* payload, int length) override;
  /// A USB device left the machine (udev monitor): closes it if it is the open one.
  void DeviceRemoved(const std::string& path);

  // Handlers, public so tests drive them as the timers and the user do.
  void SearchTimerTimer();
  void UpdateTimerTimer();
  void btnStartClick();
  void SelectDevice(size_t index);

  // What tests look at.
  const TDeviceList& Devices() const { return devices_; }
  const TUpdateProcedure& Procedure() const { return procedure_; }
  const TDeviceIo& Io() const { return io_; }
  QString TraceText() const;
  QStringList FileContentsLines() const;
  QLineEdit* FileNameEdit() const { return ebFileName_; }
  QTabWidget* Pages() const { return pageControl_; }
  QTreeWidget* DeviceListView() const { return devListView_; }
  QProgressBar* ProgressBar() const { return progressBar_; }
  QLabel* FileDateLabel() const { return fileDate_; }
  QLabel* FileVersionLabel() const { return fileVer_; }
  TProgressForm* ProgressForm() const { return progressForm_; }
  theme::TThemeManager* ThemeManager() const { return themeManager_; }
  /// Appends a trace line, as every frame does (for the benchmark).
  void AddTraceLine(const QString& line, bool red);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildWidgets();
  /// Sizes the columns and the window to the texts at the current font.
  void FitToFont();
  /// Each column as wide as its header and texts, at least its design width; `onlyWiden` keeps a
  /// column that is wider already (the user's width).
  void FitColumns(bool onlyWiden);
  void FormShow();
  void ebFileNameChange();
  void btnBrowseClick();
  void OnViewSelectionChanged();
  void RxData(uint64_t generation, const std::vector<uint8_t>& block);
  void DeviceGone(uint64_t generation);
  void AdapterMessageReceived(const uint8_t* payload, int length);
  void RefreshListView();
  void SendFixed(std::initializer_list<uint8_t> payload);

  // TUpdateHost
  bool FindAndSelectDevice(const std::string& path) override;
  void SetProgress(int percent) override;
  void UpdateFinished(bool success) override;

  TMainFormOptions options_;
  TDeviceIo io_;
  TDeviceList devices_;
  TFrameDecoder decoder_{TFrameDecoder::kToolBufferSize};
  TUpdateProcedure procedure_;
  bool shown_ = false;
  bool refreshing_ = false;

  QTabWidget* pageControl_ = nullptr;
  QWidget* tabSheet1_ = nullptr;
  QWidget* tabSheet2_ = nullptr;
  QWidget* tabSheet3_ = nullptr;
  QTreeWidget* devListView_ = nullptr;
  QLineEdit* ebFileName_ = nullptr;
  QToolButton* btnBrowse_ = nullptr;
  QLabel* fileDate_ = nullptr;
  QLabel* fileVer_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QPushButton* btnStart_ = nullptr;
  QPushButton* btnClose_ = nullptr;
  TTraceView* msgs_ = nullptr;
  TRecordLinesView* fileContents_ = nullptr;
  QTimer* updateTimer_ = nullptr;
  QTimer* searchTimer_ = nullptr;
  TProgressForm* progressForm_ = nullptr;
  theme::TThemeManager* themeManager_ = nullptr;
};

}  // namespace tola::flash
