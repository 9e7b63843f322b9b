/**
 * @brief The server's main window: normally never shown. It owns the request server, shows the
 * link state, the adapter's version, the traffic counters and status bytes, runs the 400 ms status
 * timer (channels off while unused, reclaim of dead clients, auto-exit), carries the optional
 * notification-area icon, and offers the links their device-removal hooks.
 *
 * The logic lives in TMainModel; this class wires it to widgets.
 */
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "platform/Process.h"
#include "platform/Tick.h"
#include "server/DeviceRemoval.h"
#include "server/MainModel.h"
#include "server/SettingsModel.h"
#include "server/Zelmgr.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;

namespace tola {

class TAboutDlg;
class TQtMainThreadDispatcher;
class TTolaServer;
class TZelQueue;

struct TMainFormOptions {
  /// Builds the adapter manager's link table; the links may keep the hooks for their devices.
  std::function<TLinkTable(TDeviceRemovalHooks& hooks)> BuildLinks;
  /// "-L" was given.
  bool LoggingSwitch = false;
  TServerStartSettings Settings;
  /// The id published in the shared header.
  uint32_t ServerWindow = CurrentProcessId();
  /// The status timer's clock (the auto-exit's grace time).
  const TTickSource* Ticks = nullptr;
  /// Called once the window has agreed to close; the program then leaves its event loops. Empty:
  /// the window ends them itself.
  std::function<void()> OnClosed;
};

class TMainForm : public QMainWindow {
 public:
  /// Creates the request server (it throws when the shared area cannot be opened).
  explicit TMainForm(TMainFormOptions options);
  /// Stops the request server, drops the device-removal registrations.
  ~TMainForm() override;

  // Device-removal hooks for the links; see TDeviceRemovalHooks.
  TRemovalToken RegisterDeviceRemoval(const std::string& device, TDeviceRemovedEvent onRemoved);
  void UnregisterDeviceRemoval(TRemovalToken token);
  TDeviceRemovalHooks& DeviceRemovalHooks() { return *hooks_; }

  TTolaServer& Server() { return *server_; }
  const TMainModel& Model() const { return *model_; }

  /// The status timer's tick; public so tests can drive it.
  void TimerTimer();
  /// "Exit" and the auto-exit: asks the close question when clients remain.
  void RequestClose();
  /// A stop request (a stop signal): the server ends in order without a question, the window
  /// shown or not, and its clients start no other server for it.
  void Stop();
  void Open1Click();
  void About1Click();
  void btnSettingsClick();

  QLabel* stStatus;
  QLabel* stPort;
  QLabel* stPortInfo;
  QLabel* stVersion;
  QPushButton* btnSettings;
  QCheckBox* cbLogging;
  QTreeWidget* StatsList;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;
  QTimer* Timer;
  QSystemTrayIcon* TrayIcon;
  QMenu* PopupMenu;
  TAboutDlg* AboutDlg;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void BuildTrayIcon(bool visible);
  void ShowView();
  /// Shows `value` in the sunken field `field`: whole, the field and the window grown for it as
  /// far as the screen allows; past that elided in the middle, whole in the tool tip.
  void ShowFieldText(QLabel* field, const std::string& value);
  /// Lays the window out again and fixes its size at what the controls now need.
  void FitWindow();
  bool AskToClose();
  /// Ends the program's event loops, every nested one (a question, a dialog) included.
  /// @param[in] onPurpose the user or a stop signal ended the server, not the auto-exit: its end is
  /// marked so, and the clients start no other server for it
  void FinishClose(bool onPurpose);

  TMainFormOptions options_;
  std::unique_ptr<TQtMainThreadDispatcher> dispatcher_;
  std::unique_ptr<TDeviceRemovalHooks> hooks_;
  std::unique_ptr<TTolaServer> server_;
  std::unique_ptr<TStatusSource> source_;
  std::unique_ptr<TMainModel> model_;
  QPointer<QMessageBox> question_;
  bool closing_ = false;
};

}  // namespace tola
