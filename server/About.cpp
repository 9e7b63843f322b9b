#include "server/About.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "platform/qt/Shell.h"

#ifndef TOLA_FILE_VERSION
// Used when the build defines no version; ProgramVersionInfo passes it on as FileVersion.
#define TOLA_FILE_VERSION "0.0"
#endif

namespace tola {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 400;

// The background picture, drawn rather than shipped: dark enough for the white texts.
QPixmap Picture() {
  QPixmap picture(kWidth, kHeight);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  QLinearGradient sky(0, 0, kWidth, kHeight);
  sky.setColorAt(0.0, QColor(0x10, 0x2a, 0x4c));
  sky.setColorAt(1.0, QColor(0x2f, 0x6f, 0xa8));
  painter.fillRect(0, 0, kWidth, kHeight - 90, sky);
  painter.setPen(QPen(QColor(0xf2, 0xa9, 0x00), 6));
  painter.drawLine(40, kHeight - 120, kWidth - 40, kHeight - 120);
  return picture;
}

void SetColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

TVersionInfo ProgramVersionInfo() {
  return {TOLA_FILE_VERSION, "Copyright \u00a9 Kestro. All rights reserved."};
}

TAboutDlg::TAboutDlg(QWidget* parent, const TVersionInfo& version) : QDialog(parent) {
  setObjectName("AboutDlg");
  setWindowTitle("About TOLA Server ");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(kWidth, kHeight);
  // With tracking on, Qt delivers MouseMove even while no button is held, which the underline
  // clearing needs.
  setMouseTracking(true);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, kWidth, kHeight);
  Image1->setPixmap(Picture());
  Image1->setMouseTracking(true);
  // The picture covers the whole dialog, so moves over it reach this filter rather than
  // mouseMoveEvent.
  Image1->installEventFilter(this);

  Label1 = new QLabel("TOLA Server", this);
  Label1->setObjectName("Label1");
  QFont large = Label1->font();
  large.setPointSize(32);
  large.setBold(true);
  Label1->setFont(large);
  SetColour(Label1, Qt::white);
  Label1->setGeometry(40, 40, 600, 60);

  // The small texts keep the design's places; widths and heights come from the font, so a large
  // desktop font moves the version number along instead of cutting "Version".
  const QFontMetrics metrics(font());
  // Never less than 20 pixels: a 13-pixel font gives 20, and a 22-pixel font gives 26.
  const int lineHeight = std::max(20, metrics.height() + 4);
  Label2 = new QLabel("Version", this);
  Label2->setObjectName("Label2");
  SetColour(Label2, Qt::white);
  Label2->setGeometry(44, 110, std::max(60, metrics.horizontalAdvance("Version ") + 4), lineHeight);
  // An empty version shows 0.0 rather than a blank label.
  VersionNum = new QLabel(
      version.FileVersion.empty() ? QString("0.0") : QString::fromStdString(version.FileVersion),
      this);
  VersionNum->setObjectName("VersionNum");
  SetColour(VersionNum, Qt::white);
  // The number starts one pixel past Label2's right edge: with Label2 at x 44 and 60 wide, right()
  // is 103, so the number starts at 104.
  VersionNum->setGeometry(Label2->geometry().right() + 1, 110, 200, lineHeight);

  Copyright =
      new QLabel(version.LegalCopyright.empty() ? QString("Copyright")
                                                : QString::fromStdString(version.LegalCopyright),
                 this);
  Copyright->setObjectName("Copyright");
  SetColour(Copyright, Qt::black);
  Copyright->setGeometry(40, kHeight - 70, 720, lineHeight);

  WebHyperlink = MakeLink(kWebAddress, 200, "WebHyperlink");
  WebHyperlink2 = MakeLink(kWebAddress2, 228, "WebHyperlink2");
}

TAboutDlg::~TAboutDlg() = default;

QLabel* TAboutDlg::MakeLink(const char* address, int y, const char* name) {
  auto* link = new QLabel(address, this);
  link->setObjectName(name);
  SetColour(link, Qt::white);
  link->setCursor(Qt::PointingHandCursor);
  // The height follows the link's own font, with a minimum of 22 pixels.
  link->setGeometry(44, y, 400, std::max(22, QFontMetrics(link->font()).height() + 4));
  link->setMouseTracking(true);
  link->installEventFilter(this);
  return link;
}

void TAboutDlg::SetUnderlined(QLabel* label, bool on) {
  QFont font = label->font();
  font.setUnderline(on);
  label->setFont(font);
}

bool TAboutDlg::eventFilter(QObject* watched, QEvent* event) {
  // Only the two links are cast; any other watched object gives null and falls through to the
  // picture case below.
  auto* link =
      watched == WebHyperlink || watched == WebHyperlink2 ? static_cast<QLabel*>(watched) : nullptr;
  if (link != nullptr && event->type() == QEvent::MouseMove) {
    SetUnderlined(link, true);
    return true;  // consumed: the form below would clear it again
  } else if (link != nullptr && event->type() == QEvent::MouseButtonRelease) {
    try {
      // The label's text is the address itself, as MakeLink set it.
      OpenDocument(link->text().toStdString());
    } catch (...) {
      // A browser that cannot be started is no fault of the dialog.
    }
    return true;
  } else if (watched == Image1 && event->type() == QEvent::MouseMove) {
    // The filter handles no Leave event, so moving off a link onto the picture is what removes the
    // underline.
    SetUnderlined(WebHyperlink, false);
    SetUnderlined(WebHyperlink2, false);
  }
  return QDialog::eventFilter(watched, event);
}

void TAboutDlg::mouseMoveEvent(QMouseEvent* event) {
  // Moves over parts of the dialog that no child covers arrive here and clear both underlines.
  SetUnderlined(WebHyperlink, false);
  SetUnderlined(WebHyperlink2, false);
  QDialog::mouseMoveEvent(event);
}

}  // namespace tola
