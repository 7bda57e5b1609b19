#include "app/tooling/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include "app/support/handoff.h"
#include "app/tooling/drawn_window.h"
#include "app/tooling/movie_encoder.h"
#include "app/tooling/tool_log.h"

namespace tdx::app {

QSize recordingSize(QSizeF screenPoints, double scale, int maxWidth) {
  if (screenPoints.width() <= 0 || screenPoints.height() <= 0) return {};
  int width = std::min(int(screenPoints.width() * scale), maxWidth);
  int height = int(std::lround(screenPoints.height() * width / screenPoints.width()));
  return {width, height};
}

QSize paddedSize(QSize size) { return {size.width() + size.width() % 2, size.height() + size.height() % 2}; }

std::vector<size_t> stackingOrder(const std::vector<StackPlace>& places) {
  std::vector<size_t> order(places.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const StackPlace &x = places[a], &y = places[b];
    return std::tie(x.layer, x.transient, x.activated) < std::tie(y.layer, y.transient, y.activated);
  });
  return order;
}

namespace {

struct Frame {
  QImage image;
  int64_t pts = 0;
};

}  // namespace

// The frames on their way to the encoder and the thread that encodes them.
struct Recorder::Pipe {
  Pipe(std::unique_ptr<MovieEncoder> enc, size_t depth, Recorder* owner) : encoder(std::move(enc)), depth(depth) {
    thread = std::thread([this, owner] { run(owner); });
  }
  ~Pipe() {
    abandon();
    if (thread.joinable()) thread.join();
  }

  // False when the queue is full: the frame is dropped.
  bool offer(Frame frame) {
    std::lock_guard lock(mu);
    if (ended || frames.size() >= depth) return false;
    frames.push_back(std::move(frame));
    cv.notify_one();
    return true;
  }
  // No more frames but this last one, which never finds the queue full.
  void end(std::optional<Frame> final) {
    std::lock_guard lock(mu);
    ended = true;
    last = std::move(final);
    cv.notify_one();
  }
  // The frames still waiting are dropped and the movie closed at once,
  // with one picture in it at least.
  void abandon() {
    std::lock_guard lock(mu);
    ended = dropping = true;
    cv.notify_one();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }

  void run(Recorder* owner) {
    pthread_setname_np(pthread_self(), "rec-encode");
    bool failed = false;
    for (;;) {
      Frame frame;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !frames.empty() || ended; });
        // Out of time, the waiting frames go; but a slow encoder may not
        // have taken one yet, and a movie without a picture is no movie.
        if (dropping && (encoded > 0 || failed)) break;
        if (!frames.empty()) {
          frame = std::move(frames.front());
          frames.pop_front();
        } else if (last) {
          frame = std::move(*last);
          last.reset();
        } else {
          break;
        }
      }
      if (failed) continue;
      auto added = encoder->add(frame.image.constBits(), int(frame.image.bytesPerLine()), frame.pts);
      if (added) {
        ++encoded;
      } else {
        failed = true;
        toolLine("record", "recording failed: " + added.error());
      }
    }
    {
      std::lock_guard lock(mu);
      frames.clear();
    }
    // The encoder's own few delayed frames go in even when out of time.
    auto finished = encoder->finish();
    if (!finished && !failed) toolLine("record", "recording failed: " + finished.error());
    // The owner joins this thread before it goes, so it is still there.
    postTo(owner, [owner] { owner->encoderDone(); });
  }

  std::unique_ptr<MovieEncoder> encoder;
  const size_t depth;
  std::atomic<int64_t> encoded{0};
  std::mutex mu;  // guards frames, last, ended, dropping
  std::condition_variable cv;
  std::deque<Frame> frames;
  std::optional<Frame> last;
  bool ended = false;
  bool dropping = false;
  std::thread thread;  // last: starts once the fields above exist
};

CoreResult<std::unique_ptr<Recorder>> Recorder::start(const QString& file, QScreen* screen,
                                                       RecorderSettings settings, Clock& clock) {
  if (!screen) return std::unexpected(CoreError{"no display"});
  QSize content = recordingSize(screen->geometry().size(), screen->devicePixelRatio(), settings.maxWidth);
  if (content.isEmpty()) return std::unexpected(CoreError{"no display"});
  QFile::remove(file);
  QSize size = paddedSize(content);
  auto encoder = MovieEncoder::open(file.toStdString(), {.width = size.width(),
                                                          .height = size.height(),
                                                          .fps = settings.fps,
                                                          .preset = settings.preset,
                                                          .threads = settings.encoderThreads});
  if (!encoder) return std::unexpected(CoreError{encoder.error()});
  std::unique_ptr<Recorder> r(new Recorder(screen, content, std::move(settings), clock));
  r->pipe_ = std::make_unique<Pipe>(std::move(*encoder), r->settings_.queueDepth, r.get());
  r->tick();
  r->ticker_.start();
  return r;
}

Recorder::Recorder(QScreen* screen, QSize content, RecorderSettings settings, Clock& clock)
    : screen_(screen), content_(content), size_(paddedSize(content)), settings_(std::move(settings)),
      clock_(clock), started_(clock.mono()) {
  // Ticks come four times a frame, so one held up by the interface for
  // most of a frame still catches it.
  ticker_.setTimerType(Qt::PreciseTimer);
  ticker_.setInterval(std::max(1, 250 / settings_.fps));
  connect(&ticker_, &QTimer::timeout, this, &Recorder::tick);
  stopDeadline_.setSingleShot(true);
  connect(&stopDeadline_, &QTimer::timeout, this, [this] { pipe_->abandon(); });
  if (QWindow* w = QGuiApplication::focusWindow()) activated_[w] = ++activations_;
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
    if (w) activated_[w] = ++activations_;
  });
}

Recorder::~Recorder() {
  ticker_.stop();
  if (pipe_) {
    pipe_->abandon();
    pipe_->join();
  }
}

int64_t Recorder::frameNow() const {
  auto since = std::chrono::duration<double>(clock_.mono() - started_).count();
  return int64_t(std::floor(since * settings_.fps));
}

void Recorder::tick() {
  if (state_ != State::Recording) return;
  int64_t frame = frameNow();
  if (frame <= lastFrame_) return;
  const int64_t since = frame - lastFrame_;
  lastFrame_ = frame;
  QImage picture = composeFrame();
  // The same picture as the frame before: the movie holds that frame on,
  // as a screen recording does while nothing moves, and the encoder is
  // spared it. When a busy interface thread let frame times pass without a
  // tick, no window drew in between either, so those were the same picture
  // and are held too, not lost.
  if (lastQueued_ >= 0 && picture.cacheKey() == queuedKey_) {
    held_ += since;
    lastMissed_ = {frame, &held_};
    return;
  }
  // A full queue means the encoder is behind: this frame is dropped.
  if (pipe_->offer({picture, frame})) {
    lastQueued_ = frame;
    queuedKey_ = picture.cacheKey();
  } else {
    ++queueFull_;
    lastMissed_ = {frame, &queueFull_};
  }
}

void Recorder::stop(std::function<void()> done) {
  if (state_ != State::Recording) {
    if (done) done();
    return;
  }
  state_ = State::Stopping;
  ticker_.stop();
  // The movie lasts until now: the last frame shows the windows at the stop.
  int64_t frame = std::max(frameNow(), lastFrame_);
  std::optional<Frame> final;
  if (frame > lastQueued_) {
    final = Frame{composeFrame(), frame};
    // The frame time the last tick held or dropped gets its frame after all.
    if (lastMissed_.first == frame) --*lastMissed_.second;
  }
  framesAtStop_ = frame + 1;
  if (done) onStopped_.push_back(std::move(done));
  pipe_->end(std::move(final));
  stopDeadline_.start(settings_.stopTimeout);
}

void Recorder::encoderDone() {
  if (state_ == State::Stopped) return;
  if (state_ == State::Recording) {
    // The encoder gave up on its own; nothing more goes in.
    ticker_.stop();
    framesAtStop_ = lastFrame_ + 1;
  }
  state_ = State::Stopped;
  stopDeadline_.stop();
  pipe_->join();
  auto callbacks = std::move(onStopped_);
  onStopped_.clear();
  for (auto& done : callbacks) done();
}

Recorder::Stats Recorder::stats() const {
  Stats s;
  s.frames = state_ == State::Recording ? frameNow() + 1 : framesAtStop_;
  s.encoded = pipe_ ? pipe_->encoded.load() : 0;
  s.queueFull = queueFull_;
  s.held = held_;
  return s;
}

std::vector<QWindow*> Recorder::windows() const {
  std::vector<QWindow*> shown;
  std::vector<StackPlace> places;
  if (!screen_) return shown;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible() || w->screen() != screen_) continue;
    if (!qobject_cast<QQuickWindow*>(w) && !dynamic_cast<DrawnWindow*>(w)) continue;
    Qt::WindowFlags flags = w->flags();
    auto seen = activated_.find(w);
    places.push_back({.layer = flags & Qt::WindowStaysOnBottomHint ? -1 : flags & Qt::WindowStaysOnTopHint ? 1 : 0,
                      .transient = w->transientParent() != nullptr,
                      .activated = seen == activated_.end() ? 0 : seen->second});
    shown.push_back(w);
  }
  std::vector<QWindow*> ordered;
  for (size_t i : stackingOrder(places)) ordered.push_back(shown[i]);
  return ordered;
}

uint64_t& Recorder::framesOf(QQuickWindow* w) {
  auto [it, added] = drawn_.try_emplace(w, 1);
  if (added) {
    // Every frame the window draws on its own makes its grab stale; the
    // one a grab draws does not.
    connect(w, &QQuickWindow::frameSwapped, this, [this, w] {
      if (!grabbing_) ++drawn_[w];
    });
    connect(w, &QObject::destroyed, this, [this, w] {
      drawn_.erase(w);
      grabs_.erase(w);
    });
  }
  return it->second;
}

const QImage& Recorder::picture(QQuickWindow* w) {
  Grab& g = grabs_[w];
  uint64_t drawn = framesOf(w);
  QSize pixels = (QSizeF(w->size()) * w->devicePixelRatio()).toSize();
  if (g.image.isNull() || g.drawn != drawn || g.image.size() != pixels) {
    grabbing_ = true;
    g.image = w->grabWindow();
    grabbing_ = false;
    g.drawn = drawn;
    ++windowGrabs_;
  }
  return g.image;
}

QImage Recorder::composeFrame() {
  std::vector<QWindow*> shown = windows();
  std::vector<Layer> layers;
  layers.reserve(shown.size());
  for (QWindow* w : shown) {
    uint64_t version = 0;
    if (auto* drawn = dynamic_cast<DrawnWindow*>(w)) version = drawn->contentVersion();
    else if (auto* quick = qobject_cast<QQuickWindow*>(w)) version = framesOf(quick);
    layers.push_back({w, w->geometry(), version});
  }
  if (!keptFrame_.isNull() && layers == keptLayers_) return keptFrame_;

  QImage frame(size_, QImage::Format_RGB32);
  frame.fill(Qt::black);
  if (screen_) {
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QRect screen = screen_->geometry();
    // Points to pixels of the movie, the same on both axes but for rounding.
    p.scale(double(content_.width()) / screen.width(), double(content_.height()) / screen.height());
    p.translate(-screen.topLeft());
    for (QWindow* w : shown) {
      QRectF place(w->geometry());
      if (auto* drawn = dynamic_cast<DrawnWindow*>(w)) {
        p.save();
        p.translate(place.topLeft());
        p.setClipRect(QRectF(QPointF(), place.size()));
        drawn->drawContent(p);
        p.restore();
      } else if (auto* quick = qobject_cast<QQuickWindow*>(w)) {
        const QImage& shownNow = picture(quick);
        if (!shownNow.isNull()) p.drawImage(place, shownNow);
      }
    }
  }
  ++framesDrawn_;
  keptLayers_ = std::move(layers);
  keptFrame_ = frame;
  return frame;
}

}  // namespace tdx::app
