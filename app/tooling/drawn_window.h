// A window of the recording tools that paints itself: frameless, never takes
// the focus and lets every click through to what lies below. The recorder
// asks it to draw straight into the movie's frames with the same code that
// paints it on screen. Main thread only.
#pragma once

#include <cstdint>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

namespace tdx::app {

class DrawnWindow : public QRasterWindow {
 public:
  // Draws the window's content in its own coordinates (points).
  virtual void drawContent(QPainter& p) const = 0;
  // Counts the changes of what drawContent draws (its place aside), so a
  // recorder can tell a frame that would look the same as the last.
  uint64_t contentVersion() const { return version_; }

 protected:
  // Headless platforms keep no stacking order and no window shapes.
  static bool onDisplay() {
    QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
  }

  explicit DrawnWindow(Qt::WindowFlags layer) {
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
             layer);
  }
  // What drawContent draws changed: the window repaints.
  void contentChanged() {
    ++version_;
    requestUpdate();
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(QPoint(), size()), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drawContent(p);
  }

 private:
  uint64_t version_ = 0;
};

}  // namespace tdx::app
