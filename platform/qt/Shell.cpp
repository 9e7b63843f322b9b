/*
 * Hands a text address to Qt's desktop services as a URL and reports success.
 */
#include "platform/qt/Shell.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace tola {

bool OpenDocument(const std::string& address) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}

}  // namespace tola
