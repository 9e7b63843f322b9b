/*
 * A drop-down list that leaves the port binding, the item list and the writing of values to a
 * TComSelect; the widget only mirrors select_.ItemList into its items and moves the selection. Set
 * the property first to get items; SetComPort then selects the port's present value.
 */
#include "serial/widgets/ComComboBox.h"

#include <QSignalBlocker>

#include "serial/Cport.h"

namespace tola {

TComComboBox::TComComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  // activated fires only on user interaction, not on setCurrentIndex, so selections made in code
  // never call Changed and never reach the port.
  connect(this, &QComboBox::activated, this, &TComComboBox::Changed);
}

void TComComboBox::SetComPort(TCustomComPort* port) {
  if (port == select_.ComPort()) return;
  // The callback runs when the port is destroyed and falls back to the first item.
  select_.SetComPort(port, [this] { PortDestroyed(); });
  if (port != nullptr) UpdateSettings();
}

void TComComboBox::PortDestroyed() {
  if (count() > 0) setCurrentIndex(0);
}

void TComComboBox::Fill() {
  // Signals are blocked while the list is rebuilt, so clearing and adding items emit no change
  // signals.
  const QSignalBlocker quiet(this);
  clear();
  for (const std::string& item : select_.ItemList) addItem(QString::fromStdString(item));
}

void TComComboBox::SetComProperty(TComProperty property) {
  select_.SetComProperty(property);
  Fill();
  if (count() == 0) return;
  if (select_.ComPort() == nullptr)
    setCurrentIndex(0);
  else
    UpdateSettings();
}

void TComComboBox::UpdateSettings() {
  int32_t index = -2;
  // -2 is a sentinel: if UpdateSettings leaves it unchanged, the selection stays; any other
  // negative index clears the selection.
  select_.UpdateSettings(index);
  if (index == -2) return;
  // By text, not by position: the box may offer a port name that ItemList does not hold.
  setCurrentIndex(
      index < 0 ? -1 : findText(QString::fromStdString(select_.ItemList[index]), Qt::MatchExactly));
}

QString TComComboBox::Text() const {
  return currentIndex() >= 0 ? currentText() : QString();
}

void TComComboBox::SetText(const QString& text) {
  const int index = findText(text, Qt::MatchExactly);
  if (index >= 0) setCurrentIndex(index);
}

// The user picked an item.
void TComComboBox::Changed(int index) {
  if (index >= 0) select_.Change(itemText(index).toStdString());
}

}  // namespace tola
