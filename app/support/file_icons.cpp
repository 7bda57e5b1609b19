/*
 * Draws a file type's theme icon into a transparent square image and serves such images to QML,
 * taking size and path from the requested id.
 */
#include "app/support/file_icons.h"

#include <algorithm>

#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QUrl>

namespace tdx::app {

QImage fileIcon(const QString& path, int size) {
  size = std::clamp(size, 1, 512);
  QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  if (icon.isNull())
    icon = QIcon::fromTheme("text-x-generic", QIcon(":/qt/qml/Tandrelle/resources/files/document.svg"));
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  icon.paint(&p, QRect(0, 0, size, size));
  return out;
}

QImage FileIconImages::requestImage(const QString& id, QSize* size, const QSize& requested) {
  int slash = id.indexOf('/');
  // "48/%2Ftmp%2Fa.txt" gives edge 48 and path /tmp/a.txt. Without a usable number the larger
  // requested side counts, but at least 32; without a slash the whole id is the path.
  int edge = slash > 0 ? id.left(slash).toInt() : 0;
  if (edge <= 0) edge = std::max({requested.width(), requested.height(), 32});
  QImage img = fileIcon(QUrl::fromPercentEncoding(id.mid(slash + 1).toUtf8()), edge);
  if (size) *size = img.size();
  return img;
}

}  // namespace tdx::app
