/*
 * Covers one whole screen with a desktop picture. The constructor scales the picture to the
 * screen's size once and keeps the result, which drawContent then paints; when no picture could be
 * read, a plain colour takes its place.
 */
#include "app/tooling/backdrop.h"

#include <algorithm>

#include <QImageReader>
#include <QScreen>

namespace tdx::app {

QImage fill(const QImage& picture, QSize size) {
  if (picture.isNull() || size.isEmpty()) return {};
  // The larger ratio covers both sides: 1600x1200 into 1920x1080 gives max(1.2, 0.9) = 1.2, so
  // 1920x1440 is drawn from y = -180.
  double scale = std::max(double(size.width()) / picture.width(), double(size.height()) / picture.height());
  QSizeF drawn(picture.width() * scale, picture.height() * scale);
  QImage out(size, QImage::Format_RGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn),
              picture);
  return out;
}

Backdrop::Backdrop(QScreen* screen, const QString& picture) : DrawnWindow(Qt::WindowStaysOnBottomHint) {
  setTitle("Backdrop");
  setScreen(screen);
  setGeometry(screen->geometry());
  QImageReader reader(picture);
  reader.setAutoTransform(true);
  picture_ = fill(reader.read(), screen->geometry().size());
}

void Backdrop::drawContent(QPainter& p) const {
  QRectF all(QPointF(0, 0), QSizeF(size()));
  if (picture_.isNull()) {
    p.fillRect(all, QColor(0x3a, 0x3f, 0x47));
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(all, picture_);
}

}  // namespace tdx::app
