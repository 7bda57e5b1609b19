#include "app/tooling/window_capture.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>
#include <QScreen>

#include "app/tooling/tool_log.h"

namespace tdx::app {

namespace {

std::optional<QImage> ifUsable(QImage image) {
  if (!WindowCapture::usable(image)) return std::nullopt;
  return image;
}

// Writes the PNG under a temporary name and renames it into place, so a
// half-written picture never carries the real name.
bool savePng(const QImage& image, const QString& file) {
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  if (!image.save(&out, "PNG")) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

}  // namespace

namespace WindowCapture {

std::optional<QImage> image(QQuickWindow* window) {
  if (!window || !window->isVisible()) return std::nullopt;
  // An X server composes what the user sees; its picture of the window is
  // the truest one. Elsewhere (offscreen) the scene itself is all there is.
  if (QGuiApplication::platformName() == "xcb" && window->screen()) {
    QPixmap shown = window->screen()->grabWindow(window->winId());
    if (auto img = ifUsable(shown.toImage())) return img;
  }
  return ifUsable(window->grabWindow());
}

bool usable(const QImage& image) {
  if (image.isNull()) return false;
  QImage thumb = image.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (thumb.isNull()) return false;
  int seen = 0;
  for (int y = 0; y < thumb.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(thumb.constScanLine(y));
    for (int x = 0; x < thumb.width(); ++x) seen += qAlpha(row[x]) != 0;
  }
  return seen > 128;
}

}  // namespace WindowCapture

namespace Snapshots {

void draw(QQuickWindow* window, const QString& file, std::function<void(bool)> done) {
  QQuickItem* root = window ? window->contentItem() : nullptr;
  QSharedPointer<QQuickItemGrabResult> grab;
  if (root && window->isVisible())
    grab = root->grabToImage(QSize(window->width() * kDrawScale, window->height() * kDrawScale));
  if (!grab) {
    done(false);
    return;
  }
  // The grab lives until it reports or the window goes; the connections that
  // keep it are dropped once the event that finished it is over.
  struct Pending {
    QSharedPointer<QQuickItemGrabResult> grab;
    std::function<void(bool)> done;
    QMetaObject::Connection ready, gone;
  };
  auto pending = std::make_shared<Pending>(Pending{grab, std::move(done), {}, {}});
  auto finish = [pending](bool ok) {
    if (!pending->done) return;
    auto report = std::move(pending->done);
    pending->done = nullptr;
    QTimer::singleShot(0, qApp, [pending] {
      QObject::disconnect(pending->ready);
      QObject::disconnect(pending->gone);
      pending->grab.reset();
    });
    report(ok);
  };
  QColor clear = window->color();
  pending->ready = QObject::connect(grab.data(), &QQuickItemGrabResult::ready, grab.data(), [pending, clear, file, finish] {
    QImage scene = pending->grab->image();
    if (scene.isNull()) return finish(false);
    // The software renderer hands its layer over labelled opaque, though it
    // holds real transparency where nothing covers the window; opaque
    // pixels read the same either way.
    if (scene.format() == QImage::Format_RGB32) scene.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    // The scene leaves uncovered what the window clears to its own colour.
    QImage picture(scene.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(clear);
    QPainter p(&picture);
    p.drawImage(0, 0, scene);
    p.end();
    if (!savePng(picture, file)) return finish(false);
    toolLine("snapshot", QString("wrote %1 (drawn off-screen)").arg(QFileInfo(file).fileName()));
    finish(true);
  });
  pending->gone = QObject::connect(window, &QObject::destroyed, qApp, [finish] { finish(false); });
}

bool write(const QImage& image, const QString& file) {
  if (image.isNull() || !savePng(image, file)) return false;
  toolLine("snapshot", QString("wrote %1 (%2x%3)").arg(QFileInfo(file).fileName()).arg(image.width()).arg(image.height()));
  return true;
}

namespace ActiveLook {

void force() {
  QPalette palette = QGuiApplication::palette();
  for (int role = 0; role < QPalette::NColorRoles; ++role) {
    auto r = QPalette::ColorRole(role);
    palette.setBrush(QPalette::Inactive, r, palette.brush(QPalette::Active, r));
  }
  QGuiApplication::setPalette(palette);
}

}  // namespace ActiveLook

}  // namespace Snapshots

}  // namespace tdx::app
