/**
 * @brief The "Hex File" tab's list of the loaded record lines.
 *
 * A firmware file may hold a million record lines. A text box lays out every line when it is
 * filled (seconds for a large file, with the window frozen); this list view asks only for the
 * lines it shows, so filling it costs no more than handing over the lines.
 */
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QTreeView>
#include <string>
#include <vector>

namespace tola::flash {

/// The lines, one row each, converted to text only when a row is shown.
class TRecordLinesModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  void SetLines(std::vector<std::string> lines);
  const std::vector<std::string>& Lines() const { return lines_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::vector<std::string> lines_;
};

/// The read-only view of the lines: a fixed-pitch font, both scroll bars, no wrapping, one column
/// as wide as the longest line.
class TRecordLinesView : public QTreeView {
 public:
  explicit TRecordLinesView(QWidget* parent = nullptr);

  void SetLines(std::vector<std::string> lines);
  void Clear() { SetLines({}); }
  QStringList Lines() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void FitColumn();

  TRecordLinesModel model_;
};

}  // namespace tola::flash
