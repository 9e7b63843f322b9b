// Loaded into the real TOLAserver with LD_PRELOAD, it plays the user at the server's window:
// once the program's event loop runs, it opens the main window as the tray menu's "Open" does and
// says "window shown" on standard error. SIGUSR1 picks the tray menu's "Exit". A question box
// that comes up is named on standard error ("question: <text>"); with TOLA_TEST_ANSWER=yes it is
// answered Yes, else it is left on screen, as at a logout nobody answers it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int exitPipe[2] = {-1, -1};

void Say(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

QWidget* MainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "MainForm") return widget;
  }
  return nullptr;
}

// The tray menu's entry `text` of the main window.
QAction* TrayEntry(const char* text) {
  QWidget* window = MainWindow();
  if (window == nullptr) return nullptr;
  for (QAction* action : window->findChildren<QAction*>()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

// Names each question box as it is shown, and answers it when told to.
class QuestionWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(object);
    if (box != nullptr && event->type() == QEvent::Show) {
      Say("question: " + box->text());
      const char* answer = std::getenv("TOLA_TEST_ANSWER");
      if (answer != nullptr && std::strcmp(answer, "yes") == 0) {
        QTimer::singleShot(0, box, [box] {
          if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            Say("answered Yes");
            yes->click();
          }
        });
      }
    }
    return false;
  }
};

void OnExitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(exitPipe[1], &byte, 1);
}

// Runs in the event loop, once the program has made its windows.
void PlayTheUser() {
  qApp->installEventFilter(new QuestionWatch(qApp));
  if (pipe2(exitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* notifier = new QSocketNotifier(exitPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
      char byte = 0;
      while (read(exitPipe[0], &byte, 1) == 1) {
      }
      Say("exit chosen");
      if (QAction* exit = TrayEntry("Exit")) exit->trigger();
    });
    struct sigaction action {};
    action.sa_handler = OnExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
  }
  QAction* open = TrayEntry("Open");
  if (open == nullptr) {
    Say("no tray entry Open");
    return;
  }
  open->trigger();
  QWidget* window = MainWindow();
  if (window != nullptr && window->isVisible()) Say("window shown");
}

void Arrange() {
  QTimer::singleShot(0, qApp, PlayTheUser);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Arrange)
