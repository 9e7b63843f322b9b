/**
 * @brief TThemeManager: paints the toolkit's standard controls of every window with the desktop's
 * visual style, by watching each control's events with an event filter chosen by the control's
 * class (one filter per control family, TWindowProcList).
 *
 * Any number of managers may exist; the first one is the main manager, which does the watching for
 * the whole process; the others (sub-managers) share its options and forward to it. Managers are
 * kept in a registry in creation order: when the main manager goes, the oldest remaining manager
 * takes over (the toolkit calls application-wide filters newest first, so the registry, not the
 * toolkit, decides the order).
 *
 * Forms that appear later are found through the application's show events, controls added to a
 * watched control through its polished-child events. A control refuses to be watched by answering
 * the dynamic property "DenySubclassingMessage" with a non-zero value, or through
 * OnAllowSubclassing.
 *
 * All of it runs on the window thread.
 */
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tola::theme {

enum TThemeOption : uint8_t {
  toAllowNonClientArea,
  toAllowControls,
  toAllowWebContent,
  toSubclassAnimate,
  toSubclassButtons,
  toSubclassCheckListbox,
  toSubclassDBLookup,
  toSubclassFrame,
  toSubclassGroupBox,
  toSubclassListView,
  toSubclassPanel,
  toSubclassTabSheet,
  toSubclassSpeedButtons,
  toSubclassStatusBar,
  toSubclassTrackBar,
  toSubclassWinControl,
  toResetMouseCapture,
  toSetTransparency,
  toAlternateTabSheetDraw,
};

/// Bit n = option n.
using TThemeOptions = uint32_t;
inline constexpr TThemeOptions kDefaultThemeOptions = 0x3FFF7;
constexpr TThemeOptions OptionBit(TThemeOption option) {
  return TThemeOptions{1} << option;
}

/// The dynamic property a control sets (non-zero) to refuse being themed.
inline constexpr char kDenySubclassingProperty[] = "DenySubclassingMessage";

class TThemeManager;

/// A handler of watched events: a routine and the object it is bound to. The listener list knows
/// a handler by its routine alone: one routine bound to a second object is the same listener.
struct TControlMessageEvent {
  using Routine = void (*)(void* object, TThemeManager& sender, QWidget* control, QEvent* event,
                           bool& handled);
  Routine Code = nullptr;
  void* Data = nullptr;
  bool operator==(const TControlMessageEvent&) const = default;
};

/// The control families, one list each, in the order the lists are created.
enum TControlFamily : uint8_t {
  cfListView,
  cfTabSheet,
  cfGroupBox,
  cfButtonControl,
  cfSpeedButton,
  cfTrackBar,
  cfAnimate,
  cfStatusBar,
  cfCheckListBox,
  cfForm,
  cfFrame,
  cfPanel,
  cfWinControl,
  kControlFamilyCount
};

/// The controls of one family that a manager watches, in the order they were added, with a hash
/// from control to its entry (never stale: entries go with their control).
class TWindowProcList : public QObject {
 public:
  TWindowProcList(TThemeManager& owner, TControlFamily family);
  ~TWindowProcList() override;

  /// Watches `control` when it belongs to the family and is not watched yet.
  /// @returns its position, or -1 when nothing changed.
  int Add(QWidget* control);
  bool Find(const QObject* control) const;
  /// Stops watching `control` (and the controls below it) when it is watched.
  void Remove(QWidget* control);
  /// Removes every control, oldest first.
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TControlFamily Family() const { return family_; }
  /// The watched controls, oldest first.
  std::vector<QWidget*> Controls() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Item {
    QWidget* control;
    QPointer<QWidget> viewport;  // also watched (check lists paint there)
    QMetaObject::Connection destroyed;
  };
  void Forget(std::list<Item>::iterator item, bool alive);

  TThemeManager& owner_;
  TControlFamily family_;
  std::list<Item> items_;
  std::unordered_map<const QObject*, std::list<Item>::iterator> index_;
};

class TThemeManager : public QObject {
 public:
  explicit TThemeManager(QObject* owner = nullptr);
  ~TThemeManager() override;

  static TThemeManager* CurrentThemeManager();
  bool GetIsMainManager() const;
  bool IsSubManager() const { return isSubManager_; }

  TThemeOptions Options() const { return options_; }
  bool HasOption(TThemeOption option) const { return (options_ & OptionBit(option)) != 0; }
  void SetThemeOptions(TThemeOptions value);

  /// The owner form is complete: the main manager collects every form and its controls.
  void Loaded();
  /// Becomes the main manager; the old one turns sub-manager and lets its controls go.
  virtual void ForceAsMainManager();

  void RegisterListener(const TControlMessageEvent& handler);
  void UnregisterListener(const TControlMessageEvent& handler);
  bool FindListener(const TControlMessageEvent& handler, int& index) const;
  int ListenerCount() const { return static_cast<int>(listeners_.size()); }

  void UpdateThemes();
  void BroadcastThemeChange();
  void FixControls(QWidget* form = nullptr);
  void CollectForms(QWidget* form = nullptr);
  void CollectControls(QWidget* parent);
  void ClearLists();
  void RemoveChildSubclassing(QWidget* control);
  virtual void HandleControlChange(QWidget* control, bool inserting);
  virtual void AddRecreationCandidate(QWidget* control);
  bool IsRecreationCandidate(QWidget* control) const;
  void RemoveRecreationCandiate(QWidget* control);
  virtual bool DoAllowSubclassing(QWidget* control);
  virtual bool DoControlMessage(QWidget* control, QEvent* event);
  virtual void DoOnThemeChange();
  /// Sees every event of the application (through the process's one hook, in manager order).
  /// @returns false: the event always goes on.
  bool MainWindowHook(QObject* watched, QEvent* event);
  /// Whether a control paints a border of its own (scroll areas); not used by the manager.
  virtual bool NeedsBorderPaint(QWidget* control) const;

  /// The family's list of this manager.
  TWindowProcList& List(TControlFamily family) { return *lists_[family]; }
  /// The family a control belongs to, first match in the class order; none for a control the
  /// manager never themes.
  static bool FamilyOf(const QWidget* control, TControlFamily& family);

  /// Whether a control's children are controls of their own (false for the parts of a composite
  /// control, which the manager leaves to it).
  static bool HoldsControls(const QWidget* control);

  /// Runs the family's window procedure for a watched control (main manager).
  /// @returns true when the event is consumed.
  bool WindowProc(TControlFamily family, QWidget* control, QEvent* event, bool onViewport);

  std::function<void(TThemeManager& sender)> OnThemeChange;
  std::function<void(TThemeManager& sender, QWidget* control, QEvent* event, bool& handled)>
      OnControlMessage;
  std::function<void(TThemeManager& sender, QWidget* control, bool& allow)> OnAllowSubclassing;

  /// Size of one check-box image, from the style.
  static int CheckWidth();
  static int CheckHeight();

 private:
  friend class TWindowProcList;
  void ProcessNewForms();
  void AnnounceForm(QWidget* form);
  bool HasListeners() const { return OnControlMessage != nullptr || !listeners_.empty(); }

  TThemeOptions options_ = kDefaultThemeOptions;
  std::array<std::unique_ptr<TWindowProcList>, kControlFamilyCount> lists_;
  std::vector<TControlMessageEvent> listeners_;
  std::vector<QPointer<QWidget>> newForms_;
  std::vector<QPointer<QWidget>> recreationCandidates_;
  bool isSubManager_ = false;
};

}  // namespace tola::theme
