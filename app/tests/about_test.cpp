// The About and Licences windows headless over the fake core, driven like a
// user: the version and the update offer, "Update Now", closing on Escape
// and on losing the focus, and the notices text or the note that it is
// missing.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/model/updates.h"
#include "app/shell/shell.h"
#include "app/support/crash.h"
#include "app/support/notices.h"
#include "app/support/theme.h"
#include "app/support/ui_driver.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::take;

// Records a failure that names the missing object but still returns null, so the callers have to
// check the result themselves.
QObject* find(QObject* root, const char* name) {
  QObject* o = root ? root->findChild<QObject*>(name) : nullptr;
  EXPECT_TRUE(o) << name;
  return o;
}

QString textOf(QObject* root, const char* name) {
  QObject* o = find(root, name);
  return o ? o->property("text").toString() : QString();
}

// A missing item counts as a failure through `find()`, not just as false. Polling with this
// therefore suits rows that exist while hidden, not ones that are created later.
bool shown(QObject* root, const char* name) {
  auto* item = qobject_cast<QQuickItem*>(find(root, name));
  return item && item->isVisible();
}

// Invokes the control's `activate` directly instead of sending a mouse event, so it does not need
// the window to be on screen.
void press(QObject* root, const char* name) {
  QObject* o = find(root, name);
  ASSERT_TRUE(o);
  QMetaObject::invokeMethod(o, "activate");
}

// Takes the place of the real installer: it reports success and keeps each path, so a test can
// tell what was handed over and how often, and nothing gets installed.
struct RecordingInstaller : PackageInstaller {
  std::vector<QString> opened;
  bool open(const QString& path) override {
    opened.push_back(path);
    return true;
  }
};

// The fake snapshot with an offered release whose package is a small file
// written in dir.
void offer(const QTemporaryDir& dir, const std::string& mode) {
  const QString package = dir.path() + "/t.deb";
  const QByteArray bytes = "deb!";
  QFile f(package);
  // A failed assertion here leaves only this helper; the calling test runs on.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(bytes), bytes.size());
  f.close();
  // Hashed from the same bytes that were written. The size of 4 in the offer below is their length
  // too, so a change to the bytes needs a change to that number.
  std::string sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
  nlohmann::json snap = nlohmann::json::parse(take(tdxfake_snapshot()));
  snap["updates"] = mode;
  // The architecture is that of the machine running the test, so that the offer fits it wherever
  // the test runs.
  snap["update"] = {{"version", "9.0"},
                    {"files", {{{"os", "linux"}, {"arch", Crash::arch()}, {"kind", "deb"}, {"file", "t.deb"},
                                {"url", "http://127.0.0.1:1/t.deb"}, {"size", 4}, {"sha256", sha}}}}};
  tdxfake_set_snapshot(snap.dump().c_str());
  // The download is answered with the path of the file written above, so the package is already on
  // disk when the reply arrives.
  nlohmann::json reply = {{"ok", true}, {"result", {{"path", package.toStdString()}}}};
  tdxfake_set_raw("download_update", reply.dump().c_str());
}

TEST(About, ShowsTheVersionAndTheOfferAndClosesOnEscapeAndOnLosingFocus) {
  tdxfake_reset();
  QTemporaryDir dir;
  offer(dir, "tell");
  const QString package = dir.path() + "/t.deb";
  AppModel model;
  RecordingInstaller installer;
  model.updates().setInstaller(&installer);
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }, .instanceName = {}});
  shell.launch();
  ASSERT_TRUE(eventually([&] { return model.updates().started(); }));
  EXPECT_EQ(tdxfake_calls("start_update_checks"), 1);

  shell.openAbout();
  QQuickWindow* about = shell.aboutWindow();
  ASSERT_TRUE(about);
  EXPECT_EQ(about->title(), "About Tandrelle");
  EXPECT_EQ(textOf(about, "aboutVersion"), "Version " + QString::fromStdString(appVersion()));
  // The offer arrives with the snapshot and may show a little after the window does, hence the
  // wait.
  ASSERT_TRUE(eventually([&] { return shown(about, "aboutUpdate"); }));
  EXPECT_EQ(textOf(about, "aboutUpdateLine"), "Tandrelle 9.0 is available.");
  EXPECT_TRUE(shown(about, "aboutUpdateNow"));

  // Escape closes it.
  ASSERT_TRUE(eventually([&] { return about->isActive(); }));
  QTest::keyClick(about, Qt::Key_Escape);
  ASSERT_TRUE(eventually([&] { return !about->isVisible(); }));

  // So does a click into another window.
  shell.openAbout();
  // The window can only lose the focus once it has it; asking for the main window earlier would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return about->isActive(); }));
  shell.mainWindow()->requestActivate();
  ASSERT_TRUE(eventually([&] { return !about->isVisible(); }));

  // "Update Now" closes it, then the package downloads, is checked and handed over.
  shell.openAbout();
  ASSERT_TRUE(eventually([&] { return about->isActive(); }));
  press(about, "aboutUpdateNow");
  // Checked without waiting: the window has to be gone as soon as the button is activated, before
  // the download has ended.
  EXPECT_FALSE(about->isVisible());
  ASSERT_TRUE(eventually([&] { return !installer.opened.empty(); }));
  // Comparing the whole list also shows that the package was handed over just once.
  EXPECT_EQ(installer.opened, std::vector<QString>{package});
  EXPECT_EQ(tdxfake_calls("download_update"), 1);
  shell.openAbout();
  // The window is the same object on each opening, so the old pointer still works, and its line
  // now tells of the finished download.
  EXPECT_EQ(textOf(about, "aboutUpdateLine"), "Tandrelle 9.0 is ready to install.");

  // With updates off the row goes.
  nlohmann::json snap = nlohmann::json::parse(take(tdxfake_snapshot()));
  // Both the mode and the offer change, and the app learns of it from the change posted below, not
  // from setting the snapshot.
  snap["updates"] = "off";
  snap.erase("update");
  tdxfake_set_snapshot(snap.dump().c_str());
  tdxfake_post_change();
  ASSERT_TRUE(eventually([&] { return !shown(about, "aboutUpdate"); }));
  // Closing hides the window without destroying it, so its link can still be activated below.
  about->close();

  // The licences window shows the notices.
  press(about, "aboutLinkLicences");
  QQuickWindow* licences = shell.licencesWindow();
  ASSERT_TRUE(licences && licences->isVisible());
  QString notices = textOf(licences, "licencesText");
  EXPECT_TRUE(notices.startsWith("Tandrelle: third-party notices")) << notices.left(80).toStdString();
  for (const char* library : {"Qt 6", "GnuTLS", "Nettle", "ngtcp2", "ICU", "Boost", "libcurl", "Argon2", "MiniUPnPc",
                              "libsecret", "nlohmann-json", "{fmt}"})
    EXPECT_TRUE(notices.contains(library)) << library;
  model.session().stop();
}

// About (with an offered update) and Licences in both looks, written where
// a reviewer looks at the application's pages.
TEST(About, WindowsAreWrittenForReview) {
  const QString shots = TDX_BINARY_DIR "/app-shots";
  ASSERT_TRUE(QDir().mkpath(shots));
  tdxfake_reset();
  QTemporaryDir dir;
  offer(dir, "tell");
  AppModel model;
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }, .instanceName = {}});
  shell.launch();
  shell.openAbout();
  QQuickWindow* about = shell.aboutWindow();
  ASSERT_TRUE(about);
  ASSERT_TRUE(eventually([&] { return shown(about, "aboutUpdate"); }));
  press(about, "aboutLinkLicences");
  QQuickWindow* licences = shell.licencesWindow();
  ASSERT_TRUE(licences && licences->isVisible());
  // The theme is shared by the whole process, so the look found here is put back after the
  // pictures for the tests that follow.
  const bool wasDark = Theme::shared().dark();
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    const QString look = dark ? "dark" : "light";
    ui::writeShot(about, shots + "/about-" + look + ".png");
    ui::writeShot(licences, shots + "/licences-" + look + ".png");
  }
  Theme::shared().setDark(wasDark);
  QImage light(shots + "/about-light.png"), dark(shots + "/about-dark.png");
  // Has to come before the comparison: an image that failed to load would also differ from the
  // other one, and the test would pass for the wrong reason.
  ASSERT_FALSE(light.isNull());
  EXPECT_NE(light, dark) << "About looks the same in both looks";
  model.session().stop();
}

TEST(About, ABuildWithoutTheNoticesFileSaysSo) {
  tdxfake_reset();
  // Tries the reader on its own first, then the same missing path through the window, which tells
  // a fault in reading from one in showing.
  EXPECT_EQ(Notices::read({"/nonexistent/THIRD-PARTY-NOTICES.txt"}), Notices::kMissing);
  AppModel model;
  Shell shell(model, {.useTray = false,
                      .askKeep = [] { return true; },
                      .instanceName = {},
                      .noticesFrom = {"/nonexistent/THIRD-PARTY-NOTICES.txt"}});
  shell.launch();
  shell.openLicences();
  ASSERT_TRUE(shell.licencesWindow());
  EXPECT_EQ(textOf(shell.licencesWindow(), "licencesText"), Notices::kMissing);
  model.session().stop();
}

}  // namespace
}  // namespace tdx::app
