#include "serial/widgets/Cportsetup.h"

#include "serial/Cport.h"

namespace tola {

TComSetupFrm::TComSetupFrm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setup");
  setFont(QFont("MS Sans Serif", 8));
  setFixedSize(231, 216);
  GroupBox1 = new QGroupBox(" Settings ", this);
  GroupBox1->setGeometry(8, 8, 217, 169);
  static const char* const kLabels[] = {"Port",      "Baud rate", "Data bits",
                                        "Stop bits", "Parity",    "Flow control"};
  static const TComProperty kProperties[] = {cpPort,     cpBaudRate, cpDataBits,
                                             cpStopBits, cpParity,   cpFlowControl};
  for (int i = 0; i < 6; ++i) {
    Label[i] = new QLabel(kLabels[i], GroupBox1);
    Label[i]->setGeometry(8, 24 + 24 * i, 70, 13);
    Combo[i] = new TComComboBox(GroupBox1);
    Combo[i]->setGeometry(80, 16 + 24 * i, 129, 21);
    Combo[i]->SetComProperty(kProperties[i]);
    Label[i]->setBuddy(Combo[i]);
  }
  Button1 = new QPushButton("OK", this);
  Button1->setGeometry(70, 184, 75, 25);
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  Button2->setGeometry(150, 184, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  for (int i = 0; i < 5; ++i) setTabOrder(Combo[i], Combo[i + 1]);
  setTabOrder(Combo[5], Button1);
  setTabOrder(Button1, Button2);
}

void TComSetupFrm::Load(TCustomComPort& port) {
  for (TComComboBox* combo : Combo) combo->SetComPort(&port);
  for (TComComboBox* combo : Combo) combo->UpdateSettings();
}

void TComSetupFrm::Apply(TCustomComPort& port) {
  TComPortUpdate update(port);
  for (TComComboBox* combo : Combo) combo->ApplySettings();
  update.End();
}

void EditComPort(TCustomComPort& port) {
  TComSetupFrm form;
  form.Load(port);
  if (form.exec() == QDialog::Accepted) form.Apply(port);
}

TComSetupDialogInstaller::TComSetupDialogInstaller() {
  SetComSetupDialogHook([](TCustomComPort& port) { EditComPort(port); });
}

TComSetupDialogInstaller::~TComSetupDialogInstaller() {
  SetComSetupDialogHook(nullptr);
}

}  // namespace tola
