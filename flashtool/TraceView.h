/**
 * @brief The "ZEL Messaging" tab's trace: one line per frame sent to or received from the adapter,
 * the newest last.
 *
 * An adapter that reports bus traffic sends hundreds of frames a second for as long as the tool
 * runs, and the trace is kept whether its tab is shown or not, so it holds only the newest
 * kMaxTraceLines lines: each line past that drops the oldest. As a log view does, it follows new
 * lines while it stands at its end (as it does from the start, its tab hidden or not, until the
 * user scrolls); a user who has scrolled up keeps the lines in view where they are while new lines
 * come and old ones go, until they scroll back to the end.
 */
#pragma once

#include <QPlainTextEdit>

namespace tola::flash {

/// The most lines the trace keeps: minutes of an update's frames, a few seconds of bus traffic.
inline constexpr int kMaxTraceLines = 5000;

class TTraceView : public QPlainTextEdit {
 public:
  explicit TTraceView(QWidget* parent = nullptr);

  /// Appends `line` (without its line end), red or black.
  void AddLine(const QString& line, bool red);
  /// Whether the view stands at its end, where new lines come into view.
  bool AtEnd() const;

 private:
  int end_ = 0;  // the scroll bar's end as last seen
};

}  // namespace tola::flash
