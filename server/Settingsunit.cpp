#include "server/Settingsunit.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "links/Enumcom.h"

namespace tola {
namespace {

constexpr int kWidth = 289;
constexpr int kHeight = 248;

std::vector<std::string> MachinePorts() {
  std::vector<std::string> ports;
  GetComPortList(&ports);
  return ports;
}

}  // namespace

TSettingsDlg::TSettingsDlg(QWidget* parent, std::optional<std::vector<std::string>> ports)
    : QDialog(parent), model_(ports ? std::move(*ports) : MachinePorts()) {
  setObjectName("SettingsDlg");
  setWindowTitle("TOLA Settings");

  // One column of controls as in the design (289 x 248 pixels at a small font), laid out so a
  // larger font grows the dialog instead of cutting its texts.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 10, 16, 12);
  column->setSpacing(4);

  rbScanAll = new QRadioButton("Scan all COM ports", this);
  rbScanAll->setObjectName("rbScanAll");
  rbScanAll->setToolTip("All COM ports will be scanned for the Lumbrel.");
  column->addWidget(rbScanAll);

  rbScanOne = new QRadioButton("Scan only first port", this);
  rbScanOne->setObjectName("rbScanOne");
  rbScanOne->setToolTip(
      "Only the port selected in the list below will be scanned for the Lumbrel.");
  column->addWidget(rbScanOne);
  column->addSpacing(8);

  Label2 = new QLabel("Scan this COM port first", this);
  Label2->setObjectName("Label2");
  column->addWidget(Label2);
  cbPortList = new QComboBox(this);
  cbPortList->setObjectName("cbPortList");
  cbPortList->setToolTip("Select the COM port to start scanning for the Lumbrel.");
  // As wide as its longest entry, so the dialog can be measured with every entry whole; past the
  // screen the entries are cut (FitToScreen).
  cbPortList->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for (const std::string& port : model_.Ports()) cbPortList->addItem(QString::fromStdString(port));
  column->addWidget(cbPortList);
  column->addSpacing(6);

  Label1 = new QLabel("Maximum Baud Rate", this);
  Label1->setObjectName("Label1");
  column->addWidget(Label1);
  cbBaudRate = new QComboBox(this);
  cbBaudRate->setObjectName("cbBaudRate");
  cbBaudRate->setToolTip("The highest baud rate used to communicate with the Lumbrel.");
  for (uint32_t rate : TSettingsModel::BaudRates()) cbBaudRate->addItem(QString::number(rate));
  column->addWidget(cbBaudRate);
  column->addSpacing(6);

  Label3 = new QLabel(
      "NOTE: changes will take affect after closing all programs connected to the TOLA Server.",
      this);
  Label3->setObjectName("Label3");
  Label3->setWordWrap(true);
  column->addWidget(Label3);
  column->addStretch();
  column->addSpacing(10);

  auto* buttons = new QHBoxLayout;
  btnDefaults = new QPushButton("Defaults", this);
  btnDefaults->setObjectName("btnDefaults");
  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  for (QPushButton* button : {btnDefaults, btnOK, btnCancel}) button->setMinimumWidth(75);
  buttons->addWidget(btnDefaults);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  column->addLayout(buttons);

  FitToScreen(column);

  // Esc rejects through QDialog itself.
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnDefaults, &QPushButton::clicked, this, [this] { btnDefaultsClick(); });

  ShowModel();
}

TSettingsDlg::~TSettingsDlg() = default;

void TSettingsDlg::FitToScreen(QBoxLayout* column) {
  // Fixed at the width the widest control needs (at least the design's), and at the height the
  // wrapped note then needs.
  int width = std::max(kWidth, column->sizeHint().width());
  const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  const int most = shown != nullptr ? shown->availableGeometry().width() : width;
  if (width > most) {
    // Only a port name makes the dialog that wide: its entries give up what the screen lacks, cut
    // in the middle (a device path's least telling part), and show themselves whole as tool tips.
    const QFontMetrics metrics(cbPortList->font());
    int widest = 0;
    for (int i = 0; i < cbPortList->count(); ++i) {
      widest = std::max(widest, metrics.horizontalAdvance(cbPortList->itemText(i)));
    }
    const int room =
        std::max(metrics.horizontalAdvance(QString(12, QChar('x'))), widest - (width - most));
    for (int i = 0; i < cbPortList->count(); ++i) {
      const QString whole = cbPortList->itemText(i);
      if (metrics.horizontalAdvance(whole) <= room) continue;
      cbPortList->setItemText(i, metrics.elidedText(whole, Qt::ElideMiddle, room));
      cbPortList->setItemData(i, whole, Qt::ToolTipRole);
    }
    column->invalidate();
    width = std::min(most, std::max(kWidth, column->sizeHint().width()));
  }
  setFixedSize(width, std::max(kHeight, column->totalHeightForWidth(width)));
}

void TSettingsDlg::ShowModel() {
  (model_.ScanAll ? rbScanAll : rbScanOne)->setChecked(true);
  cbPortList->setCurrentIndex(model_.PortIndex);
  cbBaudRate->setCurrentIndex(model_.BaudIndex);
}

void TSettingsDlg::ReadControls() {
  model_.ScanAll = rbScanAll->isChecked();
  model_.PortIndex = cbPortList->currentIndex();
  model_.BaudIndex = cbBaudRate->currentIndex();
}

void TSettingsDlg::btnOKClick() {
  ReadControls();
  model_.Accept();
  accept();
}

void TSettingsDlg::btnDefaultsClick() {
  model_.Defaults();
  ShowModel();
}

}  // namespace tola
