#include "flashtool/RecordLines.h"

#include <QEvent>
#include <QHeaderView>

namespace tola::flash {

void TRecordLinesModel::SetLines(TRecordLines lines) {
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
}

int TRecordLinesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TRecordLinesModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  return Shown(lines_[static_cast<size_t>(index.row())]);
}

QString TRecordLinesModel::Shown(std::string_view line) {
  if (line.size() <= static_cast<size_t>(kShownChars)) {
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  }
  return QString::fromUtf8(line.data(), kShownChars) + QChar(0x2026);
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

void TRecordLinesView::SetLines(TRecordLines lines) {
  model_.SetLines(std::move(lines));
  FitColumn();
}

QStringList TRecordLinesView::Lines() const {
  QStringList lines;
  const TRecordLines& all = model_.Lines();
  for (size_t i = 0; i < all.size(); ++i) {
    lines << QString::fromUtf8(all[i].data(), static_cast<qsizetype>(all[i].size()));
  }
  return lines;
}

void TRecordLinesView::changeEvent(QEvent* event) {
  QTreeView::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitColumn();
}

void TRecordLinesView::FitColumn() {
  // The font has a fixed pitch: the longest line is the widest. The margins are the item's own.
  const TRecordLines& lines = model_.Lines();
  size_t longest = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() > lines[longest].size()) longest = i;
  }
  const int text =
      lines.empty() ? 0 : fontMetrics().horizontalAdvance(TRecordLinesModel::Shown(lines[longest]));
  header()->resizeSection(0, text + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 4);
}

}  // namespace tola::flash
