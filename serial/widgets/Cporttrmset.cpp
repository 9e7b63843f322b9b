/*
 * Edits a terminal's options in a modal dialog. The constructor builds two groups: five ASCII
 * check boxes, and a grid of caret, emulation, size and cursor-key pickers. Load copies the
 * terminal's buffer flags and properties into these widgets, and Apply writes them back.
 * EditComTerminal calls Apply only when the user presses OK, so Cancel leaves the terminal
 * unchanged. Combo indexes are cast straight to the terminal's enums, so each item list must keep
 * its enum's order.
 */
#include "serial/widgets/Cporttrmset.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "serial/widgets/ComTerminal.h"
#include "serial/widgets/DialogButtons.h"

namespace tola {
namespace {

// The number in `edit` through `set`, or `fallback` when the text is not a number.
void SetNumber(const QLineEdit* edit, int fallback, const std::function<void(int)>& set) {
  // The text is trimmed first, so " 132 " reads as 132. "abc" or an empty field fails toInt and
  // gives the fallback, and the setter then clamps the value, so 999 columns becomes 256.
  bool ok = false;
  const int value = edit->text().trimmed().toInt(&ok);
  set(ok ? value : fallback);
}

}  // namespace

// The design's size at a small font; a larger font grows the dialog instead of cutting its texts.
constexpr QSize kDesignSize(295, 287);

TComTrmSetForm::TComTrmSetForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Setup");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 6, 6);
  column->setSpacing(7);

  GroupBox1 = new QGroupBox(" ASCII Settings ", this);
  auto* checks = new QVBoxLayout(GroupBox1);
  checks->setSpacing(0);
  // These five follow the CheckBox indexes that Load and Apply use: LocalEcho, SendLF, WrapLines,
  // Force7Bit, AppendLF.
  static const char* const kChecks[] = {
      "Echo typed charachters locally", "Send line feeds with carriage return",
      "Wrap lines that exceed terminal width", "Force incoming data to 7 bit ASCII",
      "Append line feeds to incoming carriage return"};
  for (int i = 0; i < 5; ++i) {
    CheckBox[i] = new QCheckBox(kChecks[i], GroupBox1);
    CheckBox[i]->setObjectName(QString("CheckBox%1").arg(i + 1));
    checks->addWidget(CheckBox[i]);
  }
  column->addWidget(GroupBox1);

  GroupBox2 = new QGroupBox(" Terminal Settings ", this);
  auto* grid = new QGridLayout(GroupBox2);
  grid->setVerticalSpacing(3);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  ComboBox1 = new QComboBox(GroupBox2);
  ComboBox1->addItems({"Block", "Underline"});
  ComboBox2 = new QComboBox(GroupBox2);
  // The item index is the TTermEmulation value in both directions, so reordering these items would
  // change which emulation gets applied.
  ComboBox2->addItems({"ANSI/VT100", "VT52", "None"});
  Edit1 = new QLineEdit(GroupBox2);
  Edit2 = new QLineEdit(GroupBox2);
  ComboBox3 = new QComboBox(GroupBox2);
  ComboBox3->addItems({"Act as terminal keys", "Act as windows keys"});
  ComboBox1->setObjectName("ComboBox1");
  ComboBox2->setObjectName("ComboBox2");
  ComboBox3->setObjectName("ComboBox3");
  static const char* const kLabels[] = {"Caret", "Emulation", "Columns", "Rows", "Cursor keys"};
  QWidget* const buddies[] = {ComboBox1, ComboBox2, Edit1, Edit2, ComboBox3};
  for (int i = 0; i < 5; ++i) {
    Label[i] = new QLabel(kLabels[i], GroupBox2);
    Label[i]->setObjectName(QString("Label%1").arg(i + 1));
    Label[i]->setBuddy(buddies[i]);
  }
  grid->addWidget(Label[0], 0, 0);
  // Spans grid columns 1 to 3, while row 2 splits into the Columns edit, the Rows label and the
  // Rows edit; stretch on columns 1 and 3 shares the width between the two edits.
  grid->addWidget(ComboBox1, 0, 1, 1, 3);
  grid->addWidget(Label[1], 1, 0);
  grid->addWidget(ComboBox2, 1, 1, 1, 3);
  grid->addWidget(Label[2], 2, 0);
  grid->addWidget(Edit1, 2, 1);
  grid->addWidget(Label[3], 2, 2);
  grid->addWidget(Edit2, 2, 3);
  grid->addWidget(Label[4], 3, 0);
  grid->addWidget(ComboBox3, 3, 1, 1, 3);
  column->addWidget(GroupBox2);
  column->addStretch();

  AddOkCancel(*this, *column, Button1, Button2);
  // The size is fixed at what the layout needs, but never smaller than 295x287.
  setFixedSize(column->sizeHint().expandedTo(kDesignSize));

  // Tab moves through the three combos before the two edits, although the edits sit between them
  // in the grid.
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
  // tcNone has no item, so index -1 shows an empty box; Apply maps -1 back to tcNone, so opening
  // the dialog and confirming keeps a hidden caret hidden.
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
  // With no current item, the emulation is left unchanged.
  if (ComboBox2->currentIndex() >= 0)
    terminal.SetEmulation(static_cast<TTermEmulation>(ComboBox2->currentIndex()));
  // Columns is applied before Rows, and each new value clears the screen.
  SetNumber(Edit1, 80, [&](int value) { terminal.SetColumns(value); });
  SetNumber(Edit2, 24, [&](int value) { terminal.SetRows(value); });
  if (ComboBox3->currentIndex() >= 0)
    screen.ArrowKeys = static_cast<TArrowKeys>(ComboBox3->currentIndex());
}

void EditComTerminal(TCustomComTerminal& terminal) {
  TComTrmSetForm form;
  // Load runs before exec so the dialog opens showing the terminal's present values.
  form.Load(terminal);
  if (form.exec() == QDialog::Accepted) form.Apply(terminal);
}

}  // namespace tola
