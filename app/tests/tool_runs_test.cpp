// Screenshot and recording mode end to end: the application program over
// the fake core, started with "--snapshot DIR" or "--record FILE.mov" as a
// user would, headless (QT_QPA_PLATFORM=offscreen) and, through
// under_xvfb.sh, on an X server at twice the pixel scale. What it leaves
// behind is read back: the set of pictures with their sizes and looks, the
// movie through ffprobe, the lines on standard error and the exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QUuid>

#include "app/tests/tooling_test_util.h"
#include "app/tooling/recorder.h"

namespace tdx::app {
namespace {

using Json = nlohmann::json;

bool onX() { return QGuiApplication::platformName() == "xcb"; }

struct Finished {
  int status = -1;
  QStringList lines;
  std::vector<double> at;  // seconds from the start, per line
  double when(const QString& line) const {
    qsizetype i = lines.indexOf(line);
    return i < 0 ? -1 : at[size_t(i)];
  }
  std::string all() const { return lines.join("\n").toStdString(); }
};

// Runs the application over the fake core in a home of its own.
class ToolRun {
 public:
  ToolRun() {
    QDir(home_.path()).mkpath("home");
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("HOME", home_.path() + "/home");
    env_.insert("XDG_CONFIG_HOME", home_.path() + "/config");
    env_.insert("XDG_DATA_HOME", home_.path() + "/data");
    env_.insert("TDX_DATA", home_.path() + "/core");
    env_.insert("QT_QUICK_BACKEND", "software");
    // Nothing opens a browser when a restored file is shown.
    env_.insert("BROWSER", "true");
    // A run that fails ends at once, as the tools do, and leaves its leaks.
    env_.insert("ASAN_OPTIONS", env_.value("ASAN_OPTIONS") + ":detect_leaks=0");
  }
  void set(const QString& name, const QString& value) { env_.insert(name, value); }
  void unset(const QString& name) { env_.remove(name); }
  QString path(const QString& name) const { return home_.path() + "/" + name; }
  void state(const char* json) {
    QFile f(path("state.json"));
    f.open(QIODevice::WriteOnly);
    f.write(json);
    f.close();
    set("TDX_FAKE_STATE", path("state.json"));
  }
  void signedIn() {
    state(R"json({
      "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
      "account": {"id": "a1", "provider": "email", "display": "robin@example.com"},
      "service": {"connected": true}, "recovered": 1, "network": {}, "updates": "tell",
      "folders": [{"id": "f1", "label": "Documents", "path": "/tmp/Documents", "status": "Up to date",
                   "files": 120, "bytes": 5300000},
                  {"id": "f2", "label": "Music", "path": "/tmp/Music", "status": "Syncing with Laptop (3 of 9)",
                   "files": 40, "bytes": 90000000}],
      "available": [{"id": "f3", "label": "Photos", "from": "Laptop", "from_id": "d2", "reachable": true,
                     "suggested_path": "/tmp/Photos"}],
      "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
                  {"id": "d2", "name": "Laptop", "state": "lan", "text": "Connected on this network"}]})json");
  }

  Finished run(const QStringList& args) { return runProgram(QString(TDX_BINARY_DIR) + "/tandrelle-fake", args); }
  // A run writes a line at each step; one that writes none for quietMs
  // hangs. Its whole length is the machine's pace (a sanitizer's, a loaded
  // one's) and is not limited here.
  Finished runProgram(const QString& program, const QStringList& args, int quietMs = 120000) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(program, args);
    Finished out;
    EXPECT_TRUE(p.waitForStarted(20000));
    QElapsedTimer t;
    t.start();
    QByteArray pending;
    auto take = [&] {
      pending += p.readAllStandardError();
      for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
        out.lines << QString::fromUtf8(pending.left(nl));
        out.at.push_back(t.elapsed() / 1000.0);
      }
    };
    while (!p.waitForFinished(50)) {
      take();
      if (t.elapsed() - (out.at.empty() ? 0 : out.at.back() * 1000) > quietMs) {
        ADD_FAILURE() << "no line for " << quietMs << " ms, after " << t.elapsed() << " ms";
        p.kill();
        p.waitForFinished();
        break;
      }
    }
    take();
    out.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return out;
  }

 private:
  QTemporaryDir home_;
  QProcessEnvironment env_;
};

QStringList tooled(const Finished& f, const QString& tool) {
  QStringList out;
  for (const QString& l : f.lines)
    if (l.startsWith(tool + ": ")) out << l.mid(tool.size() + 2);
  return out;
}

double luminance(const QImage& image) {
  QImage small = image.scaled(64, 64).convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int y = 0; y < small.height(); ++y)
    for (int x = 0; x < small.width(); ++x) sum += qGray(small.pixel(x, y));
  return sum / (small.width() * small.height());
}

// Runs screenshot mode the way this display allows and checks the files.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.set("TDX_SHOT_WAIT", "0");
    if (!onX()) r_.set("TDX_SHOT_METHOD", "offscreen");
  }
  QString dir() const { return r_.path("shots"); }
  QImage image(const QString& name) const { return QImage(dir() + "/" + name); }
  // Each picture: its size in pixels, at least a few colours, and its dark
  // look darker than its light one.
  void checkLooks(const QString& stem, QSize size) {
    QImage light = image(stem + "-light.png"), dark = image(stem + "-dark.png");
    ASSERT_FALSE(light.isNull()) << stem.toStdString();
    ASSERT_FALSE(dark.isNull()) << stem.toStdString();
    if (size.isValid()) {
      EXPECT_EQ(light.size(), size) << stem.toStdString();
      EXPECT_EQ(dark.size(), size) << stem.toStdString();
    }
    EXPECT_GE(test::colours(light), 4u) << stem.toStdString() << " is blank";
    EXPECT_GE(test::colours(dark), 4u) << stem.toStdString() << " is blank";
    EXPECT_LT(luminance(dark) + 40, luminance(light)) << stem.toStdString() << ": the looks differ";
  }
  ToolRun r_;
};

TEST_F(Snapshot, SignedInEveryPageTheTrayPanelAndAboutInBothLooks) {
  r_.signedIn();
  Finished f = r_.run({"--snapshot", dir()});
  EXPECT_EQ(f.status, 0) << f.all();
  QStringList wrote;
  for (const QString& l : tooled(f, "snapshot"))
    if (l.startsWith("wrote ")) wrote << l.section(' ', 1, 1);
  QStringList order;
  for (const char* look : {"light", "dark"})
    for (const char* stem : {"folders", "devices", "recovered", "account", "menubar", "about"})
      order << QString("%1-%2.png").arg(stem, look);
  EXPECT_EQ(wrote, order) << f.all();
  QStringList files = QDir(dir()).entryList(QDir::Files, QDir::Name);
  order.sort();
  EXPECT_EQ(files, order);
  EXPECT_EQ(tooled(f, "snapshot").last(), "done");
  for (const char* page : {"folders", "devices", "recovered", "account"}) checkLooks(page, QSize(2000, 1400));
  checkLooks("menubar", {});
  checkLooks("about", {});
  EXPECT_EQ(image("about-light.png").width(), 2 * 408) << "About at twice its width";
}

TEST_F(Snapshot, SignedOutTheSignInScreenUnderItsNameAndAbout) {
  r_.set("TDX_SHOT_NAME", "signin");
  r_.set("TDX_SHOT_SIZE", "x900xx600");
  Finished f = r_.run({"--snapshot", dir()});
  EXPECT_EQ(f.status, 0) << f.all();
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files, QDir::Name),
            (QStringList{"about-dark.png", "about-light.png", "signin-dark.png", "signin-light.png"}));
  checkLooks("signin", QSize(1800, 1200));
  checkLooks("about", {});
}

// Drawn by the scene graph as on a desktop, not by the software renderer:
// there its text comes from distance fields, whose sub-pixel colours would
// put red and yellow fringes beside the About window's grey words (nothing
// else in it is red).
TEST_F(Snapshot, PicturesCarryTheirTextInGreyScale) {
  if (!onX()) GTEST_SKIP() << "the scene graph's OpenGL drawing needs a display";
  r_.unset("QT_QUICK_BACKEND");
  Finished f = r_.run({"--snapshot", dir()});
  EXPECT_EQ(f.status, 0) << f.all();
  for (const char* name : {"about-light.png", "about-dark.png"}) {
    const QImage picture = image(name).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picture.isNull()) << name;
    int fringed = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const QRgb c = picture.pixel(x, y);
        if (qRed(c) > qBlue(c) + 24) ++fringed;
      }
    EXPECT_EQ(fringed, 0) << name;
  }
}

TEST_F(Snapshot, TheRunWaitsForTheStartToEnd) {
  // The core takes its time to open and the run is told not to wait: its
  // first picture still shows the signed-in pages, not the start.
  r_.signedIn();
  r_.set("TDX_FAKE_OPEN_MS", "3000");
  Finished f = r_.run({"--snapshot", dir()});
  EXPECT_EQ(f.status, 0) << f.all();
  QStringList files = QDir(dir()).entryList(QDir::Files, QDir::Name);
  EXPECT_TRUE(files.contains("folders-light.png")) << files.join(" ").toStdString();
  EXPECT_FALSE(files.contains("welcome-light.png")) << files.join(" ").toStdString();
}

TEST_F(Snapshot, GivenARecordingTooBothRunScreenshotsFirst) {
  // The recording cannot start here (no display, or no folder for its
  // movie), which ends the process soon after the screenshots.
  Finished f = r_.run({"--snapshot", dir(), "--record", r_.path("missing/both.mov")});
  EXPECT_EQ(f.status, onX() ? 5 : 3) << f.all();
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files, QDir::Name),
            (QStringList{"about-dark.png", "about-light.png", "welcome-dark.png", "welcome-light.png"}));
  qsizetype done = f.lines.indexOf("snapshot: done");
  qsizetype recorded = f.lines.indexOf(QRegularExpression("^record: .*"));
  ASSERT_GE(done, 0) << f.all();
  ASSERT_GE(recorded, 0) << f.all();
  EXPECT_LT(done, recorded);
}

TEST_F(Snapshot, FailuresEndWithTheirStatus) {
  if (onX()) {
    r_.set("TDX_SHOT_SIZE", "5000x4000");
    Finished f = r_.run({"--snapshot", dir()});
    EXPECT_EQ(f.status, 2) << f.all();
    EXPECT_EQ(tooled(f, "snapshot"), QStringList{"error: no screen can show a 5000x4000 window"});
  } else {
    r_.set("TDX_SHOT_METHOD", "window");
    Finished f = r_.run({"--snapshot", dir()});
    EXPECT_EQ(f.status, 3) << f.all();
    ASSERT_EQ(tooled(f, "snapshot").size(), 1) << f.all();
    EXPECT_TRUE(tooled(f, "snapshot")[0].startsWith("error: the screen is locked (or there is no GUI session)"));
  }
  EXPECT_TRUE(QDir(dir()).entryList(QDir::Files).isEmpty());
}

// Signed out at the start, as a new user is: every step of the script
// finds its control, from the sign-in screen to the account's deletion.
void expectEveryStep(const Finished& f) {
  QStringList lines = tooled(f, "record");
  for (const char* expected :
       {"pressed Continue with Email", "pressed Use a Password Instead", "pressed Sign In",
        "pressed Sync This Folder", "pressed Sync Here…", "pressed Sync Here", "selected Computers",
        "deleted on the other device: beach.jpg", "selected Recovered Files", "pressed Restore", "selected Account",
        "pressed Save", "pressed Delete Account…", "pressed Delete Account", "done"})
    EXPECT_TRUE(lines.contains(expected)) << expected << "\n" << f.all();
  for (const QString& l : lines)
    for (const char* missing : {"not found: ", "could not press: ", "no field: ", "no editor: ", "no open panel"})
      EXPECT_FALSE(l.startsWith(missing)) << l.toStdString();
}

// An H.264 QuickTime movie of the screen's recording size that lasts as
// long as the script was recorded.
void expectMovieOfTheScript(const Finished& f, const QString& movie) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QSize size = paddedSize(recordingSize(screen->size(), screen->devicePixelRatio()));
  Json probe = test::probe(movie);
  ASSERT_TRUE(probe.is_object());
  EXPECT_NE(probe["format"].value("format_name", "").find("mov"), std::string::npos);
  EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), "qt  ");
  EXPECT_EQ(probe["streams"][0].value("codec_name", ""), "h264");
  EXPECT_EQ(probe["streams"][0].value("width", 0), size.width());
  EXPECT_EQ(probe["streams"][0].value("height", 0), size.height());
  // The movie runs from the recording's start to its stop, 4 s after the
  // last press; the run ends once the encoder has caught up, which on a
  // busy machine may take a moment longer.
  double recording = f.when("record: recording");
  double stopped = f.when("record: pressed Delete Account") + 4 - recording;
  double ended = f.when("record: wrote " + movie) - recording;
  double duration = std::stod(probe["format"].value("duration", "0"));
  EXPECT_GE(duration, stopped - 1.0);
  EXPECT_LE(duration, ended + 1.0);
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.set("TDX_REC_TOKEN", "demo-token");
    r_.set("TDX_REC_PASSWORD", "not-in-the-source");
    QDir().mkpath(r_.path("start"));
    r_.set("TDX_REC_ADD", r_.path("start"));
  }
  ToolRun r_;
};

TEST_F(Recording, PlaysTheDemonstrationIntoAMovieOfTheScreen) {
  if (!onX()) GTEST_SKIP() << "recording needs a display";
  QFile remote(r_.path("beach.jpg"));
  ASSERT_TRUE(remote.open(QIODevice::WriteOnly));
  remote.close();
  r_.set("TDX_FAKE_DEMO", "1");
  r_.set("TDX_REC_REMOTE", remote.fileName());
  QString movie = r_.path("demo.mov");
  Finished f = r_.run({"--record", movie});
  EXPECT_EQ(f.status, 0) << f.all();
  QStringList lines = tooled(f, "record");
  expectEveryStep(f);
  EXPECT_FALSE(remote.exists());
  expectMovieOfTheScript(f, movie);
}

// The same script against the real core: tdxdemo plays the other computer
// (tdxservice and a second core in tdxhost, signed up with the password the
// script types) and the application signs in with it.
TEST(RealCoreRecording, PlaysTheDemonstrationAgainstTheRealCore) {
  if (!onX()) GTEST_SKIP() << "recording needs a display";
  ToolRun r;
  r.set("TDX_REC_PASSWORD", QUuid::createUuid().toString(QUuid::WithoutBraces));
  QDir().mkpath(r.path("home/Projects"));
  r.set("TDX_REC_ADD", r.path("home/Projects"));
  QString movie = r.path("demo.mov");
  Finished f = r.runProgram(QString(TDX_BINARY_DIR) + "/tdxdemo",
                            {QString(TDX_BINARY_DIR) + "/tandrelle", "--record", movie});
  EXPECT_EQ(f.status, 0) << f.all();
  expectEveryStep(f);
  expectMovieOfTheScript(f, movie);
}

TEST_F(Recording, FailuresEndWithTheirStatusAfterTheMovieIsWritten) {
  struct Case {
    const char* what;
    std::map<QString, QString> env;
    QString movie;
    int status;
    const char* error;
    bool movieWritten;
  };
  std::vector<Case> cases;
  if (onX()) {
    cases = {
        {"no screen holds the window", {{"TDX_SHOT_SIZE", "5000x4000"}}, r_.path("a.mov"), 2, "no screen", false},
        {"the movie cannot be made", {}, r_.path("missing/b.mov"), 5, "could not start recording: ", false},
        {"no account to sign in to", {}, r_.path("c.mov"), 6, "did not sign in", true},
    };
  } else {
    cases = {{"no display", {}, r_.path("d.mov"), 3, "the screen is locked", false}};
  }
  for (const Case& c : cases) {
    ToolRun r;
    for (const auto& [k, v] : c.env) r.set(k, v);
    Finished f = r.run({"--record", c.movie});
    EXPECT_EQ(f.status, c.status) << c.what << "\n" << f.all();
    QStringList lines = tooled(f, "record");
    qsizetype at = lines.indexOf(QRegularExpression("^error: .*"));
    ASSERT_GE(at, 0) << c.what << "\n" << f.all();
    EXPECT_TRUE(lines[at].startsWith(QString("error: ") + c.error)) << c.what << ": " << lines[at].toStdString();
    ASSERT_LT(at + 1, lines.size());
    EXPECT_TRUE(lines[at + 1].startsWith("sheet: ")) << c.what;
    EXPECT_EQ(QFile::exists(c.movie), c.movieWritten) << c.what;
    if (c.movieWritten) EXPECT_EQ(test::probe(c.movie)["streams"][0].value("codec_name", ""), "h264");
  }
}

}  // namespace
}  // namespace tdx::app
