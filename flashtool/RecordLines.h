/**
 * @brief The "Hex File" tab's list of the loaded record lines.
 *
 * A firmware file may hold a million record lines and more. The lines stay in the file's text
 * (TRecordLines, eight bytes a line for their places); the model turns a line into text only when
 * the view asks for it, and the view asks only for the rows it paints. Every row is one line of
 * one fixed-pitch font, so the view places a row by its number alone and keeps nothing per row: a
 * list that lays out every row (a tree or list view keeps an item or a position for each, 4 to 40
 * bytes) would cost more than the lines themselves. A line is shown up to kShownChars characters:
 * a record that can be sent has at most 512, and a longer line would otherwise be laid out whole,
 * seconds for a line of megabytes.
 */
#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QStringList>

#include "flashtool/FirmwareFile.h"

namespace tola::flash {

/// The most characters of a line the view shows; a longer line ends in an ellipsis there.
inline constexpr int kShownChars = 1024;

/// The lines, one row each, converted to text only when a row is shown.
class TRecordLinesModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  void SetLines(TRecordLines lines);
  const TRecordLines& Lines() const { return lines_; }
  /// The text a row shows: its line, cut at kShownChars.
  static QString Shown(std::string_view line);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  TRecordLines lines_;
};

/**
 * The read-only view of the lines: one column as wide as the longest line, rows of one height, a
 * fixed-pitch font, both scroll bars, no wrapping. It scrolls by rows: the vertical scroll bar's
 * value is the first row in view. It shows any one-column list model; rows must all have the
 * height of the first.
 */
class TRecordLinesView : public QAbstractItemView {
 public:
  explicit TRecordLinesView(QWidget* parent = nullptr);

  void SetLines(TRecordLines lines);
  void Clear() { SetLines({}); }
  /// The whole lines, as loaded.
  QStringList Lines() const;
  /// The column's width in pixels: the longest line as shown, with the item's margins.
  int ColumnWidth() const { return columnWidth_; }

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;
  void reset() override;

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex& index) const override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int Rows() const;
  /// The height of every row: the first row's, as the delegate sizes it.
  int RowHeight() const;
  /// The rows that fit the viewport whole, at least one.
  int RowsInView() const;
  /// The first row in view.
  int TopRow() const;
  void FitColumn();

  TRecordLinesModel model_;
  int columnWidth_ = 0;
  mutable int rowHeight_ = 0;  // 0: not measured since the font or the model changed
};

}  // namespace tola::flash
