/**
 * @brief The terminal setup dialog: the terminal's ASCII options, caret, emulation, size and
 * cursor keys, written to the terminal when the user confirms.
 */
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <array>

namespace tola {

class TCustomComTerminal;

class TComTrmSetForm : public QDialog {
 public:
  explicit TComTrmSetForm(QWidget* parent = nullptr);

  /// Shows the terminal's present options.
  void Load(const TCustomComTerminal& terminal);
  /// Writes every option; an unreadable Columns gives 80 and Rows 24, and both are clamped.
  void Apply(TCustomComTerminal& terminal) const;

  QGroupBox* GroupBox1;
  std::array<QCheckBox*, 5> CheckBox;  ///< CheckBox1 .. CheckBox5
  QGroupBox* GroupBox2;
  QComboBox* ComboBox1;  ///< caret
  QComboBox* ComboBox2;  ///< emulation
  QComboBox* ComboBox3;  ///< cursor keys
  QLineEdit* Edit1;      ///< columns
  QLineEdit* Edit2;      ///< rows
  std::array<QLabel*, 5> Label;
  QPushButton* Button1;  ///< "OK"
  QPushButton* Button2;  ///< "Cancel"
};

/// Shows the dialog modally on `terminal`; only OK changes it.
void EditComTerminal(TCustomComTerminal& terminal);

}  // namespace tola
