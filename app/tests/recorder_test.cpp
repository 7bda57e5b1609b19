// The screen recorder: its sizes, the stacking of windows in a frame, a real
// recording of a Qt Quick window read back with ffprobe, and stopping (twice,
// out of time, or not at all).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>

#include "app/tests/tooling_test_util.h"
#include "app/tooling/backdrop.h"
#include "app/tooling/pointer.h"
#include "app/tooling/recorder.h"

namespace tdx::app {
namespace {

using test::eventually;

TEST(Recorder, RecordsTheScreensPixelsUpTo1920WideInEvenSizes) {
  struct Case {
    QSizeF points;
    double scale;
    QSize picture, movie;
  } cases[] = {
      {{1512, 982}, 2, {1920, 1247}, {1920, 1248}},  // capped; 1246.98 rounds up; padded
      {{1280, 800}, 1, {1280, 800}, {1280, 800}},
      {{1440, 900}, 2, {1920, 1200}, {1920, 1200}},
      {{2560, 1440}, 1, {1920, 1080}, {1920, 1080}},
      {{1366, 768}, 1, {1366, 768}, {1366, 768}},
      {{1365, 767}, 1, {1365, 767}, {1366, 768}},  // odd both ways
      {{1001.9, 500}, 1, {1001, 500}, {1002, 500}},  // the width drops its fraction
  };
  for (const Case& c : cases) {
    QSize picture = recordingSize(c.points, c.scale);
    EXPECT_EQ(picture, c.picture) << c.points.width() << "x" << c.points.height() << "@" << c.scale;
    EXPECT_EQ(paddedSize(picture), c.movie) << c.points.width() << "x" << c.points.height();
  }
}

TEST(Recorder, StacksWindowsByLayerThenSheetsThenLastActivated) {
  std::vector<StackPlace> places = {
      {.layer = 0, .transient = false, .activated = 5},  // 0: main window, active last
      {.layer = 1, .transient = false, .activated = 0},  // 1: pointer
      {.layer = -1, .transient = false, .activated = 0}, // 2: backdrop
      {.layer = 0, .transient = true, .activated = 0},   // 3: a sheet over the main window
      {.layer = 0, .transient = false, .activated = 2},  // 4: about window, active earlier
      {.layer = 0, .transient = false, .activated = 0},  // 5: never active
      {.layer = 0, .transient = false, .activated = 0},  // 6: never active, later in the list
  };
  EXPECT_EQ(stackingOrder(places), (std::vector<size_t>{2, 5, 6, 4, 0, 3, 1}));
}

// How long a recording ran: the recorder's clock starts somewhere inside
// start, after the encoder has opened (slow on a loaded machine), so the movie
// lasts at least from start's return and at most from its call to the stop,
// give or take a frame and the timer's rounding.
class Span {
 public:
  Span() { outer_.start(); }
  void started() { inner_.start(); }
  void stop(Recorder& rec, bool& done) {
    least_ = double(inner_.elapsed()) / 1000;
    rec.stop([&done] { done = true; });
    most_ = double(outer_.elapsed()) / 1000;
  }
  void expectLasts(double movie) const {
    EXPECT_GE(movie, least_ - 0.05) << "the movie ends before the stop";
    EXPECT_LE(movie, most_ + 0.1) << "the movie lasts longer than the recording";
  }

 private:
  QElapsedTimer outer_, inner_;
  double least_ = 0, most_ = 0;
};

// An 800 x 600 offscreen screen unless the test's platform says otherwise.
QScreen* screen() { return QGuiApplication::primaryScreen(); }

TEST(Recorder, AFrameHoldsTheVisibleWindowsInTheirOrder) {
  QRect sg = screen()->geometry();
  Backdrop backdrop(screen(), "/nonexistent.png");
  backdrop.show();
  test::QuickWindow main(R"(Rectangle { anchors.fill: parent; color: "red" })", QRect(sg.x() + 100, sg.y() + 100, 300, 200));
  test::QuickWindow sheet(R"(Rectangle { anchors.fill: parent; color: "blue" })",
                          QRect(sg.x() + 150, sg.y() + 100, 100, 60));
  sheet.window->setTransientParent(main.window.get());
  Pointer pointer(QPointF(sg.x() + 160, sg.y() + 110));
  test::QuickWindow hidden(R"(Rectangle { anchors.fill: parent; color: "green" })", QRect(sg.x() + 450, sg.y() + 100, 50, 50));
  hidden.window->hide();

  QTemporaryDir dir;
  auto rec = Recorder::start(dir.filePath("frame.mov"), screen());
  ASSERT_TRUE(rec) << rec.error().message;
  std::vector<QWindow*> order = (*rec)->windows();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], &backdrop);
  EXPECT_EQ(order[1], main.window.get());
  EXPECT_EQ(order[2], sheet.window.get());
  EXPECT_EQ(order[3], &pointer);

  QImage frame = (*rec)->composeFrame();
  double k = double((*rec)->size().width()) / sg.width();
  auto at = [&](int x, int y) { return frame.pixelColor(int(x * k), int(y * k)); };
  EXPECT_EQ(frame.size(), (*rec)->size());
  EXPECT_TRUE(test::near(at(120, 280), Qt::red)) << "the main window";
  EXPECT_TRUE(test::near(at(240, 150), Qt::blue)) << "the sheet over it";
  EXPECT_TRUE(test::near(at(160 + 3, 110 + 6), Qt::black)) << "the arrow on top";
  EXPECT_TRUE(test::near(at(470, 120), QColor(0x3a, 0x3f, 0x47), 8)) << "the backdrop where the hidden window is";
  EXPECT_TRUE(test::near(at(500, 500), QColor(0x3a, 0x3f, 0x47), 8));
}

// A frame is drawn again only when something in it changed: a window drew
// a new picture, the pointer moved or showed its ring. Only a window that
// drew anew is grabbed again, and the frame shows what changed.
TEST(Recorder, AFrameIsKeptUntilSomethingInItChanges) {
  QRect sg = screen()->geometry();
  Backdrop backdrop(screen(), "/nonexistent.png");
  backdrop.show();
  test::QuickWindow main(R"(Rectangle { anchors.fill: parent; color: "red" })", QRect(sg.x() + 100, sg.y() + 100, 300, 200));
  Pointer pointer(QPointF(sg.x() + 40, sg.y() + 40));
  QTemporaryDir dir;
  auto rec = Recorder::start(dir.filePath("kept.mov"), screen());
  ASSERT_TRUE(rec) << rec.error().message;
  Recorder& r = **rec;
  double k = double(r.size().width()) / sg.width();
  auto at = [&](const QImage& frame, int x, int y) { return frame.pixelColor(int(x * k), int(y * k)); };

  QImage first = r.composeFrame();
  EXPECT_TRUE(test::near(at(first, 120, 280), Qt::red));
  int64_t drawn = r.framesDrawn(), grabs = r.windowGrabs();
  EXPECT_EQ(r.composeFrame().cacheKey(), first.cacheKey()) << "nothing changed: the same frame";
  EXPECT_EQ(r.framesDrawn(), drawn);
  EXPECT_EQ(r.windowGrabs(), grabs);

  QQuickItem* rect = main.window->contentItem()->childItems().value(0);
  ASSERT_TRUE(rect);
  rect->setProperty("color", QColor(Qt::blue));
  EXPECT_TRUE(eventually([&] { return test::near(at(r.composeFrame(), 120, 280), Qt::blue); }))
      << "the window's new picture";

  grabs = r.windowGrabs();
  QImage before = r.composeFrame();
  pointer.setPosition(pointer.position() + QPoint(200, 120));
  QImage moved = r.composeFrame();
  EXPECT_NE(moved.cacheKey(), before.cacheKey());
  EXPECT_TRUE(test::near(at(moved, 40 + 3, 40 + 6), QColor(0x3a, 0x3f, 0x47), 8)) << "the arrow left its old place";
  EXPECT_TRUE(test::near(at(moved, 240 + 3, 160 + 6), Qt::black)) << "and shows at its new one";
  EXPECT_TRUE(test::near(at(moved, 120, 280), Qt::blue));
  EXPECT_EQ(r.windowGrabs(), grabs) << "the main window drew nothing new";

  pointer.setRingVisible(true);
  EXPECT_NE(r.composeFrame().cacheKey(), moved.cacheKey()) << "the ring shows";
}

// While nothing moves the movie holds its frame: the encoder gets the first
// picture and the one at the stop, and the movie lasts as long as the
// recording all the same.
TEST(Recorder, AStillScreenIsHeldAndTheMovieLastsAsLong) {
  QRect sg = screen()->geometry();
  test::QuickWindow still(R"(Rectangle { anchors.fill: parent; color: "teal" })", QRect(sg.x() + 50, sg.y() + 50, 300, 200));
  QTemporaryDir dir;
  QString file = dir.filePath("still.mov");
  Span recorded;
  auto rec = Recorder::start(file, screen());
  recorded.started();
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_TRUE(eventually([&] { return (*rec)->stats().frames >= 45; }));
  bool done = false;
  recorded.stop(**rec, done);
  ASSERT_TRUE(eventually([&] { return done; }, std::chrono::seconds(60)));

  Recorder::Stats stats = (*rec)->stats();
  EXPECT_GE(stats.encoded, 2);
  EXPECT_GE(stats.held, stats.frames / 2) << "encoded " << stats.encoded << " of " << stats.frames;
  nlohmann::json info = test::probe(file);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  recorded.expectLasts(std::stod(info["format"]["duration"].get<std::string>()));
}

TEST(Recorder, RecordsAQuickWindowToAnH264QuickTimeMovie) {
  QRect sg = screen()->geometry();
  // Something that moves, so every frame differs.
  test::QuickWindow w(R"(
    Rectangle {
      width: 80; height: 80; color: "orange"
      NumberAnimation on x { from: 0; to: 300; duration: 1000; loops: Animation.Infinite }
    })",
                      QRect(sg.x() + 50, sg.y() + 50, 400, 300));
  QTemporaryDir dir;
  QString file = dir.filePath("demo.mov");
  {
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older movie");
  }
  Span recorded;
  auto rec = Recorder::start(file, screen());
  recorded.started();
  ASSERT_TRUE(rec) << rec.error().message;
  // About two seconds of recording, by the recorder's own count.
  ASSERT_TRUE(eventually([&] { return (*rec)->stats().frames >= 60; }));
  bool done = false;
  recorded.stop(**rec, done);
  ASSERT_TRUE(eventually([&] { return done; }, std::chrono::seconds(60)));

  Recorder::Stats stats = (*rec)->stats();
  EXPECT_GE(stats.frames, 60);
  EXPECT_GT(stats.encoded, 0);
  EXPECT_LE(stats.encoded, stats.frames);

  nlohmann::json info = test::probe(file);
  ASSERT_TRUE(info.is_object());
  EXPECT_NE(info["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
  EXPECT_EQ(info["format"]["tags"]["major_brand"], "qt  ") << "a QuickTime movie";
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  QSize size = paddedSize(recordingSize(sg.size(), screen()->devicePixelRatio()));
  EXPECT_EQ(info["streams"][0]["width"], size.width());
  EXPECT_EQ(info["streams"][0]["height"], size.height());
  recorded.expectLasts(std::stod(info["format"]["duration"].get<std::string>()));
}

TEST(Recorder, PadsAnOddPictureToEvenSides) {
  test::QuickWindow w(R"(Rectangle { anchors.fill: parent; color: "teal" })", QRect(screen()->geometry().topLeft(), QSize(200, 200)));
  QTemporaryDir dir;
  QString file = dir.filePath("odd.mov");
  // An odd cap on the width gives an odd picture both ways on a square or
  // 4:3 screen, which the movie pads by one.
  RecorderSettings settings;
  settings.maxWidth = 401;
  auto rec = Recorder::start(file, screen(), settings);
  ASSERT_TRUE(rec) << rec.error().message;
  QSize picture = recordingSize(screen()->geometry().size(), screen()->devicePixelRatio(), 401);
  EXPECT_EQ(picture.width(), 401);
  EXPECT_EQ((*rec)->size(), paddedSize(picture));
  ASSERT_TRUE(eventually([&] { return (*rec)->stats().frames >= 5; }));
  bool done = false;
  (*rec)->stop([&] { done = true; });
  ASSERT_TRUE(eventually([&] { return done; }, std::chrono::seconds(60)));
  nlohmann::json info = test::probe(file);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"][0]["width"], 402);
  EXPECT_EQ(info["streams"][0]["height"].get<int>() % 2, 0);
}

TEST(Recorder, StoppingTwiceOutOfTimeOrNotAtAllLeavesACompleteMovie) {
  test::QuickWindow w(R"(Rectangle { anchors.fill: parent; color: "purple" })", QRect(screen()->geometry().topLeft(), QSize(300, 200)));
  QTemporaryDir dir;
  struct Case {
    const char* what;
    std::chrono::milliseconds stopTimeout;
    int stops;          // calls of stop before the first has finished
    bool stopAfterDone; // one more call once stopped
    bool destroyOnly;   // no stop at all: the recorder just goes
    bool atOnce = false;  // stopped before the encoder may have taken a frame
  } cases[] = {
      {"stop called twice in a row", std::chrono::seconds(8), 2, false, false},
      {"stop called again once stopped", std::chrono::seconds(8), 1, true, false},
      {"stop that runs out of time at once", std::chrono::milliseconds(0), 1, false, false},
      {"a recorder that is never stopped", std::chrono::seconds(8), 0, false, true},
      {"stopped out of time as it starts", std::chrono::milliseconds(0), 1, false, false, true},
      {"dropped as it starts", std::chrono::seconds(8), 0, false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString file = dir.filePath(QString("stop%1.mov").arg(n++));
    RecorderSettings settings;
    settings.stopTimeout = c.stopTimeout;
    auto rec = Recorder::start(file, screen(), settings);
    ASSERT_TRUE(rec) << rec.error().message;
    if (!c.atOnce) ASSERT_TRUE(eventually([&] { return (*rec)->stats().frames >= 10; }));
    if (c.destroyOnly) {
      rec->reset();
    } else {
      std::vector<int> done(size_t(c.stops), 0);
      for (int i = 0; i < c.stops; ++i) (*rec)->stop([&done, i] { ++done[size_t(i)]; });
      for (int i = 1; i < c.stops; ++i) EXPECT_EQ(done[size_t(i)], 1) << "a second stop returns at once";
      ASSERT_TRUE(eventually([&] { return done[0] == 1; }, std::chrono::seconds(60)));
      EXPECT_TRUE((*rec)->stopped());
      if (c.stopAfterDone) {
        int again = 0;
        (*rec)->stop([&] { ++again; });
        EXPECT_EQ(again, 1);
      }
      QCoreApplication::processEvents();
      for (int d : done) EXPECT_EQ(d, 1) << "every stop reports once";
    }
    nlohmann::json info = test::probe(file);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264") << "the movie's index was written";
  }
}

TEST(Recorder, StartFailsWithASentenceWithoutADisplayOrAPlaceForTheFile) {
  QTemporaryDir dir;
  auto none = Recorder::start(dir.filePath("x.mov"), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no display");
  auto nowhere = Recorder::start(dir.filePath("missing/x.mov"), screen());
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message.find("could not create"), std::string::npos) << nowhere.error().message;
  EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
}

}  // namespace
}  // namespace tdx::app
