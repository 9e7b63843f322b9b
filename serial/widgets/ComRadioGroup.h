/**
 * @brief A group of radio buttons offering the values of one port setting; behaves as
 * TComComboBox, and a click on the item already chosen picks nothing again.
 */
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QVBoxLayout>
#include <functional>

#include "serial/ComSelect.h"

namespace tola {

class TComRadioGroup : public QGroupBox {
 public:
  explicit TComRadioGroup(QWidget* parent = nullptr);

  TCustomComPort* ComPort() const { return select_.ComPort(); }
  void SetComPort(TCustomComPort* port);
  TComProperty ComProperty() const { return select_.ComProperty(); }
  void SetComProperty(TComProperty property);
  bool AutoApply() const { return select_.AutoApply; }
  void SetAutoApply(bool value) { select_.AutoApply = value; }
  /// The checked item; -1 when none.
  int ItemIndex() const;
  void SetItemIndex(int index);
  int ItemCount() const { return static_cast<int>(buttons_.buttons().size()); }
  int LastIndex() const { return lastIndex_; }

  void ApplySettings() { select_.ApplySettings(); }
  void UpdateSettings();
  const TComSelect& Select() const { return select_; }
  /// Runs after every click, also on the item already chosen.
  std::function<void()> OnClick;

 private:
  void Click();
  void PortDestroyed();

  TComSelect select_;
  QButtonGroup buttons_;
  QVBoxLayout* layout_;
  int lastIndex_ = -1;
};

}  // namespace tola
