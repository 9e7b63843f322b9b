/**
 * @brief A drop-down list of the values of one port setting, showing the port's present value and
 * writing the one the user picks back to the port (at once with AutoApply, else on
 * ApplySettings). Only the user's choices reach the port; filling and selecting in code do not.
 */
#pragma once

#include <QComboBox>

#include "serial/ComSelect.h"

namespace tola {

class TComComboBox : public QComboBox {
 public:
  explicit TComComboBox(QWidget* parent = nullptr);

  TCustomComPort* ComPort() const { return select_.ComPort(); }
  /// Shows the port's present value (nothing else changes on the port).
  void SetComPort(TCustomComPort* port);
  TComProperty ComProperty() const { return select_.ComProperty(); }
  /// Fills the list; selects the port's value, or the first item without a port.
  void SetComProperty(TComProperty property);
  bool AutoApply() const { return select_.AutoApply; }
  void SetAutoApply(bool value) { select_.AutoApply = value; }
  /// The selected item's text; empty when none.
  QString Text() const;
  /// Selects the item with this text, when there is one.
  void SetText(const QString& text);

  void ApplySettings() { select_.ApplySettings(); }
  /// Selects the port's present value (no selection when it is not among the items).
  void UpdateSettings();
  const TComSelect& Select() const { return select_; }

 private:
  void Changed(int index);
  void PortDestroyed();
  void Fill();

  TComSelect select_;
};

}  // namespace tola
