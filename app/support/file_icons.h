// The icons of files as the desktop's file manager shows them: the icon of
// the file's type from the desktop's icon theme, else the bundled plain document.
// Any thread (the views load images off the main thread).
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace tdx::app {

QImage fileIcon(const QString& path, int size);

// Serves "image://fileicon/SIZE/PATH" (the path percent-encoded).
class FileIconImages : public QQuickImageProvider {
 public:
  FileIconImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace tdx::app
