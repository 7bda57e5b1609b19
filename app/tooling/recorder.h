// Records the application's own windows on one screen to an H.264 QuickTime
// movie while the recording script runs. Thirty times a second the main
// thread draws the visible windows, in their stacking order, into one frame
// the size of the screen (at most 1920 pixels wide, padded to even sides);
// an encoding thread turns the frames into the movie behind a short queue,
// and a frame that finds the queue full is dropped rather than stalling the
// interface. `stop` finishes the file, also when the encoder falls behind.
// A window is grabbed again only after it has drawn a new frame, and a
// frame in which nothing moved is the last one again, so the interface
// thread spends its time on the interface.
// The recorder and its callbacks live on the main thread; it owns and joins
// its encoding thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>

#include "app/client/core.h"
#include "app/support/clock.h"

class QQuickWindow;
class QScreen;
class QWindow;

namespace tdx::app {

struct RecorderSettings {
  int fps = 30;
  int maxWidth = 1920;
  // Frames waiting for the encoder; one more is dropped.
  size_t queueDepth = 6;
  // How long stop lets the encoder catch up before the frames still waiting
  // are dropped and the movie is closed with what it has.
  std::chrono::milliseconds stopTimeout{8000};
  // x264: the fastest preset encodes a 1920-wide screen at 30 frames a
  // second in about half a core, leaving a two-core machine room for the
  // interface; two threads let it use both cores when the other is idle and
  // keep up when it shares them. Screen pictures compress well even so.
  std::string preset = "ultrafast";
  int encoderThreads = 2;
};

// The picture size of a recording of a screen of that many points at that
// pixel scale: its pixel width, at most maxWidth, and the height in
// proportion, rounded.
QSize recordingSize(QSizeF screenPoints, double scale, int maxWidth = 1920);
// The movie's frame size: odd sides grow by one (H.264 needs even ones).
QSize paddedSize(QSize size);

// Where a window stands in the stacking order: its layer (-1 kept below,
// 0 normal, 1 kept on top), whether it belongs to another window (a sheet or
// dialog, shown above the ordinary ones), and when it last became active
// (0: never), then its place in the application's window list.
struct StackPlace {
  int layer = 0;
  bool transient = false;
  uint64_t activated = 0;
};
// The indices of places from bottom to top.
std::vector<size_t> stackingOrder(const std::vector<StackPlace>& places);

class Recorder : public QObject {
  Q_OBJECT
 public:
  struct Stats {
    int64_t frames = 0;     // frame times since the start (the last one at stop)
    int64_t encoded = 0;    // frames given to the encoder
    int64_t held = 0;       // of the others: the same picture as the frame before, held on
    int64_t queueFull = 0;  // of the others: those that found the queue full
    int64_t dropped() const { return frames - encoded - held; }
  };

  // Removes any file at the path and starts recording the screen's windows.
  static CoreResult<std::unique_ptr<Recorder>> start(const QString& file, QScreen* screen,
                                                     RecorderSettings settings = {}, Clock& clock = Clock::real());
  // Stops at once (dropping frames still waiting) and closes the movie.
  ~Recorder() override;

  // Stops capturing and finishes the movie; done runs on the main thread
  // once the file is complete, at the latest shortly after the stop time-out.
  // A recorder already stopping or stopped runs done at once.
  void stop(std::function<void()> done = {});

  QSize size() const { return size_; }  // the movie's frame size
  Stats stats() const;
  bool stopped() const { return state_ == State::Stopped; }

  // The windows that go into a frame, bottom to top.
  std::vector<QWindow*> windows() const;
  // One frame as it would be recorded now.
  QImage composeFrame();
  // How many times composeFrame drew a frame and grabbed a window (the
  // others it kept).
  int64_t framesDrawn() const { return framesDrawn_; }
  int64_t windowGrabs() const { return windowGrabs_; }

 private:
  enum class State { Recording, Stopping, Stopped };
  struct Pipe;

  Recorder(QScreen* screen, QSize content, RecorderSettings settings, Clock& clock);
  void tick();
  int64_t frameNow() const;
  void encoderDone();

  QPointer<QScreen> screen_;
  QSize content_;  // the screen's picture, before padding
  QSize size_;
  RecorderSettings settings_;
  Clock& clock_;
  Clock::Mono started_;
  int64_t lastFrame_ = -1;   // the last frame time seen
  int64_t lastQueued_ = -1;  // the last frame handed to the encoder
  int64_t framesAtStop_ = 0;
  int64_t queueFull_ = 0;
  int64_t held_ = 0;
  qint64 queuedKey_ = 0;  // the picture last handed to the encoder
  // The last frame time that got no frame of its own, and the count it went to.
  std::pair<int64_t, int64_t*> lastMissed_{-1, nullptr};
  QTimer ticker_;
  QTimer stopDeadline_;
  State state_ = State::Recording;
  std::vector<std::function<void()>> onStopped_;
  // A window's picture as last grabbed, with the number of frames it had
  // drawn by then.
  struct Grab {
    QImage image;
    uint64_t drawn = 0;
  };
  // What a frame shows of one window: where, and which of its pictures.
  struct Layer {
    QWindow* window;
    QRect place;
    uint64_t version;
    bool operator==(const Layer&) const = default;
  };
  uint64_t& framesOf(QQuickWindow* w);
  const QImage& picture(QQuickWindow* w);

  std::map<QWindow*, uint64_t> activated_;
  std::map<QQuickWindow*, uint64_t> drawn_;  // frames each window has drawn
  std::map<QQuickWindow*, Grab> grabs_;
  bool grabbing_ = false;  // the frame a grab draws is not a new one
  std::vector<Layer> keptLayers_;
  QImage keptFrame_;  // the frame last drawn, and what it shows
  int64_t framesDrawn_ = 0;
  int64_t windowGrabs_ = 0;
  uint64_t activations_ = 0;
  std::unique_ptr<Pipe> pipe_;
};

}  // namespace tdx::app
