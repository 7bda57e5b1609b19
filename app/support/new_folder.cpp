#include "app/support/new_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QUrl>

namespace tdx::app {

namespace {

QString quoted(const QString& name) { return "“" + name + "”"; }

QString lastName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  auto start = path.find_last_of('/', end);
  return QFile::decodeName(QByteArray::fromStdString(path.substr(start + 1, end - start)));
}

}  // namespace

std::expected<std::string, QString> makeFolder(const std::string& parent, const QString& typed) {
  const QString name = typed.trimmed();
  if (name.isEmpty()) return std::unexpected(QString("Type a name for the new folder."));
  if (name.contains('/')) return std::unexpected(QString("A folder name can't contain “/”."));
  if (name == "." || name == "..") return std::unexpected(quoted(name) + " can't be used as a folder name.");
  std::string base = parent;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = (base == "/" ? "" : base) + "/" + QFile::encodeName(name).toStdString();
  // Whether the user may write here is the system's to say: it is asked by
  // trying, as a check beforehand would answer for root or a read-only
  // disk differently than the folder's permissions suggest.
  if (::mkdir(path.c_str(), 0777) == 0) return path;
  const int failure = errno;
  switch (failure) {
    case EEXIST:
      return std::unexpected(quoted(name) + " already exists here.");
    case EACCES:
    case EPERM:
    case EROFS:
      return std::unexpected("You can't make folders in " + quoted(lastName(base)) + ".");
    case ENAMETOOLONG:
      return std::unexpected(QString("That name is too long for a folder."));
    default:
      return std::unexpected("The folder couldn't be made: " + QString::fromLocal8Bit(std::strerror(failure)) + ".");
  }
}

NewFolder::NewFolder(QObject* dialog) : QObject(dialog), dialog_(dialog) {}

QString NewFolder::make(const QString& name) {
  const QUrl here = dialog_ ? dialog_->property("currentFolder").toUrl() : QUrl();
  if (!here.isLocalFile()) return "New folders can only be made in a folder on this computer.";
  auto made = makeFolder(QFile::encodeName(here.toLocalFile()).toStdString(), name);
  if (!made) return made.error();
  const QUrl folder = QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(*made)));
  dialog_->setProperty("currentFolder", folder);
  // Qt's dialog picks the first folder inside the one it shows, and there is
  // none in a new folder: chosen, it is what the accept button takes.
  dialog_->setProperty("selectedFolder", folder);
  return {};
}

}  // namespace tdx::app
