/*
 * Shows the record lines through a model that turns a line into text only when asked, and a view
 * that places every row by its number alone. Row r sits at (r - TopRow()) * RowHeight(), and the
 * vertical scroll bar's value is the top row. RowHeight is measured once from the first row and
 * cached until a reset or a font or style change. FitColumn sets the column width from the longest
 * line, and that width drives the horizontal bar's range. Painting, hit testing, selection and key
 * moves all share the same row arithmetic.
 */
#include "flashtool/RecordLines.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

namespace tola::flash {
namespace {

// The row at `y` in the viewport whose first row is `top`; a negative `y` lies above it.
int RowAt(int top, int height, int y) {
  // This is floor division, so a partly shown row above the top counts as the row before it. With
  // height 20, y = 45 gives top + 2, y = -1 and y = -20 give top - 1, and y = -21 gives top - 2.
  return top + (y >= 0 ? y / height : -((height - 1 - y) / height));
}

}  // namespace

void TRecordLinesModel::SetLines(TRecordLines lines) {
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
}

int TRecordLinesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TRecordLinesModel::data(const QModelIndex& index, int role) const {
  // Only the display role of an existing row has a value. Everything else gets an empty variant.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  return Shown(lines_[static_cast<size_t>(index.row())]);
}

QString TRecordLinesModel::Shown(std::string_view line) {
  if (line.size() <= static_cast<size_t>(kShownChars)) {
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  }
  // A longer line shows its first kShownChars bytes followed by a horizontal ellipsis.
  return QString::fromUtf8(line.data(), kShownChars) + QChar(0x2026);
}

TRecordLinesView::TRecordLinesView(QWidget* parent) : QAbstractItemView(parent) {
  // The view owns its model as a member, so the model lives exactly as long as the view.
  setModel(&model_);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setTextElideMode(Qt::ElideNone);
  // Per-item scrolling makes the vertical bar count rows, which TopRow and scrollContentsBy rely
  // on.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TRecordLinesView::SetLines(TRecordLines lines) {
  model_.SetLines(std::move(lines));
  // FitColumn must run before updateGeometries, because the horizontal range is taken from
  // columnWidth_. The model reset has already cleared the cached row height through reset().
  FitColumn();
  updateGeometries();
  viewport()->update();
}

QStringList TRecordLinesView::Lines() const {
  QStringList lines;
  const TRecordLines& all = model_.Lines();
  for (size_t i = 0; i < all.size(); ++i) {
    // These are the full lines, not cut at kShownChars.
    lines << QString::fromUtf8(all[i].data(), static_cast<qsizetype>(all[i].size()));
  }
  return lines;
}

int TRecordLinesView::Rows() const {
  return model() != nullptr ? model()->rowCount(rootIndex()) : 0;
}

int TRecordLinesView::RowHeight() const {
  if (rowHeight_ == 0) {
    // An empty model gives the font's height without caching it, so the first loaded rows are
    // measured.
    if (Rows() == 0) return std::max(1, fontMetrics().height());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex first = model()->index(0, 0, rootIndex());
    // The height is at least 1, so the divisions by it never divide by zero.
    rowHeight_ = std::max(1, itemDelegateForIndex(first)->sizeHint(option, first).height());
  }
  return rowHeight_;
}

int TRecordLinesView::RowsInView() const {
  // For example, a 205-pixel viewport with 20-pixel rows holds 10 rows. A viewport shorter than
  // one row still counts as 1.
  return std::max(1, viewport()->height() / RowHeight());
}

int TRecordLinesView::TopRow() const {
  return verticalScrollBar()->value();
}

QRect TRecordLinesView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.column() != 0 || index.parent() != rootIndex()) return {};
  const int height = RowHeight();
  // The rectangle is at least as wide as the viewport, so a selected short line is highlighted
  // across the whole row.
  return QRect(-horizontalOffset(), (index.row() - TopRow()) * height,
               std::max(columnWidth_, viewport()->width()), height);
}

void TRecordLinesView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid()) return;
  const int row = index.row(), inView = RowsInView(), top = TopRow();
  int first = top;
  switch (hint) {
    case PositionAtTop:
      first = row;
      break;
    case PositionAtBottom:
      // For example, row 50 with 10 rows in view puts row 41 at the top, so rows 41 to 50 show
      // with 50 last.
      first = row - inView + 1;
      break;
    case PositionAtCenter:
      first = row - inView / 2;
      break;
    case EnsureVisible:
      if (row < top) {
        first = row;
      } else if (row >= top + inView) {
        first = row - inView + 1;
      }
      break;
  }
  verticalScrollBar()->setValue(first);  // the bar keeps it within the rows
}

QModelIndex TRecordLinesView::indexAt(const QPoint& point) const {
  // Points left of or above the viewport hit no row. Points below the last row get an invalid
  // index.
  if (point.x() < 0 || point.y() < 0) return {};
  const int row = RowAt(TopRow(), RowHeight(), point.y());
  return row < Rows() ? model()->index(row, 0, rootIndex()) : QModelIndex();
}

void TRecordLinesView::reset() {
  QAbstractItemView::reset();
  // After a reset the row height is measured again from the new first row.
  rowHeight_ = 0;
}

QModelIndex TRecordLinesView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const int rows = Rows();
  if (rows == 0) return {};
  const QModelIndex current = currentIndex();
  // With no current row, up and down select the top row itself instead of moving away from it.
  int row = current.isValid() ? current.row() : TopRow();
  switch (action) {
    case MoveUp:
    case MovePrevious:
      row -= current.isValid() ? 1 : 0;
      break;
    case MoveDown:
    case MoveNext:
      row += current.isValid() ? 1 : 0;
      break;
    case MovePageUp:
      row -= RowsInView();
      break;
    case MovePageDown:
      row += RowsInView();
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = rows - 1;
      break;
    case MoveLeft:
    case MoveRight:
      // One column: the keys move the long lines sideways.
      horizontalScrollBar()->triggerAction(action == MoveLeft
                                               ? QAbstractSlider::SliderSingleStepSub
                                               : QAbstractSlider::SliderSingleStepAdd);
      // Returning the current index leaves both the selection and the current row as they were.
      return current;
  }
  // For example, page down from row 95 of 100 with 10 rows in view gives 105, which is clamped to
  // 99.
  return model()->index(std::clamp(row, 0, rows - 1), 0, rootIndex());
}

int TRecordLinesView::horizontalOffset() const {
  return horizontalScrollBar()->value();
}

int TRecordLinesView::verticalOffset() const {
  // Qt expects this offset in pixels, while the bar counts rows.
  return TopRow() * RowHeight();
}

bool TRecordLinesView::isIndexHidden(const QModelIndex&) const {
  return false;
}

void TRecordLinesView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
  const int rows = Rows();
  if (rows == 0) return;
  const QRect area = rect.normalized();
  const int top = TopRow(), height = RowHeight();
  // The rectangle's top and bottom edges map to rows, and every row between them is selected as
  // one range.
  const int first = std::clamp(RowAt(top, height, area.top()), 0, rows - 1);
  const int last = std::clamp(RowAt(top, height, area.bottom()), 0, rows - 1);
  selectionModel()->select(
      QItemSelection(model()->index(first, 0, rootIndex()), model()->index(last, 0, rootIndex())),
      flags);
}

QRegion TRecordLinesView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const int top = TopRow(), height = RowHeight();
  const int bottom = top + RowsInView();  // a part of a row may show below the whole ones
  for (const QItemSelectionRange& range : selection) {
    if (!range.isValid() || range.parent() != rootIndex()) continue;
    // Ranges are clipped to the rows on screen. With top 10 and 5 rows in view, a range 3..30
    // becomes rows 10..15: one rectangle starting at y 0 and six rows high.
    const int first = std::max(range.top(), top), last = std::min(range.bottom(), bottom);
    if (first > last) continue;
    region += QRect(-horizontalOffset(), (first - top) * height,
                    std::max(columnWidth_, viewport()->width()), (last - first + 1) * height);
  }
  return region;
}

void TRecordLinesView::updateGeometries() {
  const int inView = RowsInView();
  QScrollBar* vertical = verticalScrollBar();
  // The range is counted in rows. With 100 rows and 10 in view it runs 0..90, so the last page
  // shows rows 90 to 99.
  vertical->setRange(0, std::max(0, Rows() - inView));
  vertical->setPageStep(inView);
  vertical->setSingleStep(1);
  QScrollBar* horizontal = horizontalScrollBar();
  // The horizontal range is in pixels: how far the column reaches past the viewport.
  horizontal->setRange(0, std::max(0, columnWidth_ - viewport()->width()));
  horizontal->setPageStep(viewport()->width());
  horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
  QAbstractItemView::updateGeometries();
}

void TRecordLinesView::scrollContentsBy(int dx, int dy) {
  // The vertical bar counts rows.
  viewport()->scroll(dx, dy * RowHeight());
}

void TRecordLinesView::paintEvent(QPaintEvent* event) {
  const int rows = Rows();
  if (rows == 0) return;
  QPainter painter(viewport());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  // Focus and hover are stripped from the base option, and focus is added back only for the
  // current row.
  option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  const QStyle::State state = option.state;
  const bool focused = hasFocus() || viewport()->hasFocus();
  const QModelIndex current = currentIndex();
  const QItemSelectionModel* selection = selectionModel();
  // Only the rows the paint event covers are asked for.
  const int top = TopRow(), height = RowHeight();
  const QRect area = event->rect();
  // Only rows that touch the repainted rectangle are fetched and painted, so a large model costs
  // no more than one screen.
  const int first = std::clamp(RowAt(top, height, area.top()), 0, rows - 1);
  const int last = std::clamp(RowAt(top, height, area.bottom()), 0, rows - 1);
  for (int row = first; row <= last; ++row) {
    const QModelIndex index = model()->index(row, 0, rootIndex());
    option.rect = visualRect(index);
    option.state = state;
    if (selection != nullptr && selection->isSelected(index))
      option.state |= QStyle::State_Selected;
    if (focused && index == current) option.state |= QStyle::State_HasFocus;
    itemDelegateForIndex(index)->paint(&painter, option, index);
  }
}

void TRecordLinesView::changeEvent(QEvent* event) {
  QAbstractItemView::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    // A new font or style changes both the row height and the line widths, so both are measured
    // again.
    rowHeight_ = 0;
    FitColumn();
    updateGeometries();
  }
}

void TRecordLinesView::FitColumn() {
  // The font has a fixed pitch: the longest line is the widest. The margins are the item's own.
  const TRecordLines& lines = model_.Lines();
  size_t longest = 0;
  // Lengths are compared in bytes, and the first of equally long lines wins.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() > lines[longest].size()) longest = i;
  }
  const int text =
      lines.empty() ? 0 : fontMetrics().horizontalAdvance(TRecordLinesModel::Shown(lines[longest]));
  // The width is the text plus a focus-frame margin on each side and 4 more pixels.
  columnWidth_ = text + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 4;
}

}  // namespace tola::flash
