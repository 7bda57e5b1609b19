#include "app/tooling/tool_runs.h"

#include <memory>

#include <QCoreApplication>
#include <QTimer>

#include "app/model/app_model.h"
#include "app/support/tooling.h"
#include "app/tooling/recording_script.h"
#include "app/tooling/snapshot_run.h"

namespace tdx::app {

namespace {

// The runs live until the application quits, and end while it still can
// take their windows down.
struct Runs {
  std::unique_ptr<SnapshotRun> snapshot;
  std::unique_ptr<RecordingScript> recording;
  bool snapshotDone = false;  // the screenshots ended well and the recording may go on
};

void runAll(const std::weak_ptr<Runs>& weak) {
  if (auto runs = weak.lock(); runs && runs->snapshot) runs->snapshot->run();
  if (auto runs = weak.lock(); runs && runs->recording && (!runs->snapshot || runs->snapshotDone))
    runs->recording->run();
}

}  // namespace

void prepareToolRuns() {
  if (!Switches::current().toolRun()) return;
  // Pictures and movies are seen on other screens, where the sub-pixel
  // colours of this one would fringe their text: the scene graph draws a
  // run's text in grey-scale. It heeds no font's wish for that and decides
  // once, when it starts, so this comes before the first window.
  qputenv("QSG_DISTANCEFIELD_ANTIALIASING", "gray");
}

void startToolRuns(AppModel& model, Shell& shell) {
  const Switches& s = Switches::current();
  if (!s.toolRun()) return;
  auto runs = std::make_shared<Runs>();
  if (s.snapshotDir) {
    SnapshotSettings settings = SnapshotSettings::fromEnvironment(s.env);
    // A recording still to come: the screenshots hand over instead of quitting.
    if (s.recordFile) settings.then = [raw = runs.get()] { raw->snapshotDone = true; };
    runs->snapshot = std::make_unique<SnapshotRun>(model, shell, QString::fromStdString(*s.snapshotDir), settings);
  }
  if (s.recordFile)
    runs->recording = std::make_unique<RecordingScript>(model, shell, QString::fromStdString(*s.recordFile),
                                                        RecordingSettings::fromEnvironment(s.env));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [runs] {
    runs->recording.reset();
    runs->snapshot.reset();
  });
  // The first step waits for the start's end: its first snapshot is in.
  auto begin = [weak = std::weak_ptr(runs)] { runAll(weak); };
  if (model.session().starting())
    QObject::connect(&model.session(), &Session::started, qApp, begin,
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  else
    QTimer::singleShot(0, qApp, begin);
}

}  // namespace tdx::app
