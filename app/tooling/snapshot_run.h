// Screenshot mode ("--snapshot DIR"): once the application has started, the
// run shows every page of the main window, the tray panel and About in the
// light and then the dark look, writes each as a PNG file into the
// directory and quits (or hands over to what follows); signed out it
// photographs the sign-in screen instead of the pages. With TDX_SHOT_METHOD
// "offscreen" the scenes are drawn off the screen, their text in grey-scale;
// otherwise the windows are captured as the display shows them.
// Progress and errors go to standard error as "snapshot: ..."; a failure
// stops the state model and ends the process with its own status.
// Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QSizeF>
#include <QString>

class QQuickWindow;
class QScreen;

namespace tdx::app {

class AppModel;
class Shell;

struct SnapshotSettings {
  using ms = std::chrono::milliseconds;
  enum class Method { window, offscreen };
  Method method = Method::window;
  ms startWait{15000};       // TDX_SHOT_WAIT
  QSizeF size{1000, 700};    // TDX_SHOT_SIZE
  QString screen;            // TDX_SHOT_SCREEN
  QString signedOutName = "welcome";  // TDX_SHOT_NAME
  int windowTries = 50;
  ms windowGap{200};
  ms activation{800};
  ms secondActivation{1000};
  ms beforePage{1500};
  ms afterPages{1000};
  ms beforeCapture{300};
  ms afterTrayClick{1000};
  ms afterPanelLook{600};
  ms standInShown{800};
  ms drawLimit{10000};  // how long an off-screen drawing may take
  // What follows a run that wrote every picture; empty: the application quits.
  std::function<void()> then;

  // The environment's settings, the rest at their defaults.
  static SnapshotSettings fromEnvironment(const std::map<std::string, std::string>& env);
};

// The seconds of TDX_SHOT_WAIT: a decimal number, anything else (or a
// negative, endless or absurdly long wait) the default.
std::chrono::milliseconds shotWait(const std::optional<std::string>& value, std::chrono::milliseconds fallback);

class SnapshotRun {
 public:
  // How a failed run ends the process; tests catch it instead.
  using Exit = std::function<void(int status)>;

  SnapshotRun(AppModel& model, Shell& shell, QString dir, SnapshotSettings settings, Exit exit = {});
  // The whole run; returns once the application was told to quit or the
  // run failed (after exit was called).
  void run();

 private:
  bool fail(int status, const QString& message);
  QQuickWindow* mainWindow();
  bool activate(QQuickWindow* w);
  bool save(QQuickWindow* w, const QString& name);
  bool saveTrayPanel(const QString& file);
  void saveStandInPanel(const QString& file);
  void saveAbout(const QString& file);
  QString path(const QString& name) const;

  AppModel& model_;
  Shell& shell_;
  QString dir_;
  SnapshotSettings settings_;
  Exit exit_;
  QScreen* screen_ = nullptr;
};

}  // namespace tdx::app
