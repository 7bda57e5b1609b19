// The shell headless over the fake core: its windows, closing without
// quitting, reopening from the panel and from a second start, the autostart
// entry, quitting from the menu with the core closed once, and the
// keep-running question of a desktop without a tray.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QQuickItem>
#include <QTimer>

#include "app/model/app_model.h"
#include "app/support/desktop.h"
#include "app/shell/shell.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::eventually;

// Runs a real Shell and AppModel over the fake core and checks window visibility, the stored
// keep-running choice, and how often the core was opened and closed. The tests that quit the
// application start their steps from a zero-delay timer inside QApplication::exec(): a clean quit
// returns 0, a script cut short exits with 3, and the 60-second guard exits with 2. Tests that
// touch MenuBarStay's choice clear it before and after, because it is static state shared between
// tests. The lookup helper records a failure for a missing object but still returns null, so
// callers assert on the result before using it.
QObject* find(QObject* root, const char* name) {
  QObject* o = root ? root->findChild<QObject*>(name) : nullptr;
  EXPECT_TRUE(o) << name;
  return o;
}

TEST(Shell, AFailedStartShowsTheErrorInsteadOfTheMainView) {
  tdxfake_reset();
  // The failing reply has to be in place before launch(), so that the first open already meets it.
  tdxfake_set_open_reply(R"({"error":"cannot open a network port: in use"})");
  AppModel model;
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }, .instanceName = {}});
  shell.launch();
  ASSERT_TRUE(eventually([&] { return model.session().startError().has_value(); }));
  QObject* error = find(shell.mainWindow(), "startError");
  ASSERT_TRUE(error);
  // The model has the error first; the item's visibility is polled separately because the view may
  // follow a little later.
  EXPECT_TRUE(eventually([&] { return error->property("visible").toBool(); }));
  shell.togglePanel();
  QObject* status = find(shell.panel(), "panelStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->property("text").toString(), "Could not start");
}

TEST(Shell, ClosesWithoutQuittingReopensAndQuitsFromTheMenu) {
  tdxfake_reset();
  MenuBarStay::setChoice(std::nullopt);
  // An entry left by an earlier run would make the later check that openAtLogin() is false fail.
  ASSERT_TRUE(LoginItem::set(false));
  AppModel model;
  int asked = 0;
  // The process id keeps test runs on the same machine apart, so reopenRunning() reaches this
  // shell and not another run's.
  QString instance = "tandrelle-shell-test-" + QString::number(QCoreApplication::applicationPid());
  Shell shell(model, {.useTray = true,
                      .askKeep =
                          [&] {
                            // Takes the place of the dialog: it counts the questions and answers
                            // "keep running".
                            ++asked;
                            return true;
                          },
                      .instanceName = instance});
  shell.launch();

  // A failing ASSERT_ returns only from the enclosing function, here the lambda, so this stays
  // false and tells the timer callback that the steps were cut short.
  bool finished = false;
  auto steps = [&] {
    QQuickWindow* main = shell.mainWindow();
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->title(), "Tandrelle");
    EXPECT_EQ(main->size(), QSize(940, 640));
    EXPECT_EQ(main->minimumSize(), QSize(680, 500));
    // The open is waited for before the window closes, so that the zero closes counted below speak
    // of a core that was really opened.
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
    // Invoking the signal by name runs its handlers directly on this thread, without a mouse
    // event, so the window can be checked on the next line without waiting.
    QMetaObject::invokeMethod(open, "clicked");
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(shell.regular());

    // Closed again: no second question; a second start brings it back.
    main->close();
    ASSERT_TRUE(eventually([&] { return !main->isVisible() && !shell.regular(); }));
    EXPECT_EQ(asked, 1);
    // Plays the second start from within the same process; the window is polled for because the
    // request is handled through the event loop.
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
  // The timer fires only once exec() is running. This matters because QCoreApplication::exit() has
  // no effect before the loop has started.
  QTimer::singleShot(0, [&] {
    steps();
    if (!finished) QCoreApplication::exit(3);  // a step failed
  });
  QTimer guard;
  // Turns a quit that never happens into a failed return code instead of a test that hangs.
  guard.callOnTimeout([] { QCoreApplication::exit(2); });
  guard.start(60000);
  int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  // The count was still 0 after the first window close, so this one close belongs to the quitting.
  EXPECT_EQ(tdxfake_closes(), 1);
  EXPECT_FALSE(model.session().pumpRunning());
  MenuBarStay::setChoice(std::nullopt);
}

// The keep-running question as the desktop shows it: once it is up, what it
// says is kept and the button with the given text is clicked.
struct Question {
  QString text, explanation;
  QStringList buttons;
  int shown = 0;
};
// Call this before the close that raises the question: a modal box can hold its caller in a nested
// event loop, where this timer still fires every 20 ms. The poll timer and the record are captured
// by reference and must outlive the polling. Each call answers one box.
void answerWhenAsked(QTimer& poll, Question& seen, const QString& answer) {
  poll.callOnTimeout([&poll, &seen, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    ++seen.shown;
    // All texts are copied before the click, since the click may close and destroy the box. If no
    // button carries the wanted text, nothing is clicked and the box stays open.
    seen.text = box->text();
    seen.explanation = box->informativeText();
    seen.buttons.clear();
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      seen.buttons << b->text();
      if (b->text() == answer) chosen = b;
    }
    if (chosen) chosen->click();
  });
  poll.start(20);
}

// Ignores case and matches anywhere in the text, so "Menu Bar" counts as well as "tray".
bool namesATray(const QString& text) {
  return text.contains("tray", Qt::CaseInsensitive) || text.contains("menu bar", Qt::CaseInsensitive);
}

TEST(Shell, WithoutATrayTheQuestionSaysItKeepsRunningAndASecondStartShowsTheWindow) {
  tdxfake_reset();
  MenuBarStay::setChoice(std::nullopt);
  AppModel model;
  QString instance = "tandrelle-notray-test-" + QString::number(QCoreApplication::applicationPid());
  // No tray, and the desktop's own question.
  Shell shell(model, {.useTray = false, .askKeep = {}, .instanceName = instance});
  shell.launch();
  EXPECT_FALSE(shell.trayAvailable());
  EXPECT_EQ(shell.keepTitle(), "Keep running in the background");
  for (const QString& text : {shell.keepTitle(), shell.keepExplanation()})
    EXPECT_FALSE(namesATray(text)) << text.toStdString();

  Question seen;
  QTimer poll;
  bool finished = false;
  auto steps = [&] {
    QQuickWindow* main = shell.mainWindow();
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return model.session().pumpRunning(); }));
    // Looked up before finished is set, so a missing item ends the test at once with code 3
    // instead of waiting for the guard.
    QObject* quitItem = find(main, "quitItem");
    ASSERT_TRUE(quitItem);

    answerWhenAsked(poll, seen, "Keep Running");
    main->close();
    // The count goes up before the button is clicked, so the hiding of the window has to be waited
    // for as well.
    ASSERT_TRUE(eventually([&] { return seen.shown == 1 && !main->isVisible(); }));
    EXPECT_EQ(seen.text, "Keep Tandrelle running in the background?");
    EXPECT_TRUE(seen.explanation.contains("starting Tandrelle again opens the window")) << seen.explanation.toStdString();
    EXPECT_EQ(seen.buttons, (QStringList{"Keep Running", "Quit Tandrelle"}));
    for (const QString& text : {seen.text, seen.explanation}) EXPECT_FALSE(namesATray(text)) << text.toStdString();
    // The choice was cleared at the start, so a true here comes from the Keep Running click.
    EXPECT_EQ(MenuBarStay::choice(), true) << "the same stored choice as with a tray";

    // Nothing on screen, and the core goes on: a new snapshot still arrives.
    EXPECT_FALSE(shell.regular());
    // The snapshot is replaced before the change is posted, so the pump finds the new one when it
    // wakes. The name "Unseen" reaching the model shows that this path works with no window
    // visible.
    tdxfake_set_snapshot(R"({"signed_in": true, "removed": false, "device_id": "d1", "device_name": "Unseen",
                             "service": {"connected": true}, "recovered": 0, "network": {}})");
    tdxfake_post_change();
    ASSERT_TRUE(eventually([&] { return model.snap().deviceName == "Unseen"; }));
    EXPECT_EQ(tdxfake_closes(), 0);
    EXPECT_TRUE(model.session().pumpRunning());

    // Started again: the running copy shows its window.
    EXPECT_TRUE(Shell::reopenRunning(instance));
    ASSERT_TRUE(eventually([&] { return main->isVisible(); }));
    EXPECT_TRUE(shell.regular());

    // Closed again, it runs on without asking.
    main->close();
    ASSERT_TRUE(eventually([&] { return !main->isVisible() && !shell.regular(); }));
    EXPECT_EQ(seen.shown, 1);

    finished = true;
    QMetaObject::invokeMethod(quitItem, "triggered");
  };
  QTimer::singleShot(0, [&] {
    steps();
    if (!finished) QCoreApplication::exit(3);
  });
  QTimer guard;
  guard.callOnTimeout([] { QCoreApplication::exit(2); });
  guard.start(60000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(tdxfake_closes(), 1);
  MenuBarStay::setChoice(std::nullopt);
}

TEST(Shell, WithoutATrayQuitTandrelleInTheQuestionQuits) {
  tdxfake_reset();
  MenuBarStay::setChoice(std::nullopt);
  AppModel model;
  Shell shell(model, {.useTray = false, .askKeep = {}, .instanceName = {}});
  shell.launch();
  Question seen;
  QTimer poll;
  QTimer::singleShot(0, [&] {
    // Waits for a running pump, so that the stopped pump and the single close checked at the end
    // are results of the quit.
    if (!eventually([&] { return model.session().pumpRunning(); })) QCoreApplication::exit(3);
    answerWhenAsked(poll, seen, "Quit Tandrelle");
    // Nothing here exits the loop on success: the click on Quit Tandrelle must itself make exec()
    // return 0.
    shell.mainWindow()->close();
  });
  QTimer guard;
  guard.callOnTimeout([] { QCoreApplication::exit(2); });
  guard.start(60000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(seen.shown, 1);
  EXPECT_EQ(MenuBarStay::choice(), false);
  EXPECT_EQ(tdxfake_closes(), 1);
  EXPECT_FALSE(model.session().pumpRunning());
  MenuBarStay::setChoice(std::nullopt);
}

TEST(MenuBarStay, TheTextsNameATrayOnlyWhereThereIsOne) {
  for (bool tray : {true, false}) {
    const MenuBarStay::Texts& t = MenuBarStay::texts(tray);
    // Comparing with the flag checks both directions: with a tray each of these five texts must
    // name it, without one none may. The quit button is left out because its text is the same in
    // both sets.
    for (const char* text : {t.question, t.explanation, t.keepButton, t.switchTitle, t.switchExplanation})
      EXPECT_EQ(namesATray(text), tray) << text;
    EXPECT_STREQ(t.quitButton, "Quit Tandrelle");
  }
  EXPECT_STREQ(MenuBarStay::texts(false).keepButton, "Keep Running");
}

}  // namespace
}  // namespace tdx::app
