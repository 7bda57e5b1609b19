// Recording mode ("--record FILE.mov"): the application plays its own
// demonstration through its real windows while the screen is recorded:
// sign in by e-mail and password, add a folder, join the folder another
// computer offers and wait until it is synced, restore a file the other
// computer deleted, rename this computer and delete the account; then the
// movie is finished and the application quits. Only the waits on the
// state model's snapshot turn a missing effect into a failure; a control
// that cannot be found is logged and the script goes on. Lines go to
// standard error as "record: ...". Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include "app/tooling/interface_driving.h"
#include "app/tooling/recorder.h"

class QQuickWindow;
class QScreen;

namespace tdx::app {

class AppModel;
class Backdrop;
class Shell;

struct RecordingSettings {
  using ms = std::chrono::milliseconds;

  // What the script types on the sign-in screen. The password is the demo
  // account's and comes only from the environment (TDX_REC_PASSWORD).
  QString email = "robin@example.com";
  QString password;
  QString newName = "Studio iMac";
  QSizeF size{1100, 720};  // TDX_SHOT_SIZE
  QString screen;          // TDX_SHOT_SCREEN
  std::optional<QString> remoteFile;  // TDX_REC_REMOTE
  bool dumpWhenMissing = false;       // TDX_REC_DUMP "1"

  // The waits on the snapshot: their limits and the pause between looks.
  ms waitGap{500};
  ms signedInLimit{15000};
  ms panelLimit{30000};  // the folder panel to appear
  ms folderAddedLimit{15000};
  ms offeredLimit{30000};
  ms syncedLimit{60000};
  ms recoveredLimit{45000};
  ms signedOutLimit{30000};

  // The pauses that give the movie its pace, in the order the script takes them.
  ms afterPointer{500};
  ms afterRecordingStarts{1500};
  ms afterWindowShown{2500};
  ms afterChoice{1000};      // after each choice on the sign-in screen
  ms afterPassword{500};
  ms afterSignedIn{3000};
  ms panelOpens{2500};
  ms beforePanelClick{250};
  ms ring{180};
  ms afterPanel{2000};
  ms beforeConfirm{1500};
  ms afterAdded{3000};
  ms beforeJoin{1500};
  ms joinSheetOpens{2500};
  ms afterSynced{3000};
  ms onComputers{4000};
  ms afterRecovered{1000};
  ms onRecovered{3000};
  ms afterRestore{3000};
  ms onAccount{2500};
  ms afterSave{2500};
  ms deleteSheetOpens{2500};
  ms atTheEnd{4000};

  DrivingSettings driving;
  RecorderSettings recorder;
  // Called with the recorder just before the script stops it, while its
  // threads still run, and once the movie is finished (a benchmark reads
  // its figures there).
  std::function<void(const Recorder&)> beforeStop;
  std::function<void(const Recorder&)> afterStop;

  static RecordingSettings fromEnvironment(const std::map<std::string, std::string>& env);
};

class RecordingScript {
 public:
  using Exit = std::function<void(int status)>;

  RecordingScript(AppModel& model, Shell& shell, QString file, RecordingSettings settings, Exit exit = {});
  ~RecordingScript();

  // The whole run; returns once the application was told to quit, or right
  // after a failure was reported (the exit follows from the event loop).
  void run();

 private:
  bool fail(int status, const QString& message);
  bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& holds);
  void pause(std::chrono::milliseconds d);
  bool script();
  void addFolder();
  void stopRecording();

  AppModel& model_;
  Shell& shell_;
  QString file_;
  RecordingSettings settings_;
  Exit exit_;
  Driver driver_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Backdrop> backdrop_;
  std::unique_ptr<Pointer> pointer_;
  bool abandoned_ = false;  // the application quits under the script
  QObject context_;         // ends the script's connections with it
};

}  // namespace tdx::app
