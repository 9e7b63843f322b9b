/*
 * Builds a stay-on-top tool window with a caption and a bar from 0 to 100 that the update sets by
 * percent. A close request is ignored and the window only hidden, so the same form can be shown
 * again.
 */
#include "flashtool/Progress.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace tola::flash {

TProgressForm::TProgressForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint), bar_(new QProgressBar(this)) {
  setWindowTitle("Progress");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Flash Loading in Progress...", this));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  // The window is at least one and a half times as wide as the caption's text.
  setMinimumWidth(fontMetrics().horizontalAdvance("Flash Loading in Progress...") * 3 / 2);
}

void TProgressForm::SetPosition(int percent) {
  bar_->setValue(percent);
}

int TProgressForm::Position() const {
  return bar_->value();
}

void TProgressForm::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tola::flash
