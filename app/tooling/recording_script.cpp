/*
 * Plays a fixed tour of the application (sign in, add a folder, join another, recover a file,
 * delete the account) and records it to a movie. run() sets up the stage in order: window hidden
 * and placed, backdrop, pointer, then the recorder; script() works the interface through driver_
 * and checks each result in the model's snapshot. Pauses set the movie's pace, while waitUntil()
 * covers work of unknown length. A step that must succeed ends in fail(), which queues the
 * shutdown and returns false so that the callers unwind. Once the application starts to quit,
 * abandoned_ cuts the waits short.
 */
#include "app/tooling/recording_script.h"

#include <unistd.h>

#include <cmath>

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "app/model/app_model.h"
#include "app/shell/page_selection.h"
#include "app/shell/shell.h"
#include "app/support/ui_driver.h"
#include "app/tooling/backdrop.h"
#include "app/tooling/pointer.h"
#include "app/tooling/screen_state.h"
#include "app/tooling/tool_log.h"

namespace tdx::app {

namespace {

using namespace std::chrono_literals;

void log(const QString& message) { toolLine("record", message); }

// An unset variable gives nullopt and one set to nothing gives an empty string; fromEnvironment()
// treats the two differently for some settings.
std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

// QString::number drops a zero fraction, so 2 becomes "2" and is logged as "2.0", while 1.25 stays
// "1.25".
QString scaleText(double scale) {
  QString s = QString::number(scale);
  return s.contains('.') ? s : s + ".0";
}

// The folder panel: the desktop's folder dialog shown inside the window.
QObject* openPanel(QQuickItem* sheet) {
  // The dialog is the sheet's parent object, recognised by class name alone; any other sheet, or
  // none, gives null.
  QObject* popup = sheet ? sheet->parent() : nullptr;
  return popup && (popup->inherits("QQuickFolderDialogImpl") || popup->inherits("QQuickFileDialogImpl")) ? popup
                                                                                                           : nullptr;
}

QString describe(QQuickItem* sheet) {
  if (!sheet) return "nil";
  QObject* popup = sheet->parent() ? sheet->parent() : sheet;
  QString text = QString("%1 '%2' %3x%4")
                     .arg(popup->metaObject()->className(), popup->property("title").toString())
                     .arg(sheet->width())
                     .arg(sheet->height());
  return text;
}

}  // namespace

RecordingSettings RecordingSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  RecordingSettings s;
  // An empty address counts as unset and keeps the default, whereas an unset password below
  // becomes an empty string.
  if (auto email = lookup(env, "TDX_REC_EMAIL"); email && !email->empty()) s.email = QString::fromStdString(*email);
  s.password = QString::fromStdString(lookup(env, "TDX_REC_PASSWORD").value_or(""));
  s.size = shotSize(lookup(env, "TDX_SHOT_SIZE"), s.size);
  s.screen = QString::fromStdString(lookup(env, "TDX_SHOT_SCREEN").value_or(""));
  if (auto remote = lookup(env, "TDX_REC_REMOTE")) s.remoteFile = QString::fromStdString(*remote);
  s.dumpWhenMissing = lookup(env, "TDX_REC_DUMP") == "1";
  return s;
}

// The settings parameter is already moved from when driver_ is built, so driver_ reads settings_,
// which must stay declared before it. Without an exit function the process ends through _exit,
// which runs no exit handlers or static destructors.
RecordingScript::RecordingScript(AppModel& model, Shell& shell, QString file, RecordingSettings settings, Exit exit)
    : model_(model),
      shell_(shell),
      file_(std::move(file)),
      settings_(std::move(settings)),
      exit_(std::move(exit)),
      driver_(shell.pages(), settings_.driving, settings_.dumpWhenMissing) {
  if (!exit_) exit_ = [](int status) { ::_exit(status); };
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context_, [this] { abandoned_ = true; });
}

RecordingScript::~RecordingScript() = default;

// Does nothing once the application is quitting, so what is left of the script runs through
// without its delays.
void RecordingScript::pause(std::chrono::milliseconds d) {
  if (!abandoned_) pauseFor(d);
}

// Polls with a refresh of the session before each check and waitGap between checks. The condition
// is tested once more after the deadline or an abandoned run, so a change during the last pause
// still counts; with a limit of zero that is the only test.
bool RecordingScript::waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
  Clock& clock = model_.session().clock();
  const auto deadline = clock.mono() + limit;
  while (clock.mono() < deadline && !abandoned_) {
    model_.session().refresh();
    if (holds()) return true;
    pause(settings_.waitGap);
  }
  return holds();
}

// Returns false so that a step can write "return fail(...)". The shutdown is queued on context_
// and so runs after the caller has returned, not in the middle of the script. The recording is
// stopped before exit_, since _exit would otherwise cut off the movie before its index is written.
bool RecordingScript::fail(int status, const QString& message) {
  log("error: " + message);
  if (const auto& alert = model_.session().alert()) log("alert: " + alert->title + ": " + alert->message);
  log(("sheet: " + describe(driver_.sheet())).left(200));
  QMetaObject::invokeMethod(
      &context_,
      [this, status] {
        stopRecording();
        model_.session().stop();
        exit_(status);
      },
      Qt::QueuedConnection);
  return false;
}

// Blocks in a local event loop until the recorder reports its file finished; without a recorder it
// returns at once, as after a failure before recording began. If the encoder had already given up,
// the callback runs inside stop(), before the loop starts, which is why done is tested before
// exec.
void RecordingScript::stopRecording() {
  if (!recorder_) return;
  if (settings_.beforeStop) settings_.beforeStop(*recorder_);
  bool done = false;
  QEventLoop loop;
  recorder_->stop([&] {
    done = true;
    loop.quit();
  });
  // The recorder finishes the file within its stop time-out; the margin
  // only guards against a loop that the application's end cut short.
  QTimer::singleShot(settings_.recorder.stopTimeout + 5s, &loop, &QEventLoop::quit);
  while (!done && !abandoned_) loop.exec();
  // The hook runs while the recorder still exists and can be asked for its counts. The reset must
  // stay in this function: the stop callback refers to the local done and loop, and destroying the
  // recorder ensures it can't run after they are gone.
  if (settings_.afterStop) settings_.afterStop(*recorder_);
  recorder_.reset();
}

void RecordingScript::run() {
  if (ScreenState::locked()) {
    fail(3, "the screen is locked");
    return;
  }
  std::optional<uint32_t> awake = ScreenState::keepAwake();
  QQuickWindow* main = driver_.mainWindow();
  if (!main) {
    fail(2, "no window");
    return;
  }
  // Only visible windows are recorded, so the movie opens on the backdrop and pointer, and the
  // main window appears when openMain() is called below.
  main->hide();
  const QSizeF size = settings_.size;
  QScreen* screen = ScreenState::screen(settings_.screen, size);
  if (!screen) {
    fail(2, "no screen");
    return;
  }
  QRect frame = screen->geometry();
  log(QString("screen: %1 %2x%3 at %4x")
          .arg(screen->name())
          .arg(frame.width())
          .arg(frame.height())
          .arg(scaleText(screen->devicePixelRatio())));
  // Centred on the available area, which leaves out desktop panels: with a centre at x 960 and a
  // width of 1280 the left edge is 320.
  QPointF centre = QRectF(screen->availableGeometry()).center();
  main->setScreen(screen);
  main->setGeometry(QRect(QPoint(int(std::round(centre.x() - size.width() / 2)),
                                 int(std::round(centre.y() - size.height() / 2))),
                          size.toSize()));
  backdrop_ = std::make_unique<Backdrop>(screen);
  backdrop_->show();
  // QRect::bottom() is the last row inside the screen, so 1 is added to get the edge. On a
  // 1920x1080 screen at the origin the tip starts at (1219, 960).
  pointer_ = std::make_unique<Pointer>(QPointF(frame.center().x() + 260, frame.bottom() + 1 - 120));
  pointer_->show();
  driver_.setPointer(pointer_.get());
  pause(settings_.afterPointer);

  auto recorder = Recorder::start(file_, screen, settings_.recorder);
  if (!recorder) {
    fail(5, "could not start recording: " + QString::fromStdString(recorder.error().message));
    return;
  }
  recorder_ = std::move(*recorder);
  log("recording");
  pause(settings_.afterRecordingStarts);
  shell_.openMain();
  main->raise();
  main->requestActivate();
  pause(settings_.afterWindowShown);

  // On failure fail() has already queued the stop and the exit, so nothing more is done here.
  if (!script()) return;

  // Stopping draws one last frame, so the backdrop is hidden only afterwards.
  stopRecording();
  log("wrote " + QFileInfo(file_).absoluteFilePath());
  backdrop_->hide();
  if (awake) ScreenState::release(*awake);
  log("done");
  QCoreApplication::quit();
}

bool RecordingScript::script() {
  // A function, not a stored snapshot, so each check reads the model's current state.
  const auto& snap = [this]() -> const Snapshot& { return model_.snap(); };

  driver_.press("Continue with Email");
  pause(settings_.afterChoice);
  driver_.press("Use a Password Instead");
  pause(settings_.afterChoice);
  driver_.type(settings_.email, "Email", false);
  driver_.type(settings_.password, "Password", false);
  pause(settings_.afterPassword);
  driver_.press("Sign In");
  if (!waitUntil(settings_.signedInLimit, [&] { return snap().signedIn; })) return fail(6, "did not sign in");
  pause(settings_.afterSignedIn);

  addFolder();
  if (!waitUntil(settings_.folderAddedLimit, [&] { return !snap().folderList().empty(); }))
    return fail(6, "the folder was not added");
  pause(settings_.afterAdded);

  std::string label;
  // Remembers the label of the first reachable folder on offer; synced() below looks for that
  // label among the added folders.
  auto offered = [&] {
    for (const OfferedFolder& a : snap().offeredList())
      if (a.reachable) {
        label = a.label;
        return true;
      }
    return false;
  };
  if (!waitUntil(settings_.offeredLimit, offered)) return fail(6, "no folder from the other device");
  pause(settings_.beforeJoin);
  driver_.press("Sync Here…");
  pause(settings_.joinSheetOpens);
  driver_.press("Sync Here", driver_.sheet());
  // A folder can be "Up to date" with 0 files, so at least one file is required as well. The
  // status is compared as text and must match the model's wording exactly.
  auto synced = [&] {
    for (const Folder& f : snap().folderList())
      if (f.label == label && f.status == "Up to date" && f.files > 0) return true;
    return false;
  };
  if (!waitUntil(settings_.syncedLimit, synced)) {
    QStringList entries;
    for (const Folder& f : snap().folderList())
      entries << QString("\"%1: %2 %3\"").arg(QString::fromStdString(f.label), QString::fromStdString(f.status)).arg(f.files);
    log("folders: [" + entries.join(", ") + "]");
    return fail(6, "the folder from the other device did not finish syncing");
  }
  pause(settings_.afterSynced);

  driver_.select("Computers");
  pause(settings_.onComputers);
  if (settings_.remoteFile) {
    QFile::remove(*settings_.remoteFile);
    log("deleted on the other device: " + QFileInfo(*settings_.remoteFile).fileName());
  }
  // The result is ignored: if nothing is recovered within the limit the tour goes on, as it does
  // for the sign-out wait near the end.
  waitUntil(settings_.recoveredLimit, [&] { return snap().recovered > 0; });
  pause(settings_.afterRecovered);
  driver_.select("Recovered Files");
  model_.reloadRecovered();
  pause(settings_.onRecovered);
  driver_.press("Restore");
  pause(settings_.afterRestore);

  driver_.select("Account");
  pause(settings_.onAccount);
  driver_.type(settings_.newName, "Name", true);
  driver_.press("Save");
  pause(settings_.afterSave);
  driver_.press("Delete Account…");
  pause(settings_.deleteSheetOpens);
  driver_.press("Delete Account", driver_.sheet());
  waitUntil(settings_.signedOutLimit, [&] { return !snap().signedIn; });
  pause(settings_.atTheEnd);
  return true;
}

// Reports no failure itself; script() checks afterwards that a folder is there. The folder and
// missed-press counts are taken before the first press, so that changes during the press are
// noticed.
void RecordingScript::addFolder() {
  const size_t before = model_.snap().folderList().size();
  Clock& clock = model_.session().clock();
  const int missed = driver_.missedPresses();
  QString button = model_.snap().offeredList().empty() ? "Add Folder…" : "Add Folder";
  driver_.press(button);
  log("waiting for the panel");
  // The panel takes as long as it takes to appear on a busy machine; the
  // movie still gives it its pace once it is there.
  const auto pressed = clock.mono();
  waitUntil(settings_.panelLimit, [&] {
    if (openPanel(driver_.sheet())) return true;
    // A folder the other computer offers can arrive while the pointer is on
    // its way to the empty page's button, and the page then shows that
    // folder instead of the button; the header's button adds one too.
    if (driver_.missedPresses() != missed && button != "Add Folder") {
      button = "Add Folder";
      driver_.press(button);
    }
    return false;
  });
  // Tops the wait up to panelOpens: if that were 1500 ms and the panel came after 400, 1100 more
  // would pass; a slower panel adds nothing.
  if (auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - pressed);
      shown < settings_.panelOpens)
    pause(settings_.panelOpens - shown);
  QQuickItem* sheet = driver_.sheet();
  if (QObject* panel = openPanel(sheet)) {
    if (driver_.pointer()) {
      QRectF r = ui::screenRect(sheet);
      // The pointer goes to the rectangle's centre, 70 points left of the sheet's right edge and
      // 24 above its bottom. For a sheet from (0, 0) to (800, 600) that is (730, 576). The glide
      // and ring are only for show; the queued "accept" below is what confirms the panel.
      driver_.pointer()->move(QRectF(r.right() - 110, r.bottom() - 12 - 24, 80, 24));
      while (driver_.pointer() && driver_.pointer()->gliding() && !abandoned_) pauseFor(20ms);
      pause(settings_.beforePanelClick);
      driver_.pointer()->setRingVisible(true);
      pause(settings_.ring);
      driver_.pointer()->setRingVisible(false);
    } else {
      pause(settings_.beforePanelClick);
    }
    // The panel may be destroyed before the queued call runs; the guard is then null and the call
    // does nothing.
    QPointer<QObject> guard(panel);
    QMetaObject::invokeMethod(
        qApp,
        [guard] {
          if (guard) QMetaObject::invokeMethod(guard, "accept");
        },
        Qt::QueuedConnection);
    log("pressed Sync This Folder");
    pause(settings_.afterPanel);
  } else {
    log("no open panel");
    pause(settings_.afterPanel);
  }
  // The core checks the folder first and may ask to confirm it: the script
  // waits for either the folder or that question, whichever the core brings.
  auto confirmation = [&]() -> QQuickItem* {
    // The folder panel may still be open after it is accepted, so it must not be taken for the
    // question.
    QQuickItem* s = driver_.sheet();
    return s && !openPanel(s) ? s : nullptr;
  };
  waitUntil(settings_.folderAddedLimit,
            [&] { return model_.snap().folderList().size() > before || confirmation() != nullptr; });
  if (QQuickItem* confirm = confirmation()) {
    pause(settings_.beforeConfirm);
    driver_.press("Sync", confirm);
  }
}

}  // namespace tdx::app
