/*
 * Turns an image id into a folder picture: the provider parses the id, the cache answers what it
 * already holds, and on a miss the source picks an icon and paints it into a new image. The cache
 * map is shared between threads; its lock is held across the drawing of a generic icon, but only
 * around the lookup and the insert for a folder's own.
 */
#include "app/support/folder_icons.h"

#include <sys/stat.h>

#include <QIcon>
#include <QPainter>
#include <QStandardPaths>
#include <QUrl>

namespace tdx::app {

namespace {

QImage draw(const QIcon& icon, int size) {
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the icon may not cover them all.
  out.fill(Qt::transparent);
  QPainter p(&out);
  icon.paint(&p, QRect(0, 0, size, size));
  return out;
}

QIcon themed(const QString& name) {
  return QIcon::fromTheme(name, QIcon(":/qt/qml/Tandrelle/resources/folders/folder.svg"));
}

// stat follows symbolic links, so a link to a folder counts; a failed stat counts as no folder.
bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The fraction is cut off: 32.9 and 32 share the entry "32|...".
std::string key(double size, const std::string& what) { return std::to_string(int64_t(size)) + "|" + what; }

}  // namespace

QImage ThemeFolderIcons::generic(int size) { return draw(themed("folder"), size); }

QImage ThemeFolderIcons::folder(const std::string& path, int size) {
  static const std::pair<QStandardPaths::StandardLocation, const char*> own[] = {
      {QStandardPaths::DesktopLocation, "user-desktop"},    {QStandardPaths::DocumentsLocation, "folder-documents"},
      {QStandardPaths::DownloadLocation, "folder-download"}, {QStandardPaths::MusicLocation, "folder-music"},
      {QStandardPaths::PicturesLocation, "folder-pictures"}, {QStandardPaths::MoviesLocation, "folder-videos"},
      {QStandardPaths::PublicShareLocation, "folder-publicshare"},
      {QStandardPaths::TemplatesLocation, "folder-templates"}, {QStandardPaths::HomeLocation, "user-home"},
  };
  QString p = QString::fromStdString(path);
  // The match is on the exact string; without a themed icon for it, the folder falls through to
  // the generic one.
  for (const auto& [where, name] : own)
    if (QStandardPaths::writableLocation(where) == p && QIcon::hasThemeIcon(name))
      return draw(QIcon::fromTheme(name), size);
  return generic(size);
}

QImage FolderIcons::generic(double size) {
  std::lock_guard lock(mu_);
  std::string k = key(size, "<generic>");
  if (auto it = cache_.find(k); it != cache_.end()) return it->second;
  return cache_[k] = source_->generic(std::max(1, int(size)));
}

QImage FolderIcons::icon(const std::string& path, double size) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key(size, path)); it != cache_.end()) return it->second;
  }
  // generic() takes the same non-recursive lock, so it must be free by here.
  if (!isFolder(path)) return generic(size);
  QImage img = source_->folder(path, std::max(1, int(size)));
  std::lock_guard lock(mu_);
  // If another thread stored this key meanwhile, emplace keeps that image and returns it.
  return cache_.emplace(key(size, path), img).first->second;
}

bool FolderIcons::cached(const std::string& k) const {
  std::lock_guard lock(mu_);
  return cache_.count(k) > 0;
}

size_t FolderIcons::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

QImage FolderIconImages::requestImage(const QString& id, QSize* size, const QSize& requested) {
  // id: KIND/SIZE[/PATH]
  QString kind = id.section('/', 0, 0);
  double edge = id.section('/', 1, 1).toDouble();
  // An unreadable size parses as 0 and ends here; the fallback is at least 32.
  if (edge <= 0) edge = std::max(requested.width(), 32);
  QImage img = kind == "local" ? icons_.icon(QUrl::fromPercentEncoding(id.section('/', 2).toUtf8()).toStdString(), edge)
                               : icons_.generic(edge);
  if (size) *size = img.size();
  return img;
}

}  // namespace tdx::app
