#include "flashtool/RecordLines.h"

#include <QEvent>
#include <QHeaderView>
#include <algorithm>

namespace tola::flash {

void TRecordLinesModel::SetLines(std::vector<std::string> lines) {
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
}

int TRecordLinesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TRecordLinesModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  return QString::fromStdString(lines_[static_cast<size_t>(index.row())]);
}

TRecordLinesView::TRecordLinesView(QWidget* parent) : QTreeView(parent) {
  setModel(&model_);
  setHeaderHidden(true);
  setRootIsDecorated(false);
  // Every row is one line of the same font: the view never measures a million rows.
  setUniformRowHeights(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(QHeaderView::Fixed);
}

void TRecordLinesView::SetLines(std::vector<std::string> lines) {
  model_.SetLines(std::move(lines));
  FitColumn();
}

QStringList TRecordLinesView::Lines() const {
  QStringList lines;
  for (const std::string& line : model_.Lines()) lines << QString::fromStdString(line);
  return lines;
}

void TRecordLinesView::changeEvent(QEvent* event) {
  QTreeView::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitColumn();
}

void TRecordLinesView::FitColumn() {
  const auto& lines = model_.Lines();
  const auto longest = std::max_element(
      lines.begin(), lines.end(),
      [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // The font has a fixed pitch: the longest line is the widest. The margins are the item's own.
  const int text = longest == lines.end()
                       ? 0
                       : fontMetrics().horizontalAdvance(QString::fromStdString(*longest));
  header()->resizeSection(0, text + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 4);
}

}  // namespace tola::flash
