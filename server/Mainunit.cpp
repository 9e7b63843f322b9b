#include "server/Mainunit.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

#include "platform/qt/MainThread.h"
#include "server/About.h"
#include "server/ServerStatus.h"
#include "server/Serverobj.h"
#include "server/Settingsunit.h"
#include "wire/Zelipc.h"

namespace tola {
namespace {

// The design's sizes, in pixels of a small (8 pt) font. They are the least a window gets; a larger
// font grows every control from its own metrics, so no text is ever cut.
constexpr int kWidth = 494;
constexpr int kHeight = 200;
constexpr int kTextWidth = 150;
constexpr int kTextHeight = 21;
constexpr int kDescriptionWidth = 175;
constexpr int kValueWidth = 80;
constexpr int kListHeight = 170;
constexpr int kPanelWidth = 187;
// Padding around a text inside a frame, a list cell or a status-bar panel.
constexpr int kTextPadding = 12;

// Texts the sunken fields show at their longest in ordinary use: the states, a serial device and
// the serial link's description of it ("path : rate"), the simulated link's description and a
// version. A longer text (a /dev/serial/by-id/... path) widens its field when it comes.
constexpr const char* kFieldSamples[] = {
    "Searching",    "Connected", "/dev/ttyUSB10", "/dev/ttyUSB10 : 115200", "In-process simulation",
    "Version 10.05"};
// The widest value the list and the status bar show.
constexpr const char* kValueSamples[] = {"4294967295", "Not Available", "1000kbps"};
constexpr char kPanelSample[] = "Applications Connected:  16";

QLabel* SunkenText(QWidget* parent, const char* name) {
  auto* text = new QLabel(parent);
  text->setObjectName(name);
  text->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  const QFontMetrics metrics(text->font());
  int widest = 0;
  for (const char* sample : kFieldSamples) {
    widest = std::max(widest, metrics.horizontalAdvance(QString(sample)));
  }
  text->setMinimumSize(std::max(kTextWidth, widest + kTextPadding),
                       std::max(kTextHeight, metrics.height() + 2 * text->frameWidth() + 4));
  return text;
}

QLabel* Caption(QWidget* parent, const char* name, const char* text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

// The tray and window icon, drawn so the program needs no resource files.
QIcon ServerIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1f, 0x4e, 0x79));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(22);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "T");
  return QIcon(pixmap);
}

}  // namespace

TMainForm::TMainForm(TMainFormOptions options) : options_(std::move(options)) {
  BuildForm();
  dispatcher_ = std::make_unique<TQtMainThreadDispatcher>();
  hooks_ = std::make_unique<TDeviceRemovalHooks>(
      [dispatcher = dispatcher_.get()](std::function<void()> work) {
        dispatcher->Post(std::move(work));
      });

  const TTickSource& ticks = options_.Ticks != nullptr ? *options_.Ticks : SystemTicks();
  TLinkTable links;
  if (options_.BuildLinks) links = options_.BuildLinks(*hooks_);
  server_ = std::make_unique<TTolaServer>(std::move(links), options_.ServerWindow, ticks);
  source_ = std::make_unique<TServerStatusSource>(*server_);
  model_ = std::make_unique<TMainModel>(*source_, ticks);

  if (options_.LoggingSwitch || options_.Settings.Logging) cbLogging->setChecked(true);
  BuildTrayIcon(options_.Settings.TrayIconVisible);
  AboutDlg = new TAboutDlg(this);
  ShowView();
  Timer->start();
}

TMainForm::~TMainForm() {
  Timer->stop();
  // The server stops its threads and links first; only then may the hooks the links hold go.
  server_.reset();
  model_.reset();
  source_.reset();
  hooks_.reset();
  dispatcher_.reset();
}

void TMainForm::BuildForm() {
  setObjectName("MainForm");
  setWindowTitle("TOLA Server");
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ServerIcon());

  // Left: captions and sunken fields in a grid, the button below; right: the statistics list.
  auto* client = new QWidget(this);
  setCentralWidget(client);
  auto* columns = new QHBoxLayout(client);
  columns->setContentsMargins(8, 6, 4, 4);
  columns->setSpacing(6);
  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(4);
  fields->setVerticalSpacing(7);
  columns->addLayout(fields);
  fields->addWidget(Caption(client, "Label3", "Status"), 0, 0);
  stStatus = SunkenText(client, "stStatus");
  fields->addWidget(stStatus, 0, 1);
  fields->addWidget(Caption(client, "Label1", "Device"), 1, 0);
  stPort = SunkenText(client, "stPort");
  fields->addWidget(stPort, 1, 1);
  QLabel* baud = Caption(client, "Label2", "Baud");
  fields->addWidget(baud, 2, 0);
  baud->hide();
  stPortInfo = SunkenText(client, "stPortInfo");
  fields->addWidget(stPortInfo, 2, 1);
  QLabel* version = Caption(client, "Label4", "Version");
  fields->addWidget(version, 3, 0);
  version->hide();
  stVersion = SunkenText(client, "stVersion");
  fields->addWidget(stVersion, 3, 1);

  auto* buttons = new QHBoxLayout;
  btnSettings = new QPushButton("Options", client);
  btnSettings->setObjectName("btnSettings");
  btnSettings->setMinimumWidth(80);
  connect(btnSettings, &QPushButton::clicked, this, [this] { btnSettingsClick(); });
  buttons->addWidget(btnSettings);

  cbLogging = new QCheckBox("Logging", client);
  cbLogging->setObjectName("cbLogging");
  cbLogging->hide();
  buttons->addWidget(cbLogging);
  buttons->addStretch();
  fields->addLayout(buttons, 4, 1);
  fields->setRowMinimumHeight(4, 0);
  fields->setRowStretch(5, 1);
  connect(cbLogging, &QCheckBox::toggled, this, [this](bool on) {
    if (server_) server_->SetLogging(on);
  });

  StatsList = new QTreeWidget(client);
  StatsList->setObjectName("StatsList");
  StatsList->setColumnCount(2);
  StatsList->setHeaderLabels({"Description", "Value"});
  StatsList->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  StatsList->setRootIsDecorated(false);
  StatsList->setSelectionMode(QAbstractItemView::NoSelection);
  StatsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StatsList->setFocusPolicy(Qt::NoFocus);
  // FormCreate: the rows and their initial values.
  for (const char* description : TMainModel::RowDescriptions()) {
    auto* item = new QTreeWidgetItem(StatsList, QStringList{description, QString()});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  // Columns as wide as their longest text, never narrower than the design; the list wide enough
  // for both beside the vertical scroll bar.
  const QFontMetrics listMetrics(StatsList->font());
  int description = kDescriptionWidth;
  for (const char* text : TMainModel::RowDescriptions()) {
    description =
        std::max(description, listMetrics.horizontalAdvance(QString(text)) + kTextPadding);
  }
  int value = kValueWidth;
  for (const char* text : kValueSamples) {
    value = std::max(value, listMetrics.horizontalAdvance(QString(text)) + kTextPadding);
  }
  StatsList->setColumnWidth(0, description);
  StatsList->setColumnWidth(1, value);
  StatsList->header()->setStretchLastSection(false);
  // As high as the design, at least eight rows, and then up to the next whole row, so the row at
  // the bottom edge is never cut. Fixed: the window's height follows the list's, never the reverse.
  const int chrome = StatsList->header()->sizeHint().height() + 2 * StatsList->frameWidth();
  const int row = std::max(1, StatsList->sizeHintForRow(0));
  const int rows = std::max(8, (kListHeight - chrome + row - 1) / row);
  StatsList->setMinimumWidth(description + value +
                             StatsList->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                             2 * StatsList->frameWidth() + 4);
  StatsList->setFixedHeight(chrome + rows * row);
  columns->addWidget(StatsList, 1, Qt::AlignTop);

  StatusPanel0 = new QLabel(this);
  StatusPanel0->setObjectName("StatusPanel0");
  const int panel = std::max(
      kPanelWidth,
      QFontMetrics(StatusPanel0->font()).horizontalAdvance(QString(kPanelSample)) + kTextPadding);
  StatusPanel0->setFixedWidth(panel);
  StatusPanel1 = new QLabel(this);
  StatusPanel1->setObjectName("StatusPanel1");
  StatusPanel1->setFixedWidth(panel);
  statusBar()->addWidget(StatusPanel0);
  statusBar()->addWidget(StatusPanel1);
  statusBar()->setSizeGripEnabled(false);

  FitWindow();

  Timer = new QTimer(this);
  Timer->setInterval(static_cast<int>(TMainModel::kTimerMs));
  connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });
}

void TMainForm::BuildTrayIcon(bool visible) {
  PopupMenu = new QMenu(this);
  QAction* open = PopupMenu->addAction("Open");
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);  // the default item
  PopupMenu->setDefaultAction(open);
  QAction* about = PopupMenu->addAction("About...");
  QAction* exit = PopupMenu->addAction("Exit");
  connect(open, &QAction::triggered, this, [this] { Open1Click(); });
  connect(about, &QAction::triggered, this, [this] { About1Click(); });
  connect(exit, &QAction::triggered, this, [this] { RequestClose(); });

  TrayIcon = new QSystemTrayIcon(ServerIcon(), this);
  TrayIcon->setToolTip("TOLA Server");
  TrayIcon->setContextMenu(PopupMenu);
  connect(TrayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) Open1Click();
          });
  // A desktop without a notification area gets no icon: the server then stays out of sight.
  if (visible && QSystemTrayIcon::isSystemTrayAvailable()) TrayIcon->show();
}

TRemovalToken TMainForm::RegisterDeviceRemoval(const std::string& device,
                                               TDeviceRemovedEvent onRemoved) {
  return hooks_->Register(device, std::move(onRemoved));
}

void TMainForm::UnregisterDeviceRemoval(TRemovalToken token) {
  hooks_->Unregister(token);
}

void TMainForm::TimerTimer() {
  if (closing_) return;
  const bool exitNow = model_->Tick(isVisible());
  // Hidden (the usual case), nothing is drawn: the controls catch up when the window is shown.
  if (isVisible()) ShowView();
  // The model has cleared the id and found nobody left: no question to ask.
  if (exitNow) FinishClose(false);
}

void TMainForm::ShowView() {
  const TMainView& view = model_->View();
  ShowFieldText(stStatus, view.Status);
  ShowFieldText(stPort, view.Port);
  ShowFieldText(stPortInfo, view.PortInfo);
  ShowFieldText(stVersion, view.Version);
  StatusPanel0->setText(QString::fromStdString(view.ApplicationsConnected));
  for (int row = 0; row < TMainView::kRows; ++row) {
    StatsList->topLevelItem(row)->setText(1, QString::fromStdString(view.Values[row]));
  }
}

void TMainForm::ShowFieldText(QLabel* field, const std::string& value) {
  const QString text = QString::fromStdString(value);
  const QFontMetrics metrics(field->font());
  const int need = metrics.horizontalAdvance(text) + kTextPadding;
  if (need > field->minimumWidth()) {
    // The field grows, and the window with it, as far as the screen allows; it never shrinks
    // again, so a search that names ports of several lengths does not make the window jump.
    const int before = field->minimumWidth();
    field->setMinimumWidth(need);
    FitWindow();
    if (const QScreen* shown = screen()) {
      const int over = width() - shown->availableGeometry().width();
      if (over > 0) {
        field->setMinimumWidth(std::max(before, need - over));
        FitWindow();
      }
    }
  }
  // What does not fit even so is cut in the middle, where a device path's least telling part is,
  // and shown whole as the field's tool tip. The text starts half an "x" in from the frame; as
  // much again keeps its end off the far edge.
  const int room = field->contentsRect().width() - metrics.horizontalAdvance(QChar('x'));
  if (metrics.horizontalAdvance(text) <= room) {
    field->setText(text);
    field->setToolTip(QString());
  } else {
    field->setText(metrics.elidedText(text, Qt::ElideMiddle, room));
    field->setToolTip(text);
  }
}

void TMainForm::FitWindow() {
  // A field's new minimum reaches the window only once its layouts are worked out again; the
  // fields' own grid is among them.
  centralWidget()->layout()->invalidate();
  centralWidget()->layout()->activate();
  layout()->invalidate();
  layout()->activate();
  // Fixed, as the design's window is, at the size the font and the texts need and at least the
  // design's.
  setFixedSize(sizeHint().expandedTo(QSize(kWidth, kHeight)));
  centralWidget()->layout()->activate();
}

bool TMainForm::AskToClose() {
  auto* box = new QMessageBox(QMessageBox::Question, "Close TOLA Server",
                              "TOLA clients are still connected. Do you want to terminate the "
                              "server?",
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  question_ = box;
  return box->exec() == QMessageBox::Yes;
}

void TMainForm::RequestClose() {
  if (closing_) return;
  // Called from inside the question's own loop (the auto-exit) as well: the model decides.
  if (model_->CloseQuery([this] { return AskToClose(); })) FinishClose(true);
}

void TMainForm::Stop() {
  FinishClose(true);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (closing_ || model_->CloseQuery([this] { return AskToClose(); })) {
    event->accept();
    FinishClose(true);
  } else {
    event->ignore();
  }
}

void TMainForm::FinishClose(bool onPurpose) {
  if (closing_) return;
  closing_ = true;
  Timer->stop();
  // Before anything else: from here the clients find the server gone, and know it was meant.
  if (onPurpose) server_->Queue().WithdrawOnPurpose();
  if (question_) question_->done(QMessageBox::No);
  hide();
  if (options_.OnClosed) {
    options_.OnClosed();
  } else {
    // Not quit(): that closes every visible window first, and the main window would ask its
    // question again. exit() ends the nested loops of a question or a dialog as well.
    QCoreApplication::exit(0);
  }
}

void TMainForm::changeEvent(QEvent* event) {
  // Minimised means gone from sight; the tray icon brings it back.
  if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    QTimer::singleShot(0, this, [this] { hide(); });
  }
  QMainWindow::changeEvent(event);
}

void TMainForm::showEvent(QShowEvent* event) {
  ShowView();
  QMainWindow::showEvent(event);
}

void TMainForm::Open1Click() {
  showNormal();
  raise();
  activateWindow();
}

void TMainForm::About1Click() {
  AboutDlg->exec();
}

void TMainForm::btnSettingsClick() {
  try {
    TSettingsDlg dialog(this);
    dialog.exec();
  } catch (...) {
    // The settings are optional; a dialog that fails must not take the server down.
  }
}

}  // namespace tola
