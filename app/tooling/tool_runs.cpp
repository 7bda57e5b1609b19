#include "app/tooling/tool_runs.h"

#include <memory>

#include <QCoreApplication>
#include <QTimer>

#include "app/support/tooling.h"
#include "app/tooling/recording_script.h"
#include "app/tooling/snapshot_run.h"

namespace tdx::app {

namespace {

// The run lives until the application quits, and ends while it still can
// take its windows down.
template <class Run>
void launch(std::unique_ptr<Run> run) {
  auto holder = std::make_shared<std::unique_ptr<Run>>(std::move(run));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [holder] { holder->reset(); });
  QTimer::singleShot(0, qApp, [weak = std::weak_ptr(holder)] {
    if (auto h = weak.lock(); h && *h) (*h)->run();
  });
}

}  // namespace

void startToolRuns(AppModel& model, Shell& shell) {
  const Switches& s = Switches::current();
  if (s.snapshotDir) {
    launch(std::make_unique<SnapshotRun>(model, shell, QString::fromStdString(*s.snapshotDir),
                                         SnapshotSettings::fromEnvironment(s.env)));
  } else if (s.recordFile) {
    launch(std::make_unique<RecordingScript>(model, shell, QString::fromStdString(*s.recordFile),
                                             RecordingSettings::fromEnvironment(s.env)));
  }
}

}  // namespace tdx::app
