#include "serial/widgets/Cportsetup.h"

#include <QApplication>
#include <QGridLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <stdexcept>

#include "serial/Cport.h"
#include "serial/widgets/DialogButtons.h"

namespace tola {

// The design's size at a small font; a larger font grows the dialog instead of cutting its texts.
constexpr QSize kDesignSize(231, 216);

TComSetupFrm::TComSetupFrm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setup");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 6, 7);
  column->setSpacing(7);
  GroupBox1 = new QGroupBox(" Settings ", this);
  auto* grid = new QGridLayout(GroupBox1);
  grid->setVerticalSpacing(3);
  grid->setColumnStretch(1, 1);
  static const char* const kLabels[] = {"Port",      "Baud rate", "Data bits",
                                        "Stop bits", "Parity",    "Flow control"};
  static const TComProperty kProperties[] = {cpPort,     cpBaudRate, cpDataBits,
                                             cpStopBits, cpParity,   cpFlowControl};
  for (int i = 0; i < 6; ++i) {
    Label[i] = new QLabel(kLabels[i], GroupBox1);
    Combo[i] = new TComComboBox(GroupBox1);
    Combo[i]->SetComProperty(kProperties[i]);
    Label[i]->setObjectName(QString("Label%1").arg(i + 1));
    Combo[i]->setObjectName(QString("Combo%1").arg(i + 1));
    Combo[i]->setMinimumWidth(129);
    Label[i]->setBuddy(Combo[i]);
    grid->addWidget(Label[i], i, 0);
    grid->addWidget(Combo[i], i, 1);
  }
  column->addWidget(GroupBox1);
  column->addStretch();
  AddOkCancel(*this, *column, Button1, Button2);
  // Port names are long on this system ("/dev/ttyUSB0"): the dialog is sized when it is loaded.
  FitToContents();

  for (int i = 0; i < 5; ++i) setTabOrder(Combo[i], Combo[i + 1]);
  setTabOrder(Combo[5], Button1);
  setTabOrder(Button1, Button2);
}

void TComSetupFrm::FitToContents() {
  setFixedSize(layout()->sizeHint().expandedTo(kDesignSize));
}

void TComSetupFrm::Load(TCustomComPort& port) {
  for (TComComboBox* combo : Combo) combo->SetComPort(&port);
  for (TComComboBox* combo : Combo) combo->UpdateSettings();
  // A name the machine's list does not hold is shown first and kept unless the user picks another.
  TComComboBox* const names = Combo[0];
  const QString name = QString::fromStdString(port.Port());
  if (names->currentIndex() < 0 && !name.isEmpty()) {
    const QSignalBlocker quiet(names);
    int index = names->findText(name, Qt::MatchExactly);  // offered already by an earlier Load
    if (index < 0) names->insertItem(index = 0, name);
    names->setCurrentIndex(index);
  }
  FitToContents();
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
