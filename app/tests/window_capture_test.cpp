// Capturing windows and the screen state: the usable-picture rule, the
// window size and screen choice, the lock and keep-awake through a desktop
// screen saver on the session bus, and real windows captured and drawn at
// twice their size, offscreen and (through under_xvfb.sh) on an X server.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QImageReader>
#include <QTemporaryDir>
#include <QThread>

#include "app/tests/tooling_test_util.h"
#include "app/tooling/screen_state.h"
#include "app/tooling/window_capture.h"

namespace tdx::app {
namespace {

using test::eventually;

QImage withOpaquePixels(int count) {
  QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  for (int i = 0; i < count; ++i) img.setPixel(i % 16, i / 16, qRgba(10, 20, 30, 255));
  return img;
}

TEST(Capture, APictureIsUsableWhenMoreThanHalfOfItsThumbnailShows) {
  struct Case {
    const char* what;
    QImage image;
    bool usable;
  } cases[] = {
      {"no picture", QImage(), false},
      {"fully transparent", withOpaquePixels(0), false},
      {"exactly 128 of 256 pixels", withOpaquePixels(128), false},
      {"129 of 256 pixels", withOpaquePixels(129), true},
      {"barely visible but not transparent", [] {
         QImage i(16, 16, QImage::Format_ARGB32_Premultiplied);
         i.fill(qRgba(1, 1, 1, 1));
         return i;
       }(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowCapture::usable(c.image), c.usable) << c.what;

  QImage large(1000, 700, QImage::Format_RGB32);
  large.fill(Qt::white);
  EXPECT_TRUE(WindowCapture::usable(large)) << "an opaque window";
  QImage half(1000, 700, QImage::Format_ARGB32_Premultiplied);
  half.fill(Qt::transparent);
  for (int y = 0; y < 700; ++y)
    for (int x = 0; x < 400; ++x) half.setPixel(x, y, qRgba(0, 0, 0, 255));
  EXPECT_FALSE(WindowCapture::usable(half)) << "two fifths of a picture";
}

TEST(Capture, TheWindowSizeIsTwoNumbersOrTheDefault) {
  const QSizeF fallback(1000, 700);
  struct Case {
    std::optional<std::string> value;
    QSizeF size;
  } cases[] = {
      {std::nullopt, fallback},   {"1280x800", {1280, 800}}, {"x1280xx800", {1280, 800}},
      {"1280.5x800", {1280.5, 800}}, {"1280", fallback},     {"1x2x3", fallback},
      {"abc", fallback},          {"", fallback},            {"wide x 800 x 600", {800, 600}},
  };
  for (const Case& c : cases) EXPECT_EQ(shotSize(c.value, fallback), c.size) << c.value.value_or("(unset)");
}

TEST(Capture, TheScreenIsTheNamedOneOrTheSharpestThatFits) {
  auto screen = [](const char* name, double w, double h, double scale) {
    return ScreenInfo{.name = name, .frame = {0, 0, w, h + 30}, .visible = {0, 30, w, h}, .scale = scale};
  };
  std::vector<ScreenInfo> screens = {screen("Left", 1280, 770, 1), screen("Small", 800, 570, 2),
                                     screen("Wide", 2560, 1410, 1), screen("Sharp", 1512, 952, 2),
                                     screen("Sharp too", 1512, 952, 2)};
  struct Case {
    const char* name;
    QSizeF size;
    std::optional<size_t> chosen;
  } cases[] = {
      {"", {1000, 700}, 3},            // the first of the two sharpest that fit
      {"Small", {1000, 700}, 1},       // named: chosen though the window does not fit
      {"Nowhere", {1000, 700}, 3},     // an unknown name counts as none
      {"", {1600, 900}, 2},            // only the wide one fits
      {"", {1512, 952}, 3},            // exactly the visible part
      {"", {3000, 2000}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseScreen(screens, c.name, c.size), c.chosen) << c.name << " " << c.size.width();
}

TEST(Capture, TheScreenCountsAsLockedWithoutADisplayOrWithItsScreenSaverOn) {
  using S = ScreenState::Session;
  EXPECT_TRUE(ScreenState::lockedFrom(S{.display = false, .screenSaverActive = std::nullopt}));
  EXPECT_TRUE(ScreenState::lockedFrom(S{.display = false, .screenSaverActive = false}));
  EXPECT_TRUE(ScreenState::lockedFrom(S{.display = true, .screenSaverActive = true}));
  EXPECT_FALSE(ScreenState::lockedFrom(S{.display = true, .screenSaverActive = false}));
  EXPECT_FALSE(ScreenState::lockedFrom(S{.display = true, .screenSaverActive = std::nullopt}));
  if (QGuiApplication::platformName() == "offscreen") EXPECT_TRUE(ScreenState::locked());
}

// The desktop's screen saver as the session bus offers it, on a connection
// and a thread of its own so that the calls under test really cross the bus.
class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  std::atomic<int> inhibited{0}, released{0}, activity{0};
  std::atomic<bool> active{false};
 public slots:
  uint Inhibit(const QString& app, const QString& reason) {
    EXPECT_EQ(app, "Tandrelle");
    EXPECT_EQ(reason, "Tandrelle screenshots");
    ++inhibited;
    return 4242;
  }
  void UnInhibit(uint cookie) {
    EXPECT_EQ(cookie, 4242u);
    ++released;
  }
  void SimulateUserActivity() { ++activity; }
  bool GetActive() { return active; }
};

TEST(Capture, KeepAwakeInhibitsTheScreenSaverWhereOneAnswers) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (the test runs under dbus-run-session)";
  EXPECT_FALSE(ScreenState::keepAwake()) << "nobody answers yet";

  QThread thread;
  // Kept for the whole run: Qt's D-Bus thread may still look at the object
  // after the bus let it go, ordered only by Qt's own locks.
  FakeScreenSaver& saver = *new FakeScreenSaver;
  saver.moveToThread(&thread);
  thread.start();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-screensaver");
  ASSERT_TRUE(bus.registerObject(kScreenSaverPath, &saver, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService(kScreenSaverService));

  std::optional<uint32_t> cookie = ScreenState::keepAwake();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(*cookie, 4242u);
  EXPECT_EQ(saver.inhibited, 1);
  EXPECT_EQ(saver.activity, 1);
  ScreenState::release(*cookie);
  EXPECT_EQ(saver.released, 1);

  if (QGuiApplication::platformName() == "xcb") {
    EXPECT_FALSE(ScreenState::locked());
    saver.active = true;
    EXPECT_TRUE(ScreenState::locked()) << "the screen saver is on";
  }
  bus.unregisterService(kScreenSaverService);
  bus.unregisterObject(kScreenSaverPath);
  QDBusConnection::disconnectFromBus("fake-screensaver");
  thread.quit();
  thread.wait();
}

// A white window of 400 x 300 points with a red square and a line of text.
test::QuickWindow testWindow() {
  return test::QuickWindow(R"(
    Rectangle { x: 40; y: 30; width: 100; height: 80; color: "red" }
    Text { x: 40; y: 150; text: "Tandrelle"; font.pixelSize: 32; color: "black" })",
                           QRect(20, 20, 400, 300));
}

TEST(Capture, AWindowDrawnOffScreenGivesAPngOfTwiceItsSize) {
  auto w = testWindow();
  ASSERT_TRUE(w.window);
  QTemporaryDir dir;
  QString file = dir.filePath("drawn.png");
  std::optional<bool> ok;
  Snapshots::draw(w.window.get(), file, [&](bool done) { ok = done; });
  ASSERT_TRUE(eventually([&] { return ok.has_value(); }));
  ASSERT_TRUE(*ok);
  QImage png(file);
  ASSERT_EQ(png.size(), QSize(800, 600));
  EXPECT_TRUE(test::near(png.pixelColor(2 * 90, 2 * 70), Qt::red, 0));
  EXPECT_TRUE(test::near(png.pixelColor(2 * 300, 2 * 250), Qt::white, 0));
  EXPECT_GE(test::colours(png), 4u) << "the text is drawn with its edges smoothed";
  EXPECT_FALSE(QFile::exists(file + ".tmp"));

  // A window that goes away before its picture is drawn reports that.
  std::optional<bool> gone;
  auto other = testWindow();
  Snapshots::draw(other.window.get(), dir.filePath("gone.png"), [&](bool done) { gone = done; });
  other.window.reset();
  ASSERT_TRUE(eventually([&] { return gone.has_value(); }));
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(QFile::exists(dir.filePath("gone.png")));
}

TEST(Capture, AWindowIsCapturedAsTheDisplayShowsIt) {
  auto w = testWindow();
  ASSERT_TRUE(w.window);
  std::optional<QImage> shot;
  // A display server may need a moment to show the first frame.
  ASSERT_TRUE(eventually([&] {
    shot = WindowCapture::image(w.window.get());
    return shot && test::near(shot->pixelColor(shot->width() * 90 / 400, shot->height() * 70 / 300), Qt::red, 0);
  }));
  qreal scale = w.window->devicePixelRatio();
  EXPECT_EQ(shot->size(), QSize(int(400 * scale), int(300 * scale)));
  EXPECT_GE(test::colours(*shot), 4u);

  QTemporaryDir dir;
  ASSERT_TRUE(Snapshots::write(*shot, dir.filePath("shot.png")));
  EXPECT_EQ(QImage(dir.filePath("shot.png")).size(), shot->size());
  EXPECT_FALSE(Snapshots::write(*shot, dir.filePath("missing/shot.png")));

  w.window->hide();
  EXPECT_FALSE(WindowCapture::image(w.window.get())) << "a hidden window has no picture";
}

}  // namespace
}  // namespace tdx::app

#include "window_capture_test.moc"
