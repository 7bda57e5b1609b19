// The shell headless over the fake core: its windows, closing without
// quitting, reopening from the panel and from a second start, the autostart
// entry, and quitting from the menu with the core closed once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QTimer>

#include "app/model/app_model.h"
#include "app/support/desktop.h"
#include "app/shell/shell.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::eventually;

QObject* find(QObject* root, const char* name) {
  QObject* o = root ? root->findChild<QObject*>(name) : nullptr;
  EXPECT_TRUE(o) << name;
  return o;
}

TEST(Shell, AFailedStartShowsTheErrorInsteadOfTheMainView) {
  tdxfake_reset();
  tdxfake_set_open_reply(R"({"error":"cannot open a network port: in use"})");
  AppModel model;
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }, .instanceName = {}});
  shell.launch();
  ASSERT_TRUE(eventually([&] { return model.startError().has_value(); }));
  QObject* error = find(shell.mainWindow(), "startError");
  ASSERT_TRUE(error);
  EXPECT_TRUE(eventually([&] { return error->property("visible").toBool(); }));
  shell.togglePanel();
  QObject* status = find(shell.panel(), "panelStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->property("text").toString(), "Could not start");
}

TEST(Shell, ClosesWithoutQuittingReopensAndQuitsFromTheMenu) {
  tdxfake_reset();
  MenuBarStay::setChoice(std::nullopt);
  ASSERT_TRUE(LoginItem::set(false));
  AppModel model;
  int asked = 0;
  QString instance = "tandrelle-shell-test-" + QString::number(QCoreApplication::applicationPid());
  Shell shell(model, {.useTray = true,
                      .askKeep =
                          [&] {
                            ++asked;
                            return true;
                          },
                      .instanceName = instance});
  shell.launch();

  bool finished = false;
  auto steps = [&] {
    QQuickWindow* main = shell.mainWindow();
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->title(), "Tandrelle");
    EXPECT_EQ(main->size(), QSize(940, 640));
    EXPECT_EQ(main->minimumSize(), QSize(680, 500));
    ASSERT_TRUE(eventually([] { return tdxfake_opens() == 1; }));

    // Closing the window keeps the application (and the core) running.
    main->close();
    ASSERT_TRUE(eventually([&] { return asked == 1; }));
    EXPECT_FALSE(main->isVisible());
    EXPECT_FALSE(shell.regular());
    EXPECT_EQ(tdxfake_closes(), 0);

    // The panel opens it again.
    shell.togglePanel();
    ASSERT_TRUE(shell.panel()->isVisible());
    QObject* open = find(shell.panel(), "openMain");
    ASSERT_TRUE(open);
    QMetaObject::invokeMethod(open, "clicked");
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(shell.regular());

    // Closed again: no second question; a second start brings it back.
    main->close();
    ASSERT_TRUE(eventually([&] { return !main->isVisible() && !shell.regular(); }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Shell::reopenRunning(instance));
    ASSERT_TRUE(eventually([&] { return main->isVisible(); }));

    // About twice is one window.
    shell.openAbout();
    QQuickWindow* about = shell.aboutWindow();
    shell.openAbout();
    EXPECT_EQ(shell.aboutWindow(), about);
    EXPECT_EQ(about->title(), "About Tandrelle");
    shell.openLicences();
    EXPECT_EQ(shell.licencesWindow()->size(), QSize(720, 560));

    // Opening at login writes the autostart entry.
    EXPECT_FALSE(shell.openAtLogin());
    EXPECT_TRUE(shell.setOpenAtLogin(true));
    EXPECT_TRUE(shell.openAtLogin());
    EXPECT_TRUE(QFile::exists(QString::fromStdString(LoginItem::entryPath())));
    EXPECT_TRUE(shell.setOpenAtLogin(false));

    finished = true;
    QObject* quit = find(main, "quitItem");
    ASSERT_TRUE(quit);
    QMetaObject::invokeMethod(quit, "triggered");
  };
  QTimer::singleShot(0, [&] {
    steps();
    if (!finished) QCoreApplication::exit(3);  // a step failed
  });
  QTimer guard;
  guard.callOnTimeout([] { QCoreApplication::exit(2); });
  guard.start(60000);
  int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(tdxfake_closes(), 1);
  EXPECT_FALSE(model.pumpRunning());
  MenuBarStay::setChoice(std::nullopt);
}

}  // namespace
}  // namespace tdx::app
