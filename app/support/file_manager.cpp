#include "app/support/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tdx::app {

namespace {

// True when the file manager service took the request.
bool ask(const char* method, const std::string& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", method);
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
  QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void openWithDefault(const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

}  // namespace

void DesktopFileManager::open(const std::string& path) {
  if (ask("ShowFolders", path)) return;
  openWithDefault(QString::fromStdString(path));
}

void DesktopFileManager::reveal(const std::string& path) {
  if (ask("ShowItems", path)) return;
  openWithDefault(QFileInfo(QString::fromStdString(path)).absolutePath());
}

}  // namespace tdx::app
