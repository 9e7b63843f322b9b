/**
 * @brief The settings dialog: which COM ports the serial detection scans and its highest baud
 * rate. The logic lives in TSettingsModel; this is its form. The dialog never grows past the
 * screen: a port name too long for it is cut in the middle, whole in its entry's tool tip.
 */
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/SettingsModel.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tola {

class TSettingsDlg : public QDialog {
 public:
  /// Loads the values and fills the port list (FormCreate).
  /// @param[in] ports the machine's COM ports; GetComPortList's when not given
  explicit TSettingsDlg(QWidget* parent, std::optional<std::vector<std::string>> ports = {});
  ~TSettingsDlg() override;

  TSettingsModel& Model() { return model_; }

  void btnOKClick();
  void btnDefaultsClick();

  QRadioButton* rbScanAll;
  QRadioButton* rbScanOne;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QComboBox* cbPortList;
  QComboBox* cbBaudRate;
  QPushButton* btnDefaults;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void ShowModel();
  void ReadControls();
  /// Fixes the dialog's size at what its controls need, never wider than the screen: port names
  /// too long for that are cut in the middle and shown whole as their entries' tool tips.
  void FitToScreen(QBoxLayout* column);

  TSettingsModel model_;
};

}  // namespace tola
