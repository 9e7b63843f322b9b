/**
 * @brief The About dialog: the program's version and copyright over a picture, and two links to
 * the maker's web sites (underlined while the mouse is over them, opened in the browser on a
 * click).
 */
#pragma once

#include <QDialog>
#include <string>

class QLabel;

namespace tola {

/// What the program's own version information says.
struct TVersionInfo {
  std::string FileVersion;
  std::string LegalCopyright;
};

/// This build's version information.
TVersionInfo ProgramVersionInfo();

class TAboutDlg : public QDialog {
 public:
  /// The web addresses of the two link labels.
  static constexpr char kWebAddress[] = "https://www.kestro.example/";
  static constexpr char kWebAddress2[] = "https://support.kestro.example/";

  explicit TAboutDlg(QWidget* parent = nullptr, const TVersionInfo& version = ProgramVersionInfo());
  ~TAboutDlg() override;

  QLabel* Image1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* VersionNum;
  QLabel* Copyright;
  QLabel* WebHyperlink;
  QLabel* WebHyperlink2;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QLabel* MakeLink(const char* address, int y, const char* name);
  void SetUnderlined(QLabel* label, bool on);
};

}  // namespace tola
