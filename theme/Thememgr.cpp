/*
 * Themes the application's standard widgets through one event filter per control family
 * (TWindowProcList), all sending their events to the main manager's WindowProc. A process-wide
 * Registry keeps every TThemeManager in creation order, names the main one and owns the single
 * application hook. The hook turns Show, ThemeChange and posted wake-up events into calls to each
 * manager's MainWindowHook, oldest first. Forms queued by AnnounceForm are collected there, and
 * each collection walks the widget tree and files each control into a family list through
 * HandleControlChange.
 */
#include "theme/Thememgr.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <mutex>
#include <string>

#include "platform/DebugOutput.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace tola::theme {
namespace {

// Posted to the application hook so that forms announced meanwhile are collected soon.
const QEvent::Type kNullEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The line each family's assertion names, as the toolkit reports it.
constexpr std::array<int, kControlFamilyCount> kAssertionLines{
    2079, 2123, 2068, 2016, 2101, 2134, 2005, 2112, 2029, 2042, 2055, 2090, 2145};

class ApplicationHook;

// The process's managers, oldest first, and the main one. Guarded by the lock, which is
// re-entrant: setting a sub-manager's options sets the main manager's under it.
struct Registry {
  // Re-entrant so that a sub-manager's SetThemeOptions can call the main manager's while still
  // holding the lock.
  std::recursive_mutex lock;
  TThemeManager* main = nullptr;
  std::vector<TThemeManager*> managers;
  std::unique_ptr<ApplicationHook> hook;
};

Registry& Managers() {
  // A function-local static, so the registry is built on first use, whichever manager or hook
  // reaches it first.
  static Registry registry;
  return registry;
}

// One filter on the application for all managers: the toolkit would call per-manager filters
// newest first, while the managers must see the application's events oldest first.
class ApplicationHook : public QObject {
 public:
  // Needs the application object to exist already, so the first manager must be created after it.
  ApplicationHook() { QCoreApplication::instance()->installEventFilter(this); }
  ~ApplicationHook() override {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
  }
  bool pending = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    // While forms are queued (pending), every event goes through so the queue is drained at the
    // next event, whatever its type.
    if (type != QEvent::Show && type != QEvent::ThemeChange && type != kNullEvent && !pending) {
      return false;
    }
    // Iterates a copy, so a manager added to or removed from the registry during a hook call does
    // not disturb this loop.
    const std::vector<TThemeManager*> managers = Managers().managers;
    for (TThemeManager* manager : managers) manager->MainWindowHook(watched, event);
    return false;
  }
};

bool IsForm(const QWidget* widget) {
  // A window with this object name is never treated as a form.
  if (!widget->isWindow() || widget->objectName() == "ThemeApplicationWindow") return false;
  const Qt::WindowType type = widget->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

std::vector<QWidget*> ScreenForms() {
  std::vector<QWidget*> forms;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (IsForm(widget)) forms.push_back(widget);
  }
  return forms;
}

std::vector<QWidget*> ChildWidgets(QWidget* parent) {
  std::vector<QWidget*> children;
  for (QObject* child : parent->children()) {
    // Child windows are skipped: they are top-level forms of their own and are found through
    // ScreenForms or their show events.
    if (child != nullptr && child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow()) {
      children.push_back(static_cast<QWidget*>(child));
    }
  }
  return children;
}

}  // namespace

bool TThemeManager::HoldsControls(const QWidget* control) {
  // The parts of a composite control (an item view's header and viewport, a text view's scroll
  // bars, a spin box's editor, a tab bar's scroll arrows) are the control itself, not controls of
  // the form.
  if (qobject_cast<const QAbstractScrollArea*>(control) != nullptr) {
    // Of the scroll areas, only QScrollArea holds real controls in its content; a QTableView, for
    // example, answers false, so its header and viewport are never collected as controls.
    return qobject_cast<const QScrollArea*>(control) != nullptr;
  }
  return qobject_cast<const QComboBox*>(control) == nullptr &&
         qobject_cast<const QAbstractSpinBox*>(control) == nullptr &&
         qobject_cast<const QTabBar*>(control) == nullptr;
}

namespace {

bool IsTabSheet(const QWidget* control) {
  const QWidget* stack = control->parentWidget();
  return stack != nullptr && qobject_cast<const QStackedWidget*>(stack) != nullptr &&
         qobject_cast<const QTabWidget*>(stack->parentWidget()) != nullptr;
}

bool IsPlainFrame(const QWidget* control) {
  // An exact match, not a descendant: a QLabel is a QFrame subclass but is not a panel.
  return control->metaObject() == &QFrame::staticMetaObject;
}

// Whether a control belongs to a family's class (the class or a descendant).
bool Accepts(TControlFamily family, const QWidget* control) {
  switch (family) {
    case cfListView:
      return qobject_cast<const QAbstractItemView*>(control) != nullptr;
    case cfTabSheet:
      return IsTabSheet(control);
    case cfGroupBox:
      return qobject_cast<const QGroupBox*>(control) != nullptr;
    case cfButtonControl:
      return qobject_cast<const QAbstractButton*>(control) != nullptr &&
             qobject_cast<const QToolButton*>(control) == nullptr;
    case cfSpeedButton:
      return qobject_cast<const QToolButton*>(control) != nullptr;
    case cfTrackBar:
      return qobject_cast<const QSlider*>(control) != nullptr;
    case cfAnimate:
    case cfFrame:
      return false;  // no such controls in this toolkit
    case cfStatusBar:
      return qobject_cast<const QStatusBar*>(control) != nullptr;
    case cfCheckListBox:
      return qobject_cast<const QListWidget*>(control) != nullptr;
    case cfForm:
      return IsForm(control);
    case cfPanel:
      return IsPlainFrame(control);
    case cfWinControl:
      return true;
    case kControlFamilyCount:
      break;
  }
  return false;
}

// The option that admits a family's controls; forms are always admitted.
bool Admitted(const TThemeManager& manager, TControlFamily family) {
  // Indexed by family, in enum order: cfTabSheet, value 1, maps to toSubclassTabSheet. The -1 at
  // cfForm makes the test below pass without reading any option.
  static constexpr std::array<int, kControlFamilyCount> kOption{
      toSubclassListView,     toSubclassTabSheet,
      toSubclassGroupBox,     toSubclassButtons,
      toSubclassSpeedButtons, toSubclassTrackBar,
      toSubclassAnimate,      toSubclassStatusBar,
      toSubclassCheckListbox, -1,
      toSubclassFrame,        toSubclassPanel,
      toSubclassWinControl};
  const int option = kOption[family];
  return option < 0 || manager.HasOption(static_cast<TThemeOption>(option));
}

}  // namespace

// ---- TWindowProcList ----

TWindowProcList::TWindowProcList(TThemeManager& owner, TControlFamily family)
    : owner_(owner), family_(family) {}

TWindowProcList::~TWindowProcList() {
  Clear();
}

int TWindowProcList::Add(QWidget* control) {
  // Returns -1 for null input, a control outside the family or one that is already watched, so
  // adding a control twice never installs a second filter.
  if (control == nullptr || !Accepts(family_, control) || Find(control)) return -1;
  Item item{control, nullptr, {}};
  control->installEventFilter(this);
  if (family_ == cfCheckListBox) {
    // Safe cast: cfCheckListBox accepts only QListWidget, which is a scroll area.
    item.viewport = static_cast<QAbstractScrollArea*>(control)->viewport();
    if (item.viewport) item.viewport->installEventFilter(this);
  }
  items_.push_back(item);
  auto it = std::prev(items_.end());
  index_.emplace(control, it);
  // Both the control and its viewport map to the same entry, so eventFilter finds the item from
  // either object.
  if (item.viewport) index_.emplace(item.viewport.data(), it);
  // The handler calls Forget with alive false, because by then the object is being destroyed and
  // its filter must not be touched.
  it->destroyed = connect(control, &QObject::destroyed, this, [this, control] {
    auto found = index_.find(control);
    if (found != index_.end()) Forget(found->second, false);
  });
  // The new item is at the back, so its position is the count minus one: the third control added
  // returns 2.
  return Count() - 1;
}

bool TWindowProcList::Find(const QObject* control) const {
  return index_.find(control) != index_.end();
}

void TWindowProcList::Forget(std::list<Item>::iterator item, bool alive) {
  QWidget* control = item->control;
  disconnect(item->destroyed);
  if (item->viewport) {
    item->viewport->removeEventFilter(this);
    index_.erase(item->viewport.data());
  }
  // Dead controls are skipped, since their filter list is already going away with them.
  if (alive) control->removeEventFilter(this);
  index_.erase(control);
  items_.erase(item);
  // The candidate list belongs to the main manager, whichever manager owns this list.
  if (TThemeManager* main = TThemeManager::CurrentThemeManager()) {
    main->RemoveRecreationCandiate(control);
  }
}

void TWindowProcList::Remove(QWidget* control) {
  auto found = index_.find(control);
  // A viewport key is also found in the index, but it does not match the item's control, so
  // passing a viewport removes nothing.
  if (found == index_.end() || found->second->control != control) return;
  Forget(found->second, true);
  // Also drops the control's descendants from their lists, as the header promises.
  owner_.RemoveChildSubclassing(control);
}

void TWindowProcList::Clear() {
  while (!items_.empty()) Remove(items_.front().control);
}

std::vector<QWidget*> TWindowProcList::Controls() const {
  std::vector<QWidget*> controls;
  for (const Item& item : items_) controls.push_back(item.control);
  return controls;
}

bool TWindowProcList::eventFilter(QObject* watched, QEvent* event) {
  auto found = index_.find(watched);
  if (found == index_.end()) return false;
  TThemeManager* main = TThemeManager::CurrentThemeManager();
  // A list kept alive by a manager that is no longer main can still see events while no main
  // manager exists.
  if (main == nullptr) {
    // Never thrown through the toolkit's dispatch: reported, and the event goes on.
    DebugOutput("Assertion failure (ThemeMgr, line " + std::to_string(kAssertionLines[family_]) +
                ")");
    return false;
  }
  QWidget* control = found->second->control;
  // Events always go to the main manager's WindowProc, even when this list belongs to a
  // sub-manager; the last argument tells whether the event came through the viewport.
  return main->WindowProc(family_, control, event, watched != control);
}

// ---- TThemeManager ----

TThemeManager::TThemeManager(QObject* owner) : QObject(owner) {
  for (int family = 0; family < kControlFamilyCount; ++family) {
    // The lists exist before the manager joins the registry, so List is valid for any family once
    // construction returns.
    lists_[family] = std::make_unique<TWindowProcList>(*this, static_cast<TControlFamily>(family));
  }
  ThemeServices();  // binds the library for the manager's lifetime
  Registry& registry = Managers();
  std::lock_guard lock(registry.lock);
  registry.managers.push_back(this);
  if (!registry.hook) registry.hook = std::make_unique<ApplicationHook>();
  if (registry.main != nullptr) {
    isSubManager_ = true;
    // A sub-manager starts with the main manager's options, not the defaults.
    options_ = registry.main->options_;
  } else {
    registry.main = this;
  }
}

TThemeManager::~TThemeManager() {
  // Lists are cleared before the manager leaves the registry, while the manager is still whole
  // enough for RemoveChildSubclassing.
  for (auto& list : lists_) list->Clear();
  Registry& registry = Managers();
  std::lock_guard lock(registry.lock);
  std::erase(registry.managers, this);
  if (registry.main == this) {
    registry.main = nullptr;
    // Released: the oldest manager left takes over.
    for (TThemeManager* manager : std::vector<TThemeManager*>(registry.managers)) {
      // Only the first manager left in creation order takes over; later ones stay sub-managers.
      if (registry.main == nullptr) {
        registry.main = manager;
        // Cleared before CollectForms, which returns at once for a sub-manager.
        manager->isSubManager_ = false;
        manager->CollectForms(nullptr);
      }
    }
  }
  // The hook goes with the last manager and is made again by the next constructor.
  if (registry.managers.empty()) registry.hook.reset();
}

TThemeManager* TThemeManager::CurrentThemeManager() {
  return Managers().main;
}

bool TThemeManager::GetIsMainManager() const {
  return Managers().main == this;
}

void TThemeManager::Loaded() {
  if (GetIsMainManager()) CollectForms(nullptr);
}

void TThemeManager::ForceAsMainManager() {
  Registry& registry = Managers();
  std::lock_guard lock(registry.lock);
  if (registry.main == this) return;
  if (TThemeManager* old = registry.main) {
    old->isSubManager_ = true;
    // The old main manager drops every watched control, so no control is filtered by two managers
    // once this one collects.
    old->ClearLists();
  }
  registry.main = this;
  isSubManager_ = false;
  CollectForms(nullptr);
}

void TThemeManager::SetThemeOptions(TThemeOptions value) {
  Registry& registry = Managers();
  std::lock_guard lock(registry.lock);
  if (registry.main != nullptr && registry.main != this) {
    // Forwarded under the lock; the main manager applies the value and returns here without
    // changing this manager's own options.
    registry.main->SetThemeOptions(value);
    return;
  }
  if (value == options_) return;
  options_ = value;
  TThemeServices& services = ThemeServices();
  const TThemeEntries& entries = ThemeEntries();
  // Only the main manager with themes available passes the options to the library and repaints;
  // otherwise the value is only stored.
  if (services.ThemesAvailable() && !isSubManager_) {
    if (entries.SetThemeAppProperties) {
      entries.SetThemeAppProperties(
          value & (STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT));
    }
    UpdateThemes();
    BroadcastThemeChange();
    if (QWidget* window = services.ThemeWindow()) {
      QEvent change(QEvent::ThemeChange);
      QCoreApplication::sendEvent(window, &change);
    }
    for (QWidget* form : ScreenForms()) form->update();
  }
}

void TThemeManager::RegisterListener(const TControlMessageEvent& handler) {
  int index = 0;
  // Ignored when a handler with the same routine is already registered, so each routine appears at
  // most once.
  if (!FindListener(handler, index)) listeners_.push_back(handler);
}

void TThemeManager::UnregisterListener(const TControlMessageEvent& handler) {
  int index = 0;
  if (FindListener(handler, index)) listeners_.erase(listeners_.begin() + index);
}

bool TThemeManager::FindListener(const TControlMessageEvent& handler, int& index) const {
  // The routine alone: the first record with the same routine is the match, whatever object it
  // is bound to.
  const auto found =
      std::find_if(listeners_.begin(), listeners_.end(),
                   [&](const TControlMessageEvent& each) { return each.Code == handler.Code; });
  // When nothing matches, index equals the list's size.
  index = static_cast<int>(found - listeners_.begin());
  return found != listeners_.end();
}

void TThemeManager::UpdateThemes() {
  TThemeServices& services = ThemeServices();
  services.UpdateThemes();
  const TThemeEntries& entries = ThemeEntries();
  if (services.ThemesAvailable() && entries.GetThemeAppProperties) {
    // Only the three low bits, toAllowNonClientArea, toAllowControls and toAllowWebContent, come
    // from the library. With options 0x3FFF7 and properties 3 the result is (0x3FFF7 & ~7) | 3 =
    // 0x3FFF3.
    const uint32_t properties = entries.GetThemeAppProperties() & 7u;
    options_ = (options_ & ~TThemeOptions{7}) | properties;
  }
}

void TThemeManager::BroadcastThemeChange() {
  // Depth-first, each parent before its children, and never into child windows (see ChildWidgets).
  std::function<void(QWidget*)> walk = [&](QWidget* parent) {
    for (QWidget* child : ChildWidgets(parent)) {
      QEvent change(QEvent::ThemeChange);
      QCoreApplication::sendEvent(child, &change);
      walk(child);
    }
  };
  for (QWidget* form : ScreenForms()) {
    QEvent change(QEvent::ThemeChange);
    QCoreApplication::sendEvent(form, &change);
    walk(form);
  }
}

void TThemeManager::FixControls(QWidget* form) {
  const TThemeEntries& entries = ThemeEntries();
  std::function<void(QWidget*)> walk = [&](QWidget* parent) {
    // Toolbars and labels are handled but not descended into; every other child is walked to the
    // bottom.
    for (QWidget* child : ChildWidgets(parent)) {
      if (ThemeServices().GetThemesEnabled() && entries.EnableThemeDialogTexture) {
        entries.EnableThemeDialogTexture(child, 6);
      }
      if (qobject_cast<QToolBar*>(child) != nullptr) {
        if (HasOption(toSetTransparency)) child->setAutoFillBackground(false);
        // Tool buttons never hold the mouse in this toolkit: nothing to reset.
      } else if (qobject_cast<QLabel*>(child) != nullptr) {
        if (HasOption(toSetTransparency)) child->setAutoFillBackground(false);
      } else {
        walk(child);
      }
    }
  };
  if (form != nullptr) {
    walk(form);
  } else {
    for (QWidget* each : ScreenForms()) walk(each);
  }
}

void TThemeManager::CollectForms(QWidget* form) {
  // A sub-manager watches nothing, so collecting does nothing for it.
  if (isSubManager_) return;
  if (form != nullptr) {
    List(cfForm).Add(form);
    CollectControls(form);
  } else {
    // With no form given, all lists are rebuilt from the forms on screen, so controls already gone
    // from the screen are dropped.
    ClearLists();
    for (QWidget* each : ScreenForms()) {
      List(cfForm).Add(each);
      CollectControls(each);
    }
  }
  if (HasOption(toResetMouseCapture) || HasOption(toSetTransparency)) FixControls(form);
}

void TThemeManager::CollectControls(QWidget* parent) {
  // Reported and skipped, not thrown, so a bad caller cannot break event dispatch.
  if (parent == nullptr) {
    DebugOutput("Parent of controls to be collected must be valid. (ThemeMgr, line 2920)");
    return;
  }
  if (isSubManager_) return;
  for (QWidget* child : ChildWidgets(parent)) {
    HandleControlChange(child, true);
    // Composite controls are not descended into, so their parts never get families of their own.
    if (!child->children().isEmpty() && HoldsControls(child)) CollectControls(child);
  }
}

void TThemeManager::ClearLists() {
  // Every list, themes on or off: a control left watched would be watched twice by the next
  // main manager.
  static constexpr TControlFamily kOrder[] = {
      cfListView,    cfCheckListBox,  cfStatusBar, cfAnimate,    cfTrackBar,
      cfSpeedButton, cfButtonControl, cfTabSheet,  cfWinControl, cfGroupBox,
      cfForm,        cfPanel,         cfFrame};
  for (TControlFamily family : kOrder) List(family).Clear();
}

void TThemeManager::RemoveChildSubclassing(QWidget* control) {
  for (QWidget* child : ChildWidgets(control)) {
    // Descendants first: a control's whole subtree is forgotten before the control itself.
    RemoveChildSubclassing(child);
    HandleControlChange(child, false);
  }
}

bool TThemeManager::FamilyOf(const QWidget* control, TControlFamily& family) {
  static constexpr TControlFamily kClassOrder[] = {
      cfButtonControl, cfSpeedButton,  cfGroupBox,  cfTabSheet, cfPanel, cfFrame,     cfListView,
      cfTrackBar,      cfCheckListBox, cfStatusBar, cfAnimate,  cfForm,  cfWinControl};
  // The order decides overlaps: a QToolButton fails cfButtonControl and matches cfSpeedButton, and
  // a group box that is a tab page is a group box. Because cfWinControl, last, accepts every
  // widget, each control finds a family here.
  for (TControlFamily each : kClassOrder) {
    // A check list is an item view too; it is not a list view.
    if (each == cfListView && qobject_cast<const QListWidget*>(control) != nullptr) continue;
    if (Accepts(each, control)) {
      family = each;
      return true;
    }
  }
  return false;
}

void TThemeManager::HandleControlChange(QWidget* control, bool inserting) {
  if (control == nullptr) return;
  TControlFamily family;
  if (!FamilyOf(control, family)) return;
  TWindowProcList& list = List(family);
  if (!inserting) {
    // Whatever the options say. Without the library only list views were ever added, so this
    // needs no services (a manager going after them must not make them again).
    list.Remove(control);
    return;
  }
  // Without the library only list views are admitted, matching the removal note above.
  if (!ThemeServices().ThemesAvailable() && family != cfListView) return;
  // A control whose option is off is neither added nor removed here.
  if (!Admitted(*this, family)) return;
  if (family == cfForm) {
    CollectControls(control);
    // A form collected here leaves the queue, so ProcessNewForms does not collect it again.
    std::erase(newForms_, QPointer<QWidget>(control));
  }
  const QVariant deny = control->property(kDenySubclassingProperty);
  // The property denies only when it converts to a non-zero int; a missing property or 0 allows. A
  // control refused now is also dropped if it was watched.
  if (DoAllowSubclassing(control) && !(deny.isValid() && deny.toInt() != 0)) {
    list.Add(control);
  } else {
    list.Remove(control);
  }
}

void TThemeManager::AddRecreationCandidate(QWidget* control) {
  if (!IsRecreationCandidate(control)) recreationCandidates_.emplace_back(control);
}

bool TThemeManager::IsRecreationCandidate(QWidget* control) const {
  return std::find(recreationCandidates_.begin(), recreationCandidates_.end(), control) !=
         recreationCandidates_.end();
}

void TThemeManager::RemoveRecreationCandiate(QWidget* control) {
  std::erase(recreationCandidates_, QPointer<QWidget>(control));
}

bool TThemeManager::DoAllowSubclassing(QWidget* control) {
  bool allow = true;
  // The handler may only lower allow; with no handler every control is allowed.
  if (OnAllowSubclassing) OnAllowSubclassing(*this, control, allow);
  return allow;
}

bool TThemeManager::DoControlMessage(QWidget* control, QEvent* event) {
  bool handled = false;
  if (OnControlMessage) OnControlMessage(*this, control, event, handled);
  // OnControlMessage runs first and, when it handles the event, the listeners are not asked.
  if (handled) return true;
  for (size_t i = 0; i < listeners_.size() && !handled;) {
    const TControlMessageEvent listener = listeners_[i];
    try {
      listener.Code(listener.Data, *this, control, event, handled);
      ++i;
    } catch (...) {
      // Routines are unique in the list, so the first match by routine is this listener; i is not
      // advanced, because erasing moves the next listener to i.
      UnregisterListener(listener);  // the next one moves into its place
    }
  }
  return handled;
}

void TThemeManager::DoOnThemeChange() {
  if (OnThemeChange) OnThemeChange(*this);
}

void TThemeManager::AnnounceForm(QWidget* form) {
  TThemeManager* main = CurrentThemeManager();
  if (main == nullptr) return;
  // Forms always queue at the main manager, the only one that collects.
  if (main != this) {
    main->AnnounceForm(form);
    return;
  }
  if (List(cfForm).Find(form)) return;
  // A form already watched or already queued is announced once only.
  if (std::find(newForms_.begin(), newForms_.end(), form) != newForms_.end()) return;
  newForms_.emplace_back(form);
  Registry& registry = Managers();
  if (registry.hook) {
    registry.hook->pending = true;
    // The posted event wakes the hook even when no other event follows, and pending keeps the hook
    // calling in until every queue is empty.
    QCoreApplication::postEvent(registry.hook.get(), new QEvent(kNullEvent));
  }
}

void TThemeManager::ProcessNewForms() {
  while (!newForms_.empty()) {
    QPointer<QWidget> form = newForms_.front();
    // Removed before processing, so forms announced during collection are appended and handled by
    // this same loop.
    newForms_.erase(newForms_.begin());
    // The QPointer is null when the form was destroyed while queued.
    if (!form) continue;
    List(cfForm).Add(form);
    if (GetIsMainManager()) CollectControls(form);
    if (HasOption(toResetMouseCapture) || HasOption(toSetTransparency)) FixControls(form);
    form->update();
  }
  // Windows are never recreated in this toolkit: a candidate only leaves the list.
  recreationCandidates_.clear();
}

bool TThemeManager::MainWindowHook(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      if (watched->isWidgetType() && IsForm(static_cast<QWidget*>(watched))) {
        AnnounceForm(static_cast<QWidget*>(watched));
      }
      break;
    case QEvent::ThemeChange:
      if (watched == ThemeServices().ThemeWindow()) {
        UpdateThemes();
        DoOnThemeChange();
      }
      break;
    default:
      break;
  }
  // Each manager drains its queue on every event the hook passes on, not only on show events.
  ProcessNewForms();
  bool pending = false;
  // The flag stays set while any manager still has queued forms, whichever manager's call ran
  // last.
  for (TThemeManager* manager : Managers().managers) pending |= !manager->newForms_.empty();
  if (Managers().hook) Managers().hook->pending = pending;
  return false;
}

bool TThemeManager::NeedsBorderPaint(QWidget* control) const {
  // Every QAbstractScrollArea answers yes, item views and text views alike.
  return qobject_cast<QAbstractScrollArea*>(control) != nullptr;
}

int TThemeManager::CheckWidth() {
  // Taken from the current application style, so the size follows a style change.
  return QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
}

int TThemeManager::CheckHeight() {
  return QApplication::style()->pixelMetric(QStyle::PM_IndicatorHeight);
}

}  // namespace tola::theme
