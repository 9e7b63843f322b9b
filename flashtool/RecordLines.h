/**
 * @brief The "Hex File" tab's list of the loaded record lines.
 *
 * A firmware file may hold millions of record lines. A text box lays out every line when it is
 * filled (seconds for a large file, with the window frozen); this list view asks only for the
 * lines it shows, and shares the file's lines instead of copying them, so filling it costs
 * nothing. A line is shown up to kShownChars characters: a record that can be sent has at most
 * 512, and a longer line (refused by the file's check anyway) would otherwise be laid out whole,
 * seconds for a line of megabytes.
 */
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QTreeView>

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

/// The read-only view of the lines: a fixed-pitch font, both scroll bars, no wrapping, one column
/// as wide as the longest line.
class TRecordLinesView : public QTreeView {
 public:
  explicit TRecordLinesView(QWidget* parent = nullptr);

  void SetLines(TRecordLines lines);
  void Clear() { SetLines({}); }
  /// The whole lines, as loaded.
  QStringList Lines() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void FitColumn();

  TRecordLinesModel model_;
};

}  // namespace tola::flash
