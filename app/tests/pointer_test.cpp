// The recording's pointer and backdrop: the glide's steps and easing, the
// windows' flags, a glide on screen, and the backdrop's picture.
#include <gtest/gtest.h>

#include <cmath>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>

#include "app/tests/app_test_util.h"
#include "app/tooling/backdrop.h"
#include "app/tooling/pointer.h"

namespace tdx::app {
namespace {

using test::eventually;

// The time is distance / 900 seconds, held between 0.35 and 1.1, which at 60 steps a second is 21
// to 66 steps. 450 points take half a second, so 30 steps; 989 points come to 65.93 and count as
// 65, the fraction being dropped.
TEST(Pointer, AGlideTakesItsDistanceAt900PointsASecondWithinItsBounds) {
  struct Case {
    double distance;
    size_t steps;  // at 60 a second
  } cases[] = {
      {0, 21},   {100, 21}, {314.9, 21}, {315, 21},  {450, 30}, {600, 40},
      {900, 60}, {989, 65}, {990, 66},   {2000, 66},
  };
  const QPointF start(100, 200);
  for (const Case& c : cases) {
    // Diagonally, so both coordinates move.
    QPointF target = start + QPointF(c.distance * 0.6, -c.distance * 0.8);
    // The offsets 0.6 and 0.8 form a right triangle with a long side of 1, so the target lies
    // c.distance from the start.
    std::vector<QPointF> path = glidePath(start, target);
    EXPECT_EQ(path.size(), c.steps) << c.distance;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), target) << "a glide ends exactly on its target";
    double before = 0;
    for (const QPointF& p : path) {
      double travelled = std::hypot(p.x() - start.x(), p.y() - start.y());
      // The small allowance absorbs rounding in the square roots, not a real step back.
      EXPECT_GE(travelled + 1e-9, before) << "never backwards";
      before = travelled;
    }
    // The path leaves out the starting point, so of 30 steps the one at half time is the 15th, at
    // index 14. An odd count has no step at exactly half time.
    if (c.steps % 2 == 0 && c.distance > 0) {
      QPointF middle = path[c.steps / 2 - 1];
      EXPECT_NEAR(middle.x(), start.x() + (target.x() - start.x()) / 2, 1e-9) << "half way at half time";
    }
  }
}

TEST(Pointer, TheGlideEasesInAndOut) {
  struct Case {
    double t, eased;
  } cases[] = {{0, 0}, {0.25, 0.125}, {0.5, 0.5}, {0.75, 0.875}, {1, 1}};
  // The values fit 2t² in the first half and its mirror image in the second: 2 × 0.25² = 0.125,
  // and 1 - 0.125 = 0.875 at 0.75.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(easeInOut(c.t), c.eased) << c.t;
}

TEST(Pointer, IsAFramelessTopMostWindowThatTakesNoInputAndGlidesItsTip) {
  Pointer pointer(QPointF(300, 200));
  EXPECT_TRUE(pointer.isVisible());
  Qt::WindowFlags flags = pointer.flags();
  for (Qt::WindowType f : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowTransparentForInput,
                           Qt::WindowDoesNotAcceptFocus})
    EXPECT_TRUE(flags.testFlag(f)) << f;
  EXPECT_EQ(pointer.size(), QSize(18 + 24, 26 + 24));
  EXPECT_EQ(pointer.tip(), QPointF(300, 200));

  // To its own place: the shortest glide, and it stays put.
  int done = 0;
  QElapsedTimer t;
  t.start();
  // The rectangle's centre is the current tip, so the distance is zero, yet the glide still runs
  // its shortest time and reports at the end. 21 steps at 60 a second take 350 ms; the check for
  // 330 leaves room for timer tolerance.
  pointer.move(QRectF(290, 190, 20, 20), [&] { ++done; });
  EXPECT_TRUE(pointer.gliding());
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_GE(t.elapsed(), 330);
  EXPECT_EQ(pointer.tip(), QPointF(300, 200));

  // Far away: it ends with its tip on the rectangle's centre, once.
  pointer.move(QRectF(800, 600, 100, 40), [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(pointer.tip(), QPointF(850, 620));
  // Gives a repeated report, if one were queued, the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(done, 2);

  // A glide that replaces one under way: only the later one reports.
  int first = 0, second = 0;
  pointer.move(QRectF(0, 0, 10, 10), [&] { ++first; });
  // No events are processed between the two calls, so the first glide is still under way when this
  // one replaces it. Its callback is dropped, not called early.
  pointer.move(QRectF(400, 400, 10, 10), [&] { ++second; });
  ASSERT_TRUE(eventually([&] { return second == 1; }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(pointer.tip(), QPointF(405, 405));
}

TEST(Pointer, TheClickRingShowsAroundTheArrowsCorner) {
  Pointer pointer(QPointF(100, 100));
  // Paints the content onto a transparent image of the window's size, so a pixel's alpha tells
  // whether anything was drawn there, whatever is on the screen.
  auto draw = [&] {
    QImage img(pointer.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    pointer.drawContent(p);
    return img;
  };
  QImage plain = draw();
  EXPECT_EQ(qAlpha(plain.pixel(3, 3)), 0);
  EXPECT_GT(qAlpha(plain.pixel(16, 22)), 200) << "the arrow's body";
  pointer.setRingVisible(true);
  QImage ringed = draw();
  // 18 % of 255 is 45.9, hence 46. This pixel lies outside the arrow, as the last check shows by
  // finding it empty once the ring is off.
  EXPECT_NEAR(qAlpha(ringed.pixel(5, 12)), 46, 3) << "the ring, black at 18 %";
  pointer.setRingVisible(false);
  EXPECT_EQ(qAlpha(draw().pixel(5, 12)), 0);
}

TEST(Backdrop, APictureCoversTheSizeAndIsCutEquallyOnBothSides) {
  // Twice as wide as the screen's proportions: red, green and blue bands.
  QImage picture(400, 100, QImage::Format_RGB32);
  picture.fill(Qt::green);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      picture.setPixel(x, y, qRgb(255, 0, 0));
      picture.setPixel(399 - x, y, qRgb(0, 0, 255));
    }
  // The height already fits, so nothing is scaled and 200 of the 400 columns must go, 100 from
  // each side. Those are exactly the red and blue bands, so an uneven cut or a squeezed picture
  // would show one of them near an edge.
  QImage filled = fill(picture, QSize(200, 100));
  ASSERT_EQ(filled.size(), QSize(200, 100));
  for (QPoint p : {QPoint(1, 50), QPoint(100, 1), QPoint(198, 98)})
    EXPECT_EQ(filled.pixelColor(p), QColor(Qt::green)) << p.x() << "," << p.y();

  // Scaled up to cover a taller size, keeping the bands' proportions.
  QImage tall = fill(picture, QSize(100, 200));
  // Covering a height of 200 doubles the picture to 800 by 200, and 350 columns are cut from each
  // side. What remains comes from the middle of the green band.
  EXPECT_EQ(tall.size(), QSize(100, 200));
  EXPECT_EQ(tall.pixelColor(50, 100), QColor(Qt::green));
  EXPECT_TRUE(fill(QImage(), QSize(10, 10)).isNull());
}

TEST(Backdrop, CoversTheScreenBelowEverythingAlsoWithoutAPicture) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  Backdrop backdrop(screen, "/nonexistent/picture.png");
  EXPECT_FALSE(backdrop.hasPicture());
  EXPECT_EQ(backdrop.geometry(), screen->geometry());
  EXPECT_TRUE(backdrop.flags().testFlag(Qt::WindowStaysOnBottomHint));
  EXPECT_TRUE(backdrop.flags().testFlag(Qt::WindowTransparentForInput));
  QImage img(backdrop.size(), QImage::Format_RGB32);
  // White beforehand, so a backdrop that painted nothing would be noticed.
  img.fill(Qt::white);
  QPainter p(&img);
  backdrop.drawContent(p);
  p.end();
  EXPECT_NE(img.pixelColor(img.width() / 2, img.height() / 2), QColor(Qt::white)) << "a plain background";

  QTemporaryDir dir;
  QImage small(40, 20, QImage::Format_RGB32);
  // A real file, so that hasPicture is also checked for a picture that loads.
  small.fill(Qt::magenta);
  ASSERT_TRUE(small.save(dir.filePath("desk.png")));
  Backdrop pictured(screen, dir.filePath("desk.png"));
  EXPECT_TRUE(pictured.hasPicture());
}

}  // namespace
}  // namespace tdx::app
