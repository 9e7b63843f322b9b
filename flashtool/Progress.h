/**
 * @brief The small stay-on-top progress window of an update: created hidden with the main window;
 * closing it only hides it.
 */
#pragma once

#include <QWidget>

class QProgressBar;

namespace tola::flash {

class TProgressForm : public QWidget {
 public:
  explicit TProgressForm(QWidget* parent = nullptr);
  void SetPosition(int percent);
  int Position() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QProgressBar* bar_;
};

}  // namespace tola::flash
