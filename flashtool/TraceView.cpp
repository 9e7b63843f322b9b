#include "flashtool/TraceView.h"

#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

namespace tola::flash {

TTraceView::TTraceView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setMaximumBlockCount(kMaxTraceLines);
  // The end moves with every line and with the view's height (its tab shown, the window resized),
  // whether the view is shown or not: a view that stood at the old end goes to the new one. The
  // user's own moves are read from where the view stands, never from signals: the text box moves
  // its scroll bar with signals blocked on some of its paths (page keys among them).
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (bar->value() >= end_) bar->setValue(maximum);
    end_ = maximum;
  });
}

bool TTraceView::AtEnd() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->value() >= bar->maximum();
}

void TTraceView::AddLine(const QString& line, bool red) {
  QScrollBar* bar = verticalScrollBar();
  QTextDocument* text = document();
  const bool atEnd = AtEnd();
  const int top = bar->value();  // the first line in view
  const int lines = text->isEmpty() ? 0 : text->blockCount();
  QTextCharFormat format;
  format.setForeground(red ? QColor(Qt::red) : QColor(Qt::black));
  {
    // At the bound the new line comes in and the oldest goes out, and the line count is as it
    // was: the scroll bar takes the steps between without a word, so a view at its end neither
    // scrolls down nor back for each line, and is repainted once per turn of the event loop.
    const QSignalBlocker quiet(bar);
    QTextCursor cursor(text);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (lines > 0) cursor.insertBlock();
    cursor.insertText(line, format);
    cursor.endEditBlock();  // drops the oldest line past kMaxTraceLines
  }
  const int dropped = lines + 1 - text->blockCount();
  if (atEnd) {
    bar->setValue(bar->maximum());
  } else if (dropped > 0) {
    // The lines in view moved up by what was dropped before them: the view moves with them.
    bar->setValue(std::max(0, top - dropped));
  }
  end_ = bar->maximum();
}

}  // namespace tola::flash
