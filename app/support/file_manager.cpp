#include "app/support/file_manager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace tdx::app {

namespace {

// True when the file manager service took the request. Any thread.
bool ask(const char* method, const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", method);
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// Starts the program on the argument and leaves it running: a shell puts
// it in the background and ends, as the handler may last as long as the
// file manager it opens. Spawned rather than forked: a fork write-protects
// every page of this process, and the copy-on-write faults that follow land
// on the interface thread.
bool startInBackground(const QString& program, const QString& argument) {
  QByteArray prog = QFile::encodeName(program), arg = argument.toUtf8();
  char sh[] = "sh", dashC[] = "-c", script[] = "\"$0\" \"$1\" &";
  char* argv[] = {sh, dashC, script, prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The desktop's default handler for a folder. Any thread: xdg-open is
// started from here; only a desktop without it is left to Qt's own
// launcher, which belongs to the main thread.
void openWithDefault(const QString& folder) {
  const QUrl url = QUrl::fromLocalFile(folder);
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (!opener.isEmpty() && startInBackground(opener, QString::fromUtf8(url.toEncoded()))) return;
  postTo(qApp, [url] { QDesktopServices::openUrl(url); });
}

}  // namespace

DesktopFileManager::DesktopFileManager() { asks_.pool().setMaxThreadCount(1); }

DesktopFileManager::~DesktopFileManager() { asks_.waitForDone(); }

void DesktopFileManager::open(const std::string& path) {
  asks_.start([p = QString::fromStdString(path)] {
    if (!ask("ShowFolders", p)) openWithDefault(p);
  });
}

void DesktopFileManager::reveal(const std::string& path) {
  asks_.start([p = QString::fromStdString(path)] {
    if (!ask("ShowItems", p)) openWithDefault(QFileInfo(p).absolutePath());
  });
}

}  // namespace tdx::app
