#include "serial/widgets/Cportsetup.h"

#include <QApplication>
#include <QSignalBlocker>
#include <stdexcept>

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
  // A name the machine's list does not hold is shown first and kept unless the user picks another.
  TComComboBox* const names = Combo[0];
  const QString name = QString::fromStdString(port.Port());
  if (names->currentIndex() < 0 && !name.isEmpty()) {
    const QSignalBlocker quiet(names);
    names->insertItem(0, name);
    names->setCurrentIndex(0);
  }
}

void TComSetupFrm::Apply(TCustomComPort& port) {
  TComPortUpdate update(port);
  for (TComComboBox* combo : Combo) combo->ApplySettings();
  update.End();
}

void EditComPort(TCustomComPort& port) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    throw std::logic_error("serial port setup dialog: no QApplication to show it in");
  TComSetupFrm form;
  form.Load(port);
  if (form.exec() == QDialog::Accepted) form.Apply(port);
}

namespace {

// The port's own ShowSetupDialog opens this dialog in every program that links the library, set
// when the program loads.
const bool setupDialogHooked = [] {
  SetComSetupDialogHook([](TCustomComPort& port) { EditComPort(port); });
  return true;
}();

}  // namespace
}  // namespace tola

// Named on every consumer's link line (see CMakeLists.txt), so the linker keeps this file, and so
// the hook, in a program that calls only the port's ShowSetupDialog.
extern "C" const bool tola_serial_setup_dialog = tola::setupDialogHooked;
