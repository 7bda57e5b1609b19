#include "app/tooling/pointer.h"

#include <algorithm>
#include <cmath>

#include <QRegion>
#include <QSurfaceFormat>

namespace tdx::app {

namespace {

constexpr double kInset = Pointer::kRing / 2;  // from the window's corner to the arrow's

}  // namespace

double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2; }

std::vector<QPointF> glidePath(QPointF start, QPointF target, const GlideSettings& g) {
  QPointF delta = target - start;
  double distance = std::hypot(delta.x(), delta.y());
  double seconds = distance / g.pointsPerSecond;
  // Whole steps of the clamped duration; the short end is exact by design.
  double steps = seconds >= g.shortest
                     ? std::floor(std::min(distance, g.longest * g.pointsPerSecond) * g.stepsPerSecond /
                                  g.pointsPerSecond)
                     : std::round(g.shortest * g.stepsPerSecond);
  size_t n = size_t(std::max(1.0, steps));
  std::vector<QPointF> path;
  path.reserve(n);
  for (size_t i = 1; i <= n; ++i) path.push_back(i == n ? target : start + delta * easeInOut(double(i) / double(n)));
  return path;
}

Pointer::Pointer(QPointF at, GlideSettings settings, Clock& clock)
    : DrawnWindow(Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint), settings_(settings), clock_(clock) {
  QSurfaceFormat format;
  format.setAlphaBufferSize(8);
  setFormat(format);
  setTitle("Pointer");
  resize(int(kArrowSize.width() + kRing), int(kArrowSize.height() + kRing));
  setPosition(originFor(at).toPoint());
  glide_.setSingleShot(true);
  glide_.setTimerType(Qt::PreciseTimer);
  connect(&glide_, &QTimer::timeout, this, &Pointer::step);
  updateMask();
  show();
  if (onDisplay()) raise();
}

QPointF Pointer::originFor(QPointF tip) { return tip - QPointF(kInset, kInset) - kHotSpot; }

QPointF Pointer::tip() const { return QPointF(position()) + QPointF(kInset, kInset) + kHotSpot; }

QPolygonF Pointer::arrowOutline() {
  // The classic arrow: a tip, a long left edge, and a tail cut off at an angle.
  QPolygonF arrow({{2, 2}, {2, 21}, {6.5, 17}, {9.6, 24}, {12.8, 22.6}, {9.8, 16}, {15.6, 16}});
  return arrow.translated(kInset, kInset);
}

void Pointer::move(QRectF to, std::function<void()> done) {
  path_ = glidePath(QPointF(position()), originFor(to.center()), settings_);
  next_ = 0;
  done_ = std::move(done);
  started_ = clock_.mono();
  step();
}

void Pointer::step() {
  using namespace std::chrono;
  auto period = duration_cast<nanoseconds>(duration<double>(1.0 / settings_.stepsPerSecond));
  if (next_ < path_.size()) {
    setPosition(path_[next_].toPoint());
    if (onDisplay()) raise();
    ++next_;
    // Each step holds for one period, counted from the glide's start so the
    // timer's lateness does not add up.
    auto due = started_ + period * int64_t(next_);
    auto wait = duration_cast<milliseconds>(due - clock_.mono() + nanoseconds(999'999));
    glide_.start(std::max(milliseconds(0), wait));
    return;
  }
  path_.clear();
  if (auto done = std::move(done_)) {
    done_ = nullptr;
    done();
  }
}

void Pointer::setRingVisible(bool on) {
  if (ring_ == on) return;
  ring_ = on;
  updateMask();
  contentChanged();
}

void Pointer::updateMask() {
  if (!onDisplay()) return;
  // Without a compositor only the masked pixels show, so the window is cut
  // to the arrow (and the ring while it shows).
  QRegion arrow(arrowOutline().toPolygon());
  QRegion shape;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) shape = shape.united(arrow.translated(dx, dy));
  if (ring_) shape = shape.united(QRegion(QRect(0, 0, int(kRing), int(kRing)), QRegion::Ellipse));
  setMask(shape);
}

void Pointer::drawContent(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  if (ring_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 46));  // black at 18 %
    p.drawEllipse(QRectF(0, 0, kRing, kRing));
  }
  p.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::black);
  p.drawPolygon(arrowOutline());
}

}  // namespace tdx::app
