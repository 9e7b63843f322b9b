/**
 * @brief What the window tests check at desktop font sizes: the texts that do not fit their
 * controls, the application font for one test step, and renderings for reviewers.
 *
 * Header only, for test programs that link Qt Widgets.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QWidget>
#include <algorithm>
#include <string>
#include <vector>

namespace tola::test {

/// Each visible text of `root` that does not fit its control, as "object: text": labels, buttons,
/// combo boxes and the columns of lists (which also must fit the list's width side by side unless
/// `columnsWithinView` is false, for a list that scrolls sideways).
inline std::vector<std::string> ClippedTexts(QWidget* root, bool columnsWithinView = true) {
  std::vector<std::string> clipped;
  const auto report = [&clipped](const QWidget* widget, const QString& text) {
    clipped.push_back(widget->objectName().toStdString() + ": " + text.toStdString());
  };
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    if (!widget->isVisibleTo(root)) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (label->text().isEmpty()) continue;
      const QRect room = label->contentsRect().marginsRemoved(
          QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
      const QFontMetrics metrics(label->font());
      const bool fits = label->wordWrap()
                            ? label->heightForWidth(label->width()) <= label->height()
                            : metrics.horizontalAdvance(label->text()) <= room.width() &&
                                  metrics.height() <= room.height();
      if (!fits) report(label, label->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      const QSize need = button->sizeHint();
      if (need.width() > button->width() || need.height() > button->height()) {
        report(button, button->text());
      }
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      if (combo->sizeHint().width() > combo->width()) report(combo, combo->currentText());
    } else if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
      for (int column = 0; column < list->columnCount(); ++column) {
        const int need = std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column),
                                  list->header()->sectionSizeHint(column));
        if (need > list->columnWidth(column)) {
          report(list, "column " + list->headerItem()->text(column));
        }
      }
      if (columnsWithinView && list->header()->length() > list->viewport()->width()) {
        report(list, "columns");
      }
      // A row at the list's bottom edge is shown whole or not at all (rows may run on sideways).
      const QRect viewport = list->viewport()->rect();
      for (int row = 0; row < list->topLevelItemCount(); ++row) {
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        if (rect.top() <= viewport.bottom() && rect.bottom() > viewport.bottom()) {
          report(list, "row " + list->topLevelItem(row)->text(0));
        }
      }
    }
  }
  return clipped;
}

/// Sets the application font's size for one test step and restores the previous font.
class ApplicationFont {
 public:
  explicit ApplicationFont(int points) : saved_(QApplication::font()) {
    QFont font = saved_;
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  ~ApplicationFont() { QApplication::setFont(saved_); }
  ApplicationFont(const ApplicationFont&) = delete;
  ApplicationFont& operator=(const ApplicationFont&) = delete;

 private:
  QFont saved_;
};

/// Writes `widget` as it is drawn to `folder`/`name`.png. @returns false when it cannot be written.
inline bool SaveScreenshot(QWidget& widget, const QString& folder, const QString& name) {
  QDir().mkpath(folder);
  return widget.grab().save(folder + "/" + name + ".png");
}

}  // namespace tola::test
