// The pointer of a recording: a small top-most window that shows an arrow
// drawn by the application, glides it to each control the script acts on and
// shows a ring for a click. The real mouse cursor is never in the movie.
// Main thread only.
#pragma once

#include <functional>
#include <vector>

#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QTimer>

#include "app/support/clock.h"
#include "app/tooling/drawn_window.h"

namespace tdx::app {

// How a glide paces itself: its speed, its shortest and longest duration,
// and the steps per second.
struct GlideSettings {
  double pointsPerSecond = 900;
  double shortest = 0.35;  // seconds
  double longest = 1.1;    // seconds
  double stepsPerSecond = 60;
};

// The window origins of a glide from start to target, one per step; the last
// is the target. Eased in and out.
std::vector<QPointF> glidePath(QPointF start, QPointF target, const GlideSettings& settings = {});
// 2t² up to the middle, then 1 - (2 - 2t)² / 2.
double easeInOut(double t);

class Pointer : public DrawnWindow {
 public:
  // The arrow's size and the tip it points with, in points from its top left.
  static constexpr QSizeF kArrowSize{18, 26};
  static constexpr QPointF kHotSpot{2, 2};
  // The ring's diameter; the arrow sits half of it in from the window's corner.
  static constexpr double kRing = 24;

  // Shown at once with its tip at the point (screen coordinates, points).
  explicit Pointer(QPointF at, GlideSettings settings = {}, Clock& clock = Clock::real());

  // The window origin that puts the tip at a point.
  static QPointF originFor(QPointF tip);
  // The arrow's outline, in the window's coordinates.
  static QPolygonF arrowOutline();

  // Glides the tip to the rectangle's centre; done runs after the last step.
  // A new glide replaces one under way, whose done never runs.
  void move(QRectF to, std::function<void()> done = {});
  bool gliding() const { return glide_.isActive(); }
  QPointF tip() const;

  // The click ring, fully shown or not at all.
  void setRingVisible(bool on);
  bool ringVisible() const { return ring_; }

  void drawContent(QPainter& p) const override;

 private:
  void step();
  void updateMask();

  GlideSettings settings_;
  Clock& clock_;
  QTimer glide_;
  std::vector<QPointF> path_;
  size_t next_ = 0;
  Clock::Mono started_;
  std::function<void()> done_;
  bool ring_ = false;
};

}  // namespace tdx::app
