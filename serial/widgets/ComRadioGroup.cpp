/*
 * The radio-button counterpart of the combo box: TComSelect supplies the items and writes choices
 * to the port. Each item gets one button whose id is its position, so ids and ItemList indices
 * match. lastIndex_ remembers the last choice so that a click on the chosen button writes nothing.
 */
#include "serial/widgets/ComRadioGroup.h"

#include <QRadioButton>

#include "serial/Cport.h"

namespace tola {

TComRadioGroup::TComRadioGroup(QWidget* parent)
    : QGroupBox(parent), layout_(new QVBoxLayout(this)) {
  buttons_.setExclusive(true);
  // idClicked comes only from clicks; setChecked in code does not emit it.
  connect(&buttons_, &QButtonGroup::idClicked, this, [this](int) { Click(); });
}

void TComRadioGroup::SetComPort(TCustomComPort* port) {
  if (port == select_.ComPort()) return;
  select_.SetComPort(port, [this] { PortDestroyed(); });
  if (port != nullptr) UpdateSettings();
}

void TComRadioGroup::PortDestroyed() {
  if (ItemCount() > 0) {
    SetItemIndex(0);
    lastIndex_ = 0;
  }
}

void TComRadioGroup::SetComProperty(TComProperty property) {
  select_.SetComProperty(property);
  // Old buttons are removed from the group before they are deleted.
  for (QAbstractButton* button : buttons_.buttons()) {
    buttons_.removeButton(button);
    delete button;
  }
  int id = 0;
  for (const std::string& item : select_.ItemList) {
    auto* button = new QRadioButton(QString::fromStdString(item), this);
    layout_->addWidget(button);
    // Ids count from 0 in ItemList order, so an id is the item's index.
    buttons_.addButton(button, id++);
  }
  if (ItemCount() == 0) return;
  if (select_.ComPort() == nullptr)
    SetItemIndex(0);
  else
    UpdateSettings();
}

int TComRadioGroup::ItemIndex() const {
  return buttons_.checkedId();
}

void TComRadioGroup::SetItemIndex(int index) {
  // A valid id checks its button, and the exclusive group unchecks the others.
  if (QAbstractButton* button = buttons_.button(index)) {
    button->setChecked(true);
    return;
  }
  // No item: every button unchecked (an exclusive group refuses that while it is exclusive).
  buttons_.setExclusive(false);
  for (QAbstractButton* button : buttons_.buttons()) button->setChecked(false);
  buttons_.setExclusive(true);
}

void TComRadioGroup::UpdateSettings() {
  int32_t index = -2;
  select_.UpdateSettings(index);
  if (index == -2) return;
  SetItemIndex(index);
  // Updating lastIndex_ keeps a later click on the port's present value from being written again.
  lastIndex_ = index;
}

void TComRadioGroup::Click() {
  const int index = ItemIndex();
  if (index != lastIndex_) {
    // Only a changed choice is written; index -1 (nothing checked) is recorded but writes nothing.
    if (index >= 0) select_.Change(buttons_.button(index)->text().toStdString());
    lastIndex_ = index;
  }
  if (OnClick) OnClick();
}

}  // namespace tola
