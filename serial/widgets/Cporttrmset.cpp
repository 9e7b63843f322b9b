#include "serial/widgets/Cporttrmset.h"

#include "serial/widgets/ComTerminal.h"

namespace tola {
namespace {

// The number in `edit` through `set`, or `fallback` when the text is not a number.
void SetNumber(const QLineEdit* edit, int fallback, const std::function<void(int)>& set) {
  bool ok = false;
  const int value = edit->text().trimmed().toInt(&ok);
  set(ok ? value : fallback);
}

}  // namespace

TComTrmSetForm::TComTrmSetForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setup");
  setFont(QFont("MS Sans Serif", 8));
  setFixedSize(295, 287);
  GroupBox1 = new QGroupBox(" ASCII Settings ", this);
  GroupBox1->setGeometry(8, 8, 281, 113);
  static const char* const kChecks[] = {
      "Echo typed charachters locally", "Send line feeds with carriage return",
      "Wrap lines that exceed terminal width", "Force incoming data to 7 bit ASCII",
      "Append line feeds to incoming carriage return"};
  for (int i = 0; i < 5; ++i) {
    CheckBox[i] = new QCheckBox(kChecks[i], GroupBox1);
    CheckBox[i]->setGeometry(8, 24 + 16 * i, 265, 17);
  }
  GroupBox2 = new QGroupBox(" Terminal Settings ", this);
  GroupBox2->setGeometry(8, 128, 281, 121);
  ComboBox1 = new QComboBox(GroupBox2);
  ComboBox1->addItems({"Block", "Underline"});
  ComboBox1->setGeometry(72, 16, 201, 21);
  ComboBox2 = new QComboBox(GroupBox2);
  ComboBox2->addItems({"ANSI/VT100", "VT52", "None"});
  ComboBox2->setGeometry(72, 40, 201, 21);
  Edit1 = new QLineEdit(GroupBox2);
  Edit1->setGeometry(72, 64, 65, 21);
  Edit2 = new QLineEdit(GroupBox2);
  Edit2->setGeometry(184, 64, 89, 21);
  ComboBox3 = new QComboBox(GroupBox2);
  ComboBox3->addItems({"Act as terminal keys", "Act as windows keys"});
  ComboBox3->setGeometry(72, 88, 201, 21);
  static const char* const kLabels[] = {"Caret", "Emulation", "Columns", "Rows", "Cursor keys"};
  static const QPoint kLabelAt[] = {{8, 24}, {8, 48}, {8, 72}, {144, 72}, {8, 96}};
  QWidget* const buddies[] = {ComboBox1, ComboBox2, Edit1, Edit2, ComboBox3};
  for (int i = 0; i < 5; ++i) {
    Label[i] = new QLabel(kLabels[i], GroupBox2);
    Label[i]->move(kLabelAt[i]);
    Label[i]->adjustSize();
    Label[i]->setBuddy(buddies[i]);
  }
  Button1 = new QPushButton("OK", this);
  Button1->setGeometry(134, 256, 75, 25);
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  Button2->setGeometry(214, 256, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  QWidget* const order[] = {CheckBox[0], CheckBox[1], CheckBox[2], CheckBox[3],
                            CheckBox[4], ComboBox1,   ComboBox2,   ComboBox3,
                            Edit1,       Edit2,       Button1,     Button2};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TComTrmSetForm::Load(const TCustomComTerminal& terminal) {
  const TComTermBuffer& screen = terminal.Buffer();
  const bool checks[] = {screen.LocalEcho, screen.SendLF, screen.WrapLines, screen.Force7Bit,
                         screen.AppendLF};
  for (int i = 0; i < 5; ++i) CheckBox[i]->setChecked(checks[i]);
  ComboBox1->setCurrentIndex(terminal.Caret() == tcNone ? -1 : terminal.Caret());
  ComboBox2->setCurrentIndex(terminal.Emulation());
  Edit1->setText(QString::number(terminal.Columns()));
  Edit2->setText(QString::number(terminal.Rows()));
  ComboBox3->setCurrentIndex(screen.ArrowKeys);
}

void TComTrmSetForm::Apply(TCustomComTerminal& terminal) const {
  TComTermBuffer& screen = terminal.Buffer();
  screen.LocalEcho = CheckBox[0]->isChecked();
  screen.SendLF = CheckBox[1]->isChecked();
  screen.WrapLines = CheckBox[2]->isChecked();
  screen.Force7Bit = CheckBox[3]->isChecked();
  screen.AppendLF = CheckBox[4]->isChecked();
  const int caret = ComboBox1->currentIndex();
  terminal.SetCaret(caret < 0 ? tcNone : static_cast<TTermCaret>(caret));
  if (ComboBox2->currentIndex() >= 0)
    terminal.SetEmulation(static_cast<TTermEmulation>(ComboBox2->currentIndex()));
  SetNumber(Edit1, 80, [&](int value) { terminal.SetColumns(value); });
  SetNumber(Edit2, 24, [&](int value) { terminal.SetRows(value); });
  if (ComboBox3->currentIndex() >= 0)
    screen.ArrowKeys = static_cast<TArrowKeys>(ComboBox3->currentIndex());
}

void EditComTerminal(TCustomComTerminal& terminal) {
  TComTrmSetForm form;
  form.Load(terminal);
  if (form.exec() == QDialog::Accepted) form.Apply(terminal);
}

}  // namespace tola
