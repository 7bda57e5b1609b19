/*
 * Takes the pictures of screenshot mode in one straight sequence driven by run(). It finds the
 * main window, places and activates it, then goes through the light and the dark look, and in each
 * saves the main window's scenes, the tray panel when signed in, and About. Window mode captures
 * what the display shows and needs an unlocked, active session; offscreen mode draws the windows
 * itself and skips those demands. screen_ is set only in window mode, and the panel code tests it
 * for that reason. Errors that end the run go through fail(), after which run() must return at
 * once.
 */
#include "app/tooling/snapshot_run.h"

#include <unistd.h>

#include <cmath>

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "app/model/app_model.h"
#include "app/shell/page_selection.h"
#include "app/shell/shell.h"
#include "app/support/loop_wait.h"
#include "app/support/theme.h"
#include "app/tooling/interface_driving.h"
#include "app/tooling/screen_state.h"
#include "app/tooling/tool_log.h"
#include "app/tooling/window_capture.h"

namespace tdx::app {

namespace {

void log(const QString& message) { toolLine("snapshot", message); }

// Keeps a variable that is unset (none) apart from one that is set but empty, which the callers
// treat differently.
std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

const char* const kLocked =
    "error: the screen is locked (or there is no GUI session), so there is no window to capture. Unlock the "
    "screen and run again. (TDX_SHOT_METHOD=offscreen draws without the window server, and looks it.)";

QString tf(bool b) { return b ? "true" : "false"; }

bool activeAndKey(QQuickWindow* w) {
  return QGuiApplication::applicationState() == Qt::ApplicationActive && w->isActive();
}

// The scale as a decimal number that always shows a fraction: 2.0, 1.5.
QString scaleText(double scale) {
  QString s = QString::number(scale);
  return s.contains('.') ? s : s + ".0";
}

// Draws the window off-screen into the file and waits until that is done.
bool drawAndWait(QQuickWindow* w, const QString& file, std::chrono::milliseconds limit) {
  // A grab that reports after the limit finds nobody waiting.
  LoopWait<bool> drawn;
  // The finisher hands the drawing's result to the wait; when the limit passes with no result, the
  // answer is false.
  Snapshots::draw(w, file, drawn.finisher());
  return drawn.wait(limit).value_or(false);
}

}  // namespace

// "2.5" gives 2500 ms and "0" means no wait at all; fractions below a millisecond are cut off.
std::chrono::milliseconds shotWait(const std::optional<std::string>& value, std::chrono::milliseconds fallback) {
  if (!value) return fallback;
  bool ok = false;
  double seconds = QString::fromStdString(*value).trimmed().toDouble(&ok);
  // A day is far beyond any real wait; past it the value is a mistake.
  if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return fallback;
  return std::chrono::milliseconds(int64_t(seconds * 1000));
}

SnapshotSettings SnapshotSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  SnapshotSettings s;
  // Any value other than exactly "offscreen", and an unset variable too, selects window mode.
  s.method = lookup(env, "TDX_SHOT_METHOD") == "offscreen" ? Method::offscreen : Method::window;
  s.startWait = shotWait(lookup(env, "TDX_SHOT_WAIT"), s.startWait);
  s.size = shotSize(lookup(env, "TDX_SHOT_SIZE"), s.size);
  s.screen = QString::fromStdString(lookup(env, "TDX_SHOT_SCREEN").value_or(""));
  // An empty name keeps the default; otherwise the sign-in pictures would be called "-light.png"
  // and "-dark.png".
  if (auto name = lookup(env, "TDX_SHOT_NAME"); name && !name->empty()) s.signedOutName = QString::fromStdString(*name);
  return s;
}

SnapshotRun::SnapshotRun(AppModel& model, Shell& shell, QString dir, SnapshotSettings settings, Exit exit)
    : model_(model), shell_(shell), dir_(std::move(dir)), settings_(std::move(settings)), exit_(std::move(exit)) {
  // Without a caller's exit the process ends through _exit(), which runs no static destructors or
  // exit handlers, so whatever must be shut down has to be stopped before exit_ is called.
  if (!exit_) exit_ = [](int status) { ::_exit(status); };
}

QString SnapshotRun::path(const QString& name) const { return QDir(dir_).filePath(name); }

// Stops the session before the exit, since the default exit_ does not come back. A caller's own
// exit_ may return, so the false result lets a method fail and leave in one statement.
bool SnapshotRun::fail(int status, const QString& message) {
  log(message);
  model_.session().stop();
  exit_(status);
  return false;
}

// Looks again after each gap, by default 50 times 200 ms apart, about ten seconds. A window counts
// only once its content item has children, so one whose scene is still empty is not photographed.
QQuickWindow* SnapshotRun::mainWindow() {
  for (int i = 0; i < settings_.windowTries; ++i) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* q = qobject_cast<QQuickWindow*>(w);
      if (q && q->objectName().startsWith("main") && q->contentItem() && !q->contentItem()->childItems().isEmpty())
        return q;
    }
    pauseFor(settings_.windowGap);
  }
  return nullptr;
}

// requestActivate() is only a request that the window system may refuse or grant late. The outcome
// is therefore read after a pause, and the request is made once more before giving up.
bool SnapshotRun::activate(QQuickWindow* w) {
  w->show();
  w->raise();
  w->requestActivate();
  pauseFor(settings_.activation);
  if (activeAndKey(w)) return true;
  w->raise();
  w->requestActivate();
  pauseFor(settings_.secondActivation);
  return activeAndKey(w);
}

void SnapshotRun::run() {
  const bool offscreen = settings_.method == SnapshotSettings::Method::offscreen;
  QDir().mkpath(dir_);
  std::optional<uint32_t> awake;
  if (!offscreen) {
    // Tested before the start wait, so a locked session fails right away and not after the default
    // 15 seconds.
    if (ScreenState::locked()) {
      fail(3, kLocked);
      return;
    }
    awake = ScreenState::keepAwake();
  }
  pauseFor(settings_.startWait);

  QQuickWindow* main = mainWindow();
  if (!main) {
    fail(2, "error: no window");
    return;
  }
  const QSizeF size = settings_.size;
  // Far to the left of the usual desktop, for offscreen mode; window mode replaces it below.
  QPoint origin(-6000, 200);
  if (!offscreen) {
    screen_ = ScreenState::screen(settings_.screen, size);
    if (!screen_) {
      fail(2, QString("error: no screen can show a %1x%2 window").arg(int64_t(size.width())).arg(int64_t(size.height())));
      return;
    }
    QRect frame = screen_->geometry();
    log(QString("screen: %1, %2x%3 at %4x")
            .arg(screen_->name())
            .arg(frame.width())
            .arg(frame.height())
            .arg(scaleText(screen_->devicePixelRatio())));
    if (screen_->devicePixelRatio() < 2)
      log("warning: a 1x screen gives 1x images; add a HiDPI virtual display (tools/shots.sh does)");
    // Centred on the part windows may use, in QRectF because QRect::center() works in whole
    // pixels. With 1920x1040 available at (0, 40) the centre is (960, 560), so a 1000x700 window
    // goes to (460, 210).
    QPointF centre = QRectF(screen_->availableGeometry()).center();
    origin = QPoint(int(std::round(centre.x() - size.width() / 2)), int(std::round(centre.y() - size.height() / 2)));
    main->setScreen(screen_);
  }
  main->setGeometry(QRect(origin, size.toSize()));
  shell_.openMain();

  // An inactive window is fatal only in window mode, where the capture would show it as it is;
  // offscreen mode forces the active look and goes on.
  if (!activate(main)) {
    QString state = QString("active=%1 key=%2")
                        .arg(tf(QGuiApplication::applicationState() == Qt::ApplicationActive), tf(main->isActive()));
    if (!offscreen) {
      fail(4, "error: Tandrelle could not become the active app (" + state +
                  "), so the window would show its inactive look");
      return;
    }
    log("not active (" + state + "); drawing as the key window");
    Snapshots::ActiveLook::force();
    main->requestUpdate();
  }

  const bool wasDark = Theme::shared().dark();
  for (bool dark : {false, true}) {
    const QString look = dark ? "dark" : "light";
    Theme::shared().setDark(dark);
    // The pass before ended with the tray panel and About, which may have taken the focus, so the
    // main window is made active again for each look.
    if (!offscreen) activate(main);
    if (model_.snap().signedIn) {
      for (const PageInfo& p : allPages()) {
        shell_.pages().setPage(p.page);
        // Asked for before the pause, so the reload has that time to arrive before the picture is
        // taken.
        if (p.page == Page::Recovered) model_.reloadRecovered();
        pauseFor(settings_.beforePage);
        // save() has already reported the failure and called exit_, so the run only has to leave.
        // The files are named by page and look, the look being "light" or "dark".
        if (!save(main, QString("%1-%2.png").arg(p.raw, look))) return;
      }
      // Puts the main window back on Folders before the panel is photographed, so both looks leave
      // it on the same page.
      shell_.pages().setPage(Page::Folders);
      pauseFor(settings_.afterPages);
      QString file = path("menubar-" + look + ".png");
      if (offscreen) {
        saveStandInPanel(file);
      } else if (!saveTrayPanel(file)) {
        log(QString("the menu bar extra's window didn't open on %1; capturing a stand-in panel").arg(screen_->name()));
        saveStandInPanel(file);
      }
    } else {
      pauseFor(settings_.beforePage);
      if (!save(main, QString("%1-%2.png").arg(settings_.signedOutName, look))) return;
    }
    saveAbout(path("about-" + look + ".png"));
  }
  // Restored before the hand-over, so that whatever follows starts in the look the application had
  // before the run.
  Theme::shared().setDark(wasDark);
  if (awake) ScreenState::release(*awake);
  log("done");
  if (settings_.then)
    settings_.then();
  else
    QCoreApplication::quit();
}

bool SnapshotRun::save(QQuickWindow* w, const QString& name) {
  QString file = path(name);
  if (settings_.method == SnapshotSettings::Method::offscreen) {
    drawAndWait(w, file, settings_.drawLimit);
    return true;
  }
  // The capture takes what is on the display, so a new frame is requested and given beforeCapture
  // to get there; without it the picture could still show the former look or page.
  w->requestUpdate();
  pauseFor(settings_.beforeCapture);
  std::optional<QImage> image = WindowCapture::image(w);
  if (!image) return fail(5, "error: could not capture the window for " + name);
  Snapshots::write(*image, file);
  return true;
}

bool SnapshotRun::saveTrayPanel(const QString& file) {
  QQuickWindow* panel = shell_.panel();
  if (!shell_.trayAvailable() || !panel) return false;
  // togglePanel() is called only for a hidden panel, since toggling an open one would close it.
  if (!panel->isVisible()) shell_.togglePanel();
  pauseFor(settings_.afterTrayClick);
  if (!panel->isVisible()) return false;
  pauseFor(settings_.afterPanelLook);
  if (screen_ && panel->devicePixelRatio() < screen_->devicePixelRatio()) {
    panel->hide();
    return false;
  }
  std::optional<QImage> image = WindowCapture::image(panel);
  if (image) Snapshots::write(*image, file);
  panel->hide();
  return image.has_value();
}

void SnapshotRun::saveStandInPanel(const QString& file) {
  QQuickWindow* panel = shell_.panel();
  if (!panel) {
    log("could not capture the menu panel");
    return;
  }
  // Shown for the picture alone: it must not take the focus from the main
  // window, nor hide itself when it loses a focus it never had.
  panel->setFlag(Qt::WindowDoesNotAcceptFocus, true);
  QPoint at(-6000, 200);
  if (settings_.method == SnapshotSettings::Method::window && screen_) {
    QRect avail = screen_->availableGeometry();
    // Places the panel near the top right corner. QRect::right() is the last column inside, hence
    // the + 1: with 1920 points from x = 0 and a panel 360 wide, x is 1920 - 360 - 80 = 1480.
    at = QPoint(avail.right() + 1 - panel->width() - 80, avail.top() + 6);
    panel->setScreen(screen_);
  }
  panel->setPosition(at);
  panel->show();
  panel->raise();
  pauseFor(settings_.standInShown);
  if (settings_.method == SnapshotSettings::Method::offscreen) {
    drawAndWait(panel, file, settings_.drawLimit);
  } else if (std::optional<QImage> image = WindowCapture::image(panel)) {
    Snapshots::write(*image, file);
  } else {
    log("could not capture the menu panel");
  }
  panel->hide();
  // The panel belongs to the shell, so the flag is taken off again for its normal use, where it
  // may have the focus.
  panel->setFlag(Qt::WindowDoesNotAcceptFocus, false);
}

// Runs once per look, signed in or not. Without an About window it writes nothing and the run goes
// on.
void SnapshotRun::saveAbout(const QString& file) {
  shell_.openAbout();
  QQuickWindow* about = shell_.aboutWindow();
  if (!about) return;
  // Drawn off-screen in both methods, as a view on its own.
  about->setPosition(-6000, 200);
  pauseFor(std::chrono::milliseconds(100));
  drawAndWait(about, file, settings_.drawLimit);
  about->hide();
}

}  // namespace tdx::app
