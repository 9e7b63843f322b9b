/**
 * @brief The port setup dialog: six pickers for port, baud rate, data bits, stop bits, parity and
 * flow control, written to the port together when the user confirms.
 */
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <array>

#include "serial/widgets/ComComboBox.h"

namespace tola {

class TCustomComPort;

class TComSetupFrm : public QDialog {
 public:
  explicit TComSetupFrm(QWidget* parent = nullptr);

  /// Binds the six pickers to `port` and shows its present settings; a port name that is not among
  /// the machine's ports is shown as the first item.
  void Load(TCustomComPort& port);
  /// Writes the six picked values in one batch: an open port applies them together, and a setter
  /// that fails never leaves the port batching. @throws what the port's setters throw.
  void Apply(TCustomComPort& port);

  QGroupBox* GroupBox1;
  std::array<TComComboBox*, 6> Combo;  ///< Combo1 .. Combo6
  std::array<QLabel*, 6> Label;        ///< Label1 .. Label6
  QPushButton* Button1;                ///< "OK"
  QPushButton* Button2;                ///< "Cancel"

 private:
  /// Fixed at the size its texts need, never below the design's.
  void FitToContents();
};

/// Shows the dialog modally on `port`; only OK changes the port. TCustomComPort::ShowSetupDialog
/// opens it in every program that links this library. @throws std::logic_error without a
/// QApplication.
void EditComPort(TCustomComPort& port);

}  // namespace tola
