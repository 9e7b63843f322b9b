/**
 * @brief The settings dialog: which COM ports the serial detection scans and its highest baud
 * rate. The logic lives in TSettingsModel; this is its form.
 */
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/SettingsModel.h"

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

  TSettingsModel model_;
};

}  // namespace tola
