// Folder icons from the desktop's icon theme: a folder's own icon (the XDG
// user folders have theirs where the theme does), and the generic folder.
// Each is made once per size and path and then served from a cache that
// lives as long as the process; a path that names no folder gets the
// generic icon and leaves no entry, so a folder made there later gets its
// own. The source of the images is an interface, so tests count what is
// asked of it. Any thread (the views load images off the main thread).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QImage>
#include <QQuickImageProvider>

namespace tdx::app {

class FolderIconSource {
 public:
  virtual ~FolderIconSource() = default;
  virtual QImage generic(int size) = 0;
  virtual QImage folder(const std::string& path, int size) = 0;
};

// The desktop's theme, with the bundled folder where it has none.
class ThemeFolderIcons : public FolderIconSource {
 public:
  QImage generic(int size) override;
  QImage folder(const std::string& path, int size) override;
};

class FolderIcons {
 public:
  explicit FolderIcons(std::unique_ptr<FolderIconSource> source) : source_(std::move(source)) {}

  QImage generic(double size);
  QImage icon(const std::string& path, double size);
  // Keys held: "32|<generic>", "32|/home/a/Photos".
  bool cached(const std::string& key) const;
  size_t cacheSize() const;

 private:
  std::unique_ptr<FolderIconSource> source_;
  mutable std::mutex mu_;  // guards cache_
  std::map<std::string, QImage> cache_;
};

// Serves "image://foldericon/generic/SIZE" and "image://foldericon/local/SIZE/PATH"
// (the path percent-encoded).
class FolderIconImages : public QQuickImageProvider {
 public:
  explicit FolderIconImages(FolderIcons& icons) : QQuickImageProvider(QQuickImageProvider::Image), icons_(icons) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

 private:
  FolderIcons& icons_;
};

}  // namespace tdx::app
