#include "server/Settingsunit.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "links/Enumcom.h"

namespace tola {
namespace {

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
  setFixedSize(289, 248);

  rbScanAll = new QRadioButton("Scan all COM ports", this);
  rbScanAll->setObjectName("rbScanAll");
  rbScanAll->setGeometry(16, 12, 257, 20);
  rbScanAll->setToolTip("All COM ports will be scanned for the Lumbrel.");

  rbScanOne = new QRadioButton("Scan only first port", this);
  rbScanOne->setObjectName("rbScanOne");
  rbScanOne->setGeometry(16, 36, 257, 20);
  rbScanOne->setToolTip(
      "Only the port selected in the list below will be scanned for the Lumbrel.");

  Label2 = new QLabel("Scan this COM port first", this);
  Label2->setObjectName("Label2");
  Label2->setGeometry(16, 64, 257, 16);
  cbPortList = new QComboBox(this);
  cbPortList->setObjectName("cbPortList");
  cbPortList->setGeometry(16, 82, 257, 24);
  cbPortList->setToolTip("Select the COM port to start scanning for the Lumbrel.");
  for (const std::string& port : model_.Ports()) cbPortList->addItem(QString::fromStdString(port));

  Label1 = new QLabel("Maximum Baud Rate", this);
  Label1->setObjectName("Label1");
  Label1->setGeometry(16, 112, 257, 16);
  cbBaudRate = new QComboBox(this);
  cbBaudRate->setObjectName("cbBaudRate");
  cbBaudRate->setGeometry(16, 130, 257, 24);
  cbBaudRate->setToolTip("The highest baud rate used to communicate with the Lumbrel.");
  for (uint32_t rate : TSettingsModel::BaudRates()) cbBaudRate->addItem(QString::number(rate));

  Label3 = new QLabel(
      "NOTE: changes will take affect after closing all programs connected to the TOLA Server.",
      this);
  Label3->setObjectName("Label3");
  Label3->setWordWrap(true);
  Label3->setGeometry(16, 160, 257, 40);

  btnDefaults = new QPushButton("Defaults", this);
  btnDefaults->setObjectName("btnDefaults");
  btnDefaults->setGeometry(16, 210, 75, 25);
  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(116, 210, 75, 25);
  btnOK->setDefault(true);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(198, 210, 75, 25);

  // Esc rejects through QDialog itself.
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnDefaults, &QPushButton::clicked, this, [this] { btnDefaultsClick(); });

  ShowModel();
}

TSettingsDlg::~TSettingsDlg() = default;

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
