#include "server/Mainunit.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include "platform/qt/MainThread.h"
#include "server/About.h"
#include "server/ServerStatus.h"
#include "server/Serverobj.h"
#include "server/Settingsunit.h"
#include "server/Zelipc.h"

namespace tola {
namespace {

constexpr int kWidth = 494;
constexpr int kHeight = 200;

QLabel* SunkenText(QWidget* parent, const char* name, int x, int y, int width) {
  auto* text = new QLabel(parent);
  text->setObjectName(name);
  text->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  text->setGeometry(x, y, width, 21);
  return text;
}

QLabel* Caption(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(x, y, 46, 21);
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
  setFixedSize(kWidth, kHeight);
  setWindowIcon(ServerIcon());

  auto* client = new QWidget(this);
  setCentralWidget(client);
  Caption(client, "Label3", "Status", 8, 8);
  stStatus = SunkenText(client, "stStatus", 56, 8, 150);
  Caption(client, "Label1", "Device", 8, 36);
  stPort = SunkenText(client, "stPort", 56, 36, 150);
  Caption(client, "Label2", "Baud", 8, 64)->hide();
  stPortInfo = SunkenText(client, "stPortInfo", 56, 64, 150);
  Caption(client, "Label4", "Version", 8, 92)->hide();
  stVersion = SunkenText(client, "stVersion", 56, 92, 150);

  btnSettings = new QPushButton("Options", client);
  btnSettings->setObjectName("btnSettings");
  btnSettings->setGeometry(56, 128, 80, 25);
  connect(btnSettings, &QPushButton::clicked, this, [this] { btnSettingsClick(); });

  cbLogging = new QCheckBox("Logging", client);
  cbLogging->setObjectName("cbLogging");
  cbLogging->setGeometry(150, 130, 80, 21);
  cbLogging->hide();
  connect(cbLogging, &QCheckBox::toggled, this, [this](bool on) {
    if (server_) server_->SetLogging(on);
  });

  StatsList = new QTreeWidget(client);
  StatsList->setObjectName("StatsList");
  // Wide enough for both columns beside the vertical scroll bar.
  StatsList->setGeometry(212, 6, 278, 170);
  StatsList->setColumnCount(2);
  StatsList->setHeaderLabels({"Description", "Value"});
  StatsList->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  StatsList->setColumnWidth(0, 175);
  StatsList->setColumnWidth(1, 80);
  StatsList->setRootIsDecorated(false);
  StatsList->setSelectionMode(QAbstractItemView::NoSelection);
  StatsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StatsList->setFocusPolicy(Qt::NoFocus);
  // FormCreate: the rows and their initial values.
  for (const char* description : TMainModel::RowDescriptions()) {
    auto* item = new QTreeWidgetItem(StatsList, QStringList{description, QString()});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }

  StatusPanel0 = new QLabel(this);
  StatusPanel0->setObjectName("StatusPanel0");
  StatusPanel0->setFixedWidth(187);
  StatusPanel1 = new QLabel(this);
  StatusPanel1->setObjectName("StatusPanel1");
  StatusPanel1->setFixedWidth(187);
  statusBar()->addWidget(StatusPanel0);
  statusBar()->addWidget(StatusPanel1);
  statusBar()->setSizeGripEnabled(false);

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
  if (exitNow) RequestClose();
}

void TMainForm::ShowView() {
  const TMainView& view = model_->View();
  stStatus->setText(QString::fromStdString(view.Status));
  stPort->setText(QString::fromStdString(view.Port));
  stPortInfo->setText(QString::fromStdString(view.PortInfo));
  stVersion->setText(QString::fromStdString(view.Version));
  StatusPanel0->setText(QString::fromStdString(view.ApplicationsConnected));
  for (int row = 0; row < TMainView::kRows; ++row) {
    StatsList->topLevelItem(row)->setText(1, QString::fromStdString(view.Values[row]));
  }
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
  if (model_->CloseQuery([this] { return AskToClose(); })) FinishClose();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (closing_ || model_->CloseQuery([this] { return AskToClose(); })) {
    event->accept();
    FinishClose();
  } else {
    event->ignore();
  }
}

void TMainForm::FinishClose() {
  if (closing_) return;
  closing_ = true;
  Timer->stop();
  if (question_) question_->done(QMessageBox::No);
  hide();
  if (options_.OnClosed) {
    options_.OnClosed();
  } else {
    QCoreApplication::quit();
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
