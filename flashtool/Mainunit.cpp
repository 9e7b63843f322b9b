/*
 * Runs the firmware-update window: it lists the attached adapters, reads the chosen file's header,
 * and drives an update while tracing every frame. Bytes come from the TDeviceIo read thread
 * through queued calls, so RxData runs on the window's thread. RxData drops blocks stamped with an
 * old generation and feeds the rest to the frame decoder. Each whole frame goes to
 * AdapterMessageReceived, which traces it, updates the device list and hands it to the update
 * procedure. The search timer refreshes the list between updates. Start loads and checks the file,
 * then lets the update timer tick the procedure until it calls UpdateFinished.
 */
#include "flashtool/Mainunit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "flashtool/FirmwareFile.h"
#include "flashtool/Progress.h"
#include "flashtool/RecordLines.h"
#include "flashtool/TraceView.h"
#include "theme/Thememgr.h"
#include "wire/EncodeFrame.h"
#include "wire/MessageTable.h"

namespace tola::flash {
namespace {

// The list's columns are at least this wide, and wider where a header or a value needs it.
constexpr int kColumnWidths[] = {150, 75, 75, 260};

// The images of the list: one shape, the mode's colour (TModeImage order).
QIcon ModeIcon(TModeImage image) {
  // The image's numeric value indexes this table with no bounds check, so TModeImage must keep
  // five values in this order.
  static const std::array<QColor, 5> colours{QColor(Qt::gray), QColor(Qt::green), QColor(Qt::cyan),
                                             QColor(Qt::red), QColor(Qt::yellow)};
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(Qt::black));
  painter.setBrush(colours[static_cast<size_t>(image)]);
  // The half-pixel origin puts the antialiased one-pixel outline on pixel centres, and the
  // 11-pixel circle leaves a margin inside the 16x16 pixmap.
  painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  return QIcon(pixmap);
}

// The real message boxes and file dialog, used whenever the options carry no other TUserDialogs.
class TDesktopDialogs : public TUserDialogs {
 public:
  void Inform(QWidget* parent, const QString& text, const QString& caption) override {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
  }
  void Error(QWidget* parent, const QString& text, const QString& caption) override {
    QMessageBox::critical(parent, caption, text);
  }
  bool Ask(QWidget* parent, const QString& text, const QString& caption) override {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    return box.exec() == QMessageBox::Yes;
  }
  QString ChooseFirmwareFile(QWidget* parent) override {
    QFileDialog dialog(parent);
    dialog.setNameFilters({"Software File (*.kbn)", "All Files (*)"});
    dialog.setDefaultSuffix("kbn");
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A cancelled dialog, or an accepted one with no selection, gives an empty string, which
    // btnBrowseClick treats as "keep the current name".
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().front()
               : QString();
  }
};

}  // namespace

std::shared_ptr<TUserDialogs> DesktopDialogs() {
  return std::make_shared<TDesktopDialogs>();
}

TMainForm::TMainForm(TMainFormOptions options)
    : options_(std::move(options)),
      io_(
          options_.host, options_.loadWinUsb,
          [this](uint64_t generation, std::vector<uint8_t> block) {
            // Runs on the read thread: the block is moved into the queued lambda, so the bytes
            // travel with the call and RxData sees them later on the window's thread, with the
            // generation of the open that read them.
            QMetaObject::invokeMethod(
                this, [this, generation, block = std::move(block)] { RxData(generation, block); },
                Qt::QueuedConnection);
          },
          [this](uint64_t generation) {
            // The loss report is queued the same way, so DeviceGone can compare its generation
            // with the device open when it finally runs.
            QMetaObject::invokeMethod(
                this, [this, generation] { DeviceGone(generation); }, Qt::QueuedConnection);
          }),
      procedure_(*this, *options_.ticks) {
  // A caller that leaves dialogs empty gets the desktop boxes, since every later use dereferences
  // options_.dialogs without a check.
  if (!options_.dialogs) options_.dialogs = DesktopDialogs();
  // Feed calls this once for each whole frame it finds, so frames are handled on the window's
  // thread, inside RxData.
  decoder_.OnFrame = [this](const uint8_t* payload, int length) {
    AdapterMessageReceived(payload, length);
  };
  BuildWidgets();
  // Paints the window's standard controls with the desktop's visual style when it has one.
  themeManager_ = new theme::TThemeManager(this);
  // The manager is parented to the window, which deletes it.
  themeManager_->Loaded();
}

TMainForm::~TMainForm() {
  // The read thread posts to this window: it ends before the window does.
  io_.Close();
}

void TMainForm::BuildWidgets() {
  setWindowTitle("Adapter Firmware Update");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);

  pageControl_ = new QTabWidget(this);
  tabSheet1_ = new QWidget;
  tabSheet2_ = new QWidget;
  tabSheet3_ = new QWidget;
  pageControl_->addTab(tabSheet1_, "Device Update");
  pageControl_->addTab(tabSheet2_, "ZEL Messaging");
  pageControl_->addTab(tabSheet3_, "Hex File");

  devListView_ = new QTreeWidget(tabSheet1_);

  devListView_->setObjectName("DevListView");
  devListView_->setColumnCount(4);
  devListView_->setHeaderLabels(
      {"Connected Devices", "App. Version", "Boot Version", "Device Path"});
  devListView_->setRootIsDecorated(false);
  devListView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  devListView_->setSelectionMode(QAbstractItemView::SingleSelection);
  devListView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  devListView_->setIconSize(QSize(16, 16));
  devListView_->setToolTip(
      "Operating Modes (Blue = Normal, Yellow = Reprogram, Red = Test, Gray = Unknown)");
  connect(devListView_, &QTreeWidget::itemSelectionChanged, this,
          &TMainForm::OnViewSelectionChanged);

  ebFileName_ = new QLineEdit(tabSheet1_);

  ebFileName_->setObjectName("ebFileName");
  connect(ebFileName_, &QLineEdit::textChanged, this, &TMainForm::ebFileNameChange);
  btnBrowse_ = new QToolButton(tabSheet1_);
  btnBrowse_->setObjectName("btnBrowse");
  btnBrowse_->setText("...");
  btnBrowse_->setToolTip("Browse...");
  connect(btnBrowse_, &QToolButton::clicked, this, &TMainForm::btnBrowseClick);

  auto* fileInfoPanel = new QFrame(tabSheet1_);
  fileInfoPanel->setFrameShape(QFrame::StyledPanel);
  auto* infoLayout = new QGridLayout(fileInfoPanel);
  fileDate_ = new QLabel("?", fileInfoPanel);
  fileDate_->setObjectName("FileDate");
  fileVer_ = new QLabel("?", fileInfoPanel);
  fileVer_->setObjectName("FileVer");
  // The file's own texts: markup in them is shown as it stands, never rendered.
  fileDate_->setTextFormat(Qt::PlainText);
  fileVer_->setTextFormat(Qt::PlainText);
  infoLayout->addWidget(new QLabel("Released Date", fileInfoPanel), 0, 0);
  infoLayout->addWidget(fileDate_, 0, 1);
  infoLayout->addWidget(new QLabel("Application Version", fileInfoPanel), 1, 0);
  infoLayout->addWidget(fileVer_, 1, 1);
  infoLayout->setColumnStretch(1, 1);

  progressBar_ = new QProgressBar(tabSheet1_);

  progressBar_->setObjectName("ProgressBar");
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  btnStart_ = new QPushButton("Start", tabSheet1_);
  btnStart_->setObjectName("btnStart");
  connect(btnStart_, &QPushButton::clicked, this, &TMainForm::btnStartClick);

  auto* update = new QGridLayout(tabSheet1_);
  update->addWidget(devListView_, 0, 0, 1, 3);
  update->addWidget(new QLabel("Firmware File Name", tabSheet1_), 1, 0);
  update->addWidget(ebFileName_, 1, 1);
  update->addWidget(btnBrowse_, 1, 2);
  update->addWidget(fileInfoPanel, 2, 0, 1, 3);
  auto* progressRow = new QHBoxLayout;
  progressRow->addWidget(new QLabel("Update Progress", tabSheet1_));
  progressRow->addWidget(progressBar_, 1);
  progressRow->addWidget(btnStart_);
  update->addLayout(progressRow, 3, 0, 1, 3);
  update->setRowStretch(0, 1);

  // Lucida Console where it is installed, otherwise the platform's fixed-width font, so the trace
  // and record columns line up.
  QFont fixed("Lucida Console");
  fixed.setStyleHint(QFont::Monospace);
  fixed.setFamilies(
      {"Lucida Console", QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  msgs_ = new TTraceView;
  msgs_->setObjectName("Msgs");
  msgs_->setFont(fixed);
  fileContents_ = new TRecordLinesView;
  fileContents_->setObjectName("FileContents");
  fileContents_->setFont(fixed);
  (new QVBoxLayout(tabSheet2_))->addWidget(msgs_);
  (new QVBoxLayout(tabSheet3_))->addWidget(fileContents_);

  btnClose_ = new QPushButton("Close", this);

  btnClose_->setObjectName("btnClose");
  connect(btnClose_, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  auto* form = new QVBoxLayout(this);
  form->addWidget(pageControl_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnClose_);
  form->addLayout(buttons);

  updateTimer_ = new QTimer(this);
  updateTimer_->setInterval(static_cast<int>(options_.updateIntervalMs));
  connect(updateTimer_, &QTimer::timeout, this, &TMainForm::UpdateTimerTimer);
  searchTimer_ = new QTimer(this);
  searchTimer_->setInterval(kSearchIntervalMs);
  connect(searchTimer_, &QTimer::timeout, this, &TMainForm::SearchTimerTimer);
  // The search starts with the window, before it is shown; its first turn fills the list.
  searchTimer_->start();

  progressForm_ = new TProgressForm(this);
  progressForm_->hide();
  // Fitting comes last because it needs the finished layout's minimum size.
  FitToFont();
}

void TMainForm::FitToFont() {
  FitColumns(false);
  // Room for the header and two devices, with the scroll bar the long paths bring.
  const int row =
      std::max(devListView_->fontMetrics().height() + 4, devListView_->iconSize().height() + 4);
  devListView_->setMinimumHeight(devListView_->header()->sizeHint().height() + 2 * row +
                                 devListView_->horizontalScrollBar()->sizeHint().height() +
                                 2 * devListView_->frameWidth());
  // The design size, or more where the desktop's font needs it.
  setFixedSize(QSize(kClientWidth, kClientHeight).expandedTo(layout()->minimumSize()));
}

void TMainForm::FitColumns(bool onlyWiden) {
  const QAbstractItemView& view = *devListView_;
  // kColumnWidths has four entries, one for each of the four columns set in BuildWidgets.
  for (int column = 0; column < devListView_->columnCount(); ++column) {
    const int contents =
        std::max(view.sizeHintForColumn(column), devListView_->header()->sectionSizeHint(column));
    // For example a 300-pixel path in column 3 beats its 260 floor; with onlyWiden and a user
    // width of 400, the column stays 400.
    int width = std::max(contents, kColumnWidths[column]);
    if (onlyWiden) width = std::max(width, devListView_->columnWidth(column));
    devListView_->setColumnWidth(column, width);
  }
}

void TMainForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The null check skips fitting for font changes that arrive before BuildWidgets has made the
  // list.
  if (event->type() == QEvent::FontChange && devListView_ != nullptr) FitToFont();
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show sets the tabs and the file name, so restoring a minimized window keeps
  // what the user changed.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TMainForm::FormShow() {
  pageControl_->setCurrentIndex(0);
  // The trace tabs stay hidden unless an argument is "-d" or "/d", in either case.
  pageControl_->setTabVisible(1, false);
  pageControl_->setTabVisible(2, false);
  for (const QString& argument : options_.arguments) {
    if (argument.compare("-d", Qt::CaseInsensitive) == 0 ||
        argument.compare("/d", Qt::CaseInsensitive) == 0) {
      pageControl_->setTabVisible(1, true);
      pageControl_->setTabVisible(2, true);
    } else {
      // Each setText fires textChanged, so every file name in the arguments is read in turn and
      // the last one stays.
      ebFileName_->setText(argument);
    }
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // During an update the user must confirm; No ignores the close and the update goes on.
  if (procedure_.InProgress() &&
      !options_.dialogs->Ask(this,
                             "Do you want to terminate the programming operation? The device may "
                             "not continue to operate properly.",
                             "Confirm Abort")) {
    event->ignore();
    return;
  }
  // Both timers stop before the device closes, so no update step or search turn runs against a
  // closed device.
  updateTimer_->stop();
  searchTimer_->stop();
  CloseDevice();
  progressForm_->hide();
  event->accept();
}

void TMainForm::ebFileNameChange() {
  // The labels go back to "?" first, so a name with no readable header, or one typed halfway,
  // shows no stale values.
  fileDate_->setText("?");
  fileVer_->setText("?");
  std::optional<TFirmwareHeader> header;
  try {
    // Runs on every edit of the name, so the header is read for each keystroke.
    header = TFirmwareFile::ReadHeader(ebFileName_->text().toStdString());
  } catch (const std::bad_alloc&) {
    return;  // the labels stay "?", and "Start" says what went wrong
  }
  if (header) {
    fileDate_->setText(QString::fromStdString(header->releaseDate));
    fileVer_->setText(QString::fromStdString(header->firmwareVersion));
  }
}

void TMainForm::btnBrowseClick() {
  const QString name = options_.dialogs->ChooseFirmwareFile(this);
  // The field always gets the absolute path of the chosen file.
  if (!name.isEmpty()) ebFileName_->setText(QFileInfo(name).absoluteFilePath());
}

// --- Device I/O ---

void TMainForm::FindDevices() {
  devices_.Merge(io_.FindDevices(), options_.ticks->Now());
  RefreshListView();
}

void TMainForm::OpenDevice(const std::string& path, TDeviceKind kind) {
  // A WinUSB device that will not open fails without a message box; other kinds tell the user.
  if (!io_.Open(path, kind) && kind != dkWinUsb) {
    options_.dialogs->Error(this, "Can't open handle to USB QPX device", "Error");
  }
}

void TMainForm::CloseDevice() {
  io_.Close();
}

bool TMainForm::IsDeviceOpen() const {
  return io_.IsOpen();
}

void TMainForm::DeviceRemoved(const std::string& path) {
  // Closes only when the removed path is exactly the open device's path.
  if (io_.IsOpen() && io_.OpenPath() == path) CloseDevice();
}

void TMainForm::DeviceGone(uint64_t generation) {
  // A loss queued by an earlier open carries an older generation and is ignored, so it cannot
  // close a device opened since.
  if (generation == io_.Generation() && io_.IsOpen()) CloseDevice();
}

void TMainForm::SendRaw(const uint8_t* bytes, int count) {
  // A success logs the sent bytes with the time; a failure logs a red line with the wait result,
  // the requested count and what was written.
  const TSendResult result = io_.Send(bytes, count);
  if (result.ok) {
    AddTraceLine(QString::fromStdString(FormatSentLine(bytes, count, options_.ticks->Now())),
                 false);
  } else {
    AddTraceLine(QString::fromStdString(FormatWriteFailure(result.waitResult, count, result.written,
                                                           result.transferred))
                     .trimmed(),
                 true);
  }
}

void TMainForm::SendAdapterMessage(const uint8_t* payload, int length) {
  // A payload whose frame does not fit in the 2048-byte buffer, or cannot be encoded, is neither
  // sent nor traced.
  std::array<uint8_t, 2048> frame{};
  int frameLength = 0;
  if (EncodeFrame(payload, length, frame.data(), static_cast<int>(frame.size()), frameLength)) {
    SendRaw(frame.data(), frameLength);
  }
}

void TMainForm::SendFixed(std::initializer_list<uint8_t> payload) {
  SendAdapterMessage(payload.begin(), static_cast<int>(payload.size()));
}

void TMainForm::RxData(uint64_t generation, const std::vector<uint8_t>& block) {
  if (generation != io_.Generation() || !io_.IsOpen()) return;  // from a device closed since
  decoder_.Feed(block.data(), static_cast<int>(block.size()));
}

void TMainForm::AdapterMessageReceived(const uint8_t* payload, int length) {
  // A reply counts as refused, and is traced in red, when it is an acknowledgement whose third
  // byte is 0, for example {mtAck, x, 0}; the length test keeps shorter replies from being read
  // past their end.
  const bool refused = payload[0] == mtAck && length >= 3 && payload[2] == 0;
  AddTraceLine(QString::fromStdString(FormatReceivedLine(payload, length, options_.ticks->Now())),
               refused);
  // The list is updated before the procedure sees the reply, so the procedure works with the new
  // versions and mode.
  if (devices_.ApplyReply(payload, length)) RefreshListView();
  procedure_.AdapterMessageReceived(payload, length);
}

void TMainForm::AddTraceLine(const QString& line, bool red) {
  msgs_->AddLine(line, red);
}

QString TMainForm::TraceText() const {
  return msgs_->toPlainText();
}

QStringList TMainForm::FileContentsLines() const {
  return fileContents_->Lines();
}

// --- The list ---

void TMainForm::RefreshListView() {
  // setSelected below fires itemSelectionChanged; the flag keeps OnViewSelectionChanged from
  // treating that as the user's choice and reopening the device.
  refreshing_ = true;
  const auto& items = devices_.Items();
  bool textsChanged = false;
  // Rows are kept by index, row i showing item i, so only the surplus rows at the end are deleted.
  while (devListView_->topLevelItemCount() > static_cast<int>(items.size())) {
    delete devListView_->takeTopLevelItem(devListView_->topLevelItemCount() - 1);
    textsChanged = true;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    QTreeWidgetItem* row = devListView_->topLevelItem(static_cast<int>(i));
    if (row == nullptr) row = new QTreeWidgetItem(devListView_);
    const std::string* texts[] = {&items[i].caption, &items[i].appVersion, &items[i].bootVersion,
                                  &items[i].path};
    for (int column = 0; column < 4; ++column) {
      const QString text = QString::fromStdString(*texts[column]);
      // An unchanged text is left alone, so a search turn with no news neither repaints it nor
      // refits the columns.
      if (row->text(column) == text) continue;
      row->setText(column, text);
      textsChanged = true;
    }
    row->setIcon(0, ModeIcon(items[i].image));
    row->setSelected(devices_.Selected() == i);
  }
  // Runs on every search turn: fitting only on new texts, and then only wider, keeps the widths
  // the user gives the columns.
  if (textsChanged) FitColumns(true);
  refreshing_ = false;
}

void TMainForm::OnViewSelectionChanged() {
  if (refreshing_) return;
  const QList<QTreeWidgetItem*> selected = devListView_->selectedItems();
  if (selected.isEmpty()) {
    // Ctrl+click took the selection away: "Start" has no device until one is selected again.
    devices_.Deselect();
    return;
  }
  const int index = devListView_->indexOfTopLevelItem(selected.front());
  // A click on the row that is already selected changes nothing, so the open device is not
  // reopened.
  if (index >= 0 && devices_.Selected() != static_cast<size_t>(index)) {
    SelectDevice(static_cast<size_t>(index));
  }
}

void TMainForm::SelectDevice(size_t index) {
  // When Select refuses the index, nothing is closed or opened.
  if (!devices_.Select(index)) return;
  RefreshListView();
  const TDeviceItem item = devices_.Items()[index];
  // The old device closes before the new one opens; the version and status requests that follow
  // bring the replies that fill in the row's versions and mode.
  CloseDevice();
  OpenDevice(item.path, item.kind);
  SendFixed({mtGetVersion});
  SendFixed({mtGetStatus});
}

void TMainForm::SearchTimerTimer() {
  // No search runs while an update is stepping, so the list and the open device stay as the
  // procedure left them.
  if (updateTimer_->isActive()) return;
  const auto before = devices_.Selected();
  const std::string selectedPath = devices_.SelectedItem() ? devices_.SelectedItem()->path : "";
  devices_.Merge(io_.FindDevices(), options_.ticks->Now());
  // When Sweep reports true, the open device is closed.
  if (devices_.Sweep(options_.ticks->Now())) CloseDevice();
  RefreshListView();
  const TDeviceItem* now = devices_.SelectedItem();
  // The device is opened when a selection appears where there was none, or when the selected row
  // now holds another path.
  if (now != nullptr && (!before || now->path != selectedPath)) SelectDevice(*devices_.Selected());
}

// --- The update ---

void TMainForm::btnStartClick() {
  const TDeviceItem* item = devices_.SelectedItem();
  if (item == nullptr) {
    options_.dialogs->Inform(this,
                             devices_.Empty() ? "A device could not be found to update."
                                              : "Please select a device to update.",
                             "Error");
    return;
  }
  if (!IsDeviceOpen()) {
    options_.dialogs->Inform(this, "The selected device is not communicating.", "Error");
    return;
  }
  // The procedure is given only the low byte of the device's mode.
  const auto mode = static_cast<uint8_t>(item->mode & 0xFF);
  const std::string devicePath = item->path;
  // Old record lines go before any check, so a refused start shows none from an earlier file.
  fileContents_->Clear();
  const std::string fileName = ebFileName_->text().toStdString();
  if (!QFileInfo(ebFileName_->text()).isFile()) {
    options_.dialogs->Inform(this, "Please select a firmware file.", "Error");
    ebFileName_->setFocus();
    return;
  }
  std::optional<TFirmwareFile> file;
  std::optional<std::string> why;
  try {
    file = TFirmwareFile::Load(fileName);
    // Check returns a reason only when the file is refused; running out of memory while loading or
    // checking stops the start with a message.
    if (file) why = file->Check();
  } catch (const std::bad_alloc&) {
    options_.dialogs->Inform(this, kOutOfMemoryText, "Error");
    return;
  }
  if (!file) {
    options_.dialogs->Inform(this, "The firmware file cannot be read.", "Error");
    return;
  }
  // A file that cannot be sent whole is refused before anything is erased, and its lines are not
  // shown: a file refused for its size or its lines may hold millions of them.
  if (why) {
    options_.dialogs->Inform(this, QString::fromStdString(*why), "Error");
    return;
  }
  fileContents_->SetLines(file->Records());
  if (!options_.dialogs->Ask(this,
                             "Are you sure you want to reprogram the device with this file " +
                                 ebFileName_->text() + "?",
                             "Confirm Update Operation")) {
    return;
  }
  // From here the update timer's ticks drive the procedure. The first tab is disabled so the
  // device, file and Start button cannot change, and the wait cursor holds until UpdateFinished.
  procedure_.Start(mode, devicePath, file->SectorMask(), file->Records());
  updateTimer_->start();
  tabSheet1_->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TMainForm::UpdateTimerTimer() {
  procedure_.Tick();
}

bool TMainForm::FindAndSelectDevice(const std::string& path) {
  devices_.Clear();
  FindDevices();
  // The list is rebuilt from a fresh search; when the path is not found, false goes back to the
  // procedure and nothing is selected.
  const auto index = devices_.Find(path);
  if (!index) return false;
  SelectDevice(*index);
  return true;
}

void TMainForm::SetProgress(int percent) {
  progressBar_->setValue(percent);
  // The window's bar and the progress form show the same percentage.
  progressForm_->SetPosition(percent);
}

void TMainForm::UpdateFinished(bool success) {
  // The timer stops before the modal box, whose event loop would otherwise keep ticking the
  // finished procedure.
  updateTimer_->stop();
  if (progressForm_->isVisible()) progressForm_->hide();
  if (success) {
    options_.dialogs->Inform(this, "The flash update completed successfully.", "Completed");
  } else {
    options_.dialogs->Inform(this,
                             "An error has been encountered while trying to reprogram the "
                             "device.\nTry the programming operation again or reset the device.",
                             "Error");
  }
  tabSheet1_->setEnabled(true);
  // The cursor is restored only when one is set, so a finish without a pushed cursor leaves the
  // cursor stack alone.
  if (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
  // Clearing empties the list, and RefreshListView deletes every row; the next search turn finds
  // the devices again.
  devices_.Clear();
  RefreshListView();
}

}  // namespace tola::flash
