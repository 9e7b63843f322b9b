// The cost of the theme manager's event filters: a flood of events that no family paints for
// (mouse moves and a posted-event type) sent to a form's buttons, with and without a manager
// watching them. Reported as events per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "theme/Thememgr.h"
#include "theme/Themesrv.h"
#include "theme/Uxtheme.h"

namespace {

using tola::theme::TThemeManager;

// Eight buttons in a vertical layout; adding them to the layout parents them to `window`, so they
// are deleted with it.
struct Form {
  QWidget window;
  std::vector<QPushButton*> buttons;
  Form() {
    auto* layout = new QVBoxLayout(&window);
    for (int i = 0; i < 8; ++i) {
      buttons.push_back(new QPushButton(QString("Button %1").arg(i)));
      layout->addWidget(buttons.back());
    }
  }
};

// Each iteration sends two events to each of the eight buttons, 16 in all, so the manager's
// filters are the only difference between the two runs.
void Flood(benchmark::State& state, bool managed) {
  Form form;
  std::unique_ptr<TThemeManager> manager;
  if (managed) {
    manager = std::make_unique<TThemeManager>();
    manager->CollectForms(nullptr);
    // The count of eight matches `Form`'s buttons; a lower count means some sends would bypass the
    // filters.
    if (manager->List(tola::theme::cfButtonControl).Count() != 8) {
      state.SkipWithError("the buttons are not watched");
      return;
    }
  }
  // `sendEvent` delivers synchronously without taking ownership, so these two stack events are
  // reused for every send.
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QEvent other(QEvent::WindowTitleChange);
  int64_t events = 0;
  for (auto _ : state) {
    for (QPushButton* button : form.buttons) {
      QApplication::sendEvent(button, &move);
      QApplication::sendEvent(button, &other);
      events += 2;
    }
  }
  // Counted as items so the report is events per second.
  state.SetItemsProcessed(events);
}

void BM_EventFloodWithoutManager(benchmark::State& state) {
  Flood(state, false);
}
void BM_EventFloodWithManager(benchmark::State& state) {
  Flood(state, true);
}
BENCHMARK(BM_EventFloodWithoutManager);
BENCHMARK(BM_EventFloodWithManager);

}  // namespace

int main(int argc, char** argv) {
  // Offscreen lets the bench run without a display; a platform already set by the caller is kept.
  if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tola::theme::SetThemeLibraryFile(
      (QCoreApplication::applicationDirPath() + "/libtola_uxtheme.so").toStdString());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Theme services are released only after every benchmark has run, while `app` still exists.
  tola::theme::FreeThemeServices();
  tola::theme::FinalizeThemeLibrary();
  return 0;
}
