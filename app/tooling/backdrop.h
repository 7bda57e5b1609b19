// The backdrop of a recording: a window over one whole screen, just above
// the desktop, showing a desktop picture so that the movie shows a clean
// desktop behind the application rather than other programs' windows.
// Main thread only.
#pragma once

#include <QImage>
#include <QString>

#include "app/tooling/drawn_window.h"

class QScreen;

namespace tdx::app {

// The picture scaled to cover the whole size, keeping its proportions and
// cut equally on the sides that stick out.
QImage fill(const QImage& picture, QSize size);

class Backdrop : public DrawnWindow {
 public:
  // The distribution's default desktop picture, shown when no other is given.
  static constexpr const char* kDefaultPicture = "/usr/share/images/desktop-base/default";

  // Covers the screen (not shown yet). The picture that cannot be loaded
  // leaves a plain background.
  explicit Backdrop(QScreen* screen, const QString& picture = kDefaultPicture);

  bool hasPicture() const { return !picture_.isNull(); }
  void drawContent(QPainter& p) const override;

 private:
  QImage picture_;
};

}  // namespace tdx::app
