// What the pages cost a user while a sync runs, and how soon the window
// shows. The fake core holds 200 folders and 50 computers; the main window
// with the folders page in front, after a look at the computers page, is on
// screen while one folder's status changes 10 times a second. The core's
// replies are written ahead, so the figure is the application's own.
//
//   update: CPU time of the whole process over 30 s of changes, as a share
//           of one core.
//   rows re-created: folder and computer rows that were destroyed and made
//           again over the whole run (every row but the changing one is
//           unchanged in every snapshot, and even that one is changed in
//           place). The lists make the rows in sight only: those are the
//           rows counted.
//   peak RSS: the process's high-water mark.
//   first frame: time from starting a process to the main window's first
//           frame, against a bare Qt Quick window with one label started the
//           same way (this program again, as a child), median of 9 each,
//           taken in turns so that a busy machine weighs on both alike.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <nlohmann/json.hpp>

#include "app/fake/fake_core.h"
#include "app/model/app_model.h"
#include "bench/app_bench_support.h"
#include "app/shell/page_selection.h"
#include "app/shell/shell.h"

Q_IMPORT_QML_PLUGIN(TandrellePlugin)

using namespace tdx::app;
using namespace tdx::app::bench;

namespace {

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitUntil(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void rowsUnder(QQuickItem* item, std::vector<QPointer<QQuickItem>>& out) {
  const QString n = item->objectName();
  if (n.startsWith("folder-") || n.startsWith("computer-")) out.emplace_back(item);
  for (QQuickItem* child : item->childItems()) rowsUnder(child, out);
}

// The child: shows one window and says when its first frame is drawn.
int firstFrameChild(const char* kind) {
  int argc = 1;
  char name[] = "app_view_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QQuickWindow* window = nullptr;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<Shell> shell;
  QQmlApplicationEngine engine;
  if (std::strcmp(kind, "bare") == 0) {
    engine.loadData(
        "import QtQuick\nimport QtQuick.Controls\n"
        "ApplicationWindow { width: 940; height: 640; visible: true; Label { text: \"Tandrelle\" } }");
    window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  } else {
    tdxfake_set_snapshot(bigSnapshot().dump().c_str());
    model = std::make_unique<AppModel>(ModelSettings{});
    shell = std::make_unique<Shell>(*model, Shell::Options{.useTray = false, .askKeep = [] { return true; }});
    shell->launch();
    window = shell->mainWindow();
  }
  if (!window) return 2;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [] {
    std::printf("frame\n");
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  QTimer::singleShot(30000, &app, [] { QCoreApplication::exit(3); });
  return app.exec();
}

// Seconds from starting the child to its first frame.
double firstFrame(const char* self, const char* kind) {
  QProcess child;
  QElapsedTimer t;
  t.start();
  child.start(self, {"--first-frame", kind});
  if (!child.waitForStarted(10000)) return -1;
  while (child.state() != QProcess::NotRunning || child.bytesAvailable()) {
    if (child.canReadLine() && child.readLine().startsWith("frame")) {
      double s = t.nsecsElapsed() / 1e9;
      child.waitForFinished(10000);
      return s;
    }
    child.waitForReadyRead(50);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("TDX_DATA", "/tmp/tandrelle-view-bench-unused");
  if (argc == 3 && std::strcmp(argv[1], "--first-frame") == 0) return firstFrameChild(argv[2]);

  double appFrame, bareFrame;
  {
    std::vector<double> app, bare;
    for (int i = 0; i < 9; ++i) {
      bare.push_back(firstFrame(argv[0], "bare"));
      app.push_back(firstFrame(argv[0], "app"));
    }
    if (*std::min_element(app.begin(), app.end()) < 0 || *std::min_element(bare.begin(), bare.end()) < 0) {
      std::fprintf(stderr, "a child did not draw its first frame\n");
      return 1;
    }
    appFrame = median(app);
    bareFrame = median(bare);
  }

  QApplication app(argc, argv);
  Json snap = bigSnapshot();
  tdxfake_set_snapshot(snap.dump().c_str());
  AppModel model{ModelSettings{}};
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }});
  shell.launch();
  QQuickWindow* window = shell.mainWindow();
  auto up = [&] { return model.session().pumpRunning() && model.snap().folderList().size() == 200; };
  if (!window || !waitUntil(up, 30000)) {
    std::fprintf(stderr, "the main window did not come up with the folders\n");
    return 1;
  }
  // Built and drawn as a user sees them who looked at the computers and
  // went back to the folders.
  runFor(1000);
  shell.pages().setPage(Page::Devices);
  runFor(1000);
  shell.pages().setPage(Page::Folders);
  runFor(1000);
  std::vector<QPointer<QQuickItem>> rows;
  rowsUnder(window->contentItem(), rows);
  size_t folderRows = 0;
  for (const QPointer<QQuickItem>& r : rows) folderRows += r->objectName().startsWith("folder-");
  if (folderRows < 5 || rows.size() - folderRows < 5) {
    std::fprintf(stderr, "only %zu folder rows and %zu computer rows made\n", folderRows, rows.size() - folderRows);
    return 1;
  }

  int published = 0;
  QObject::connect(&model, &AppModel::snapChanged, [&] { ++published; });
  // The core's replies are written once, ahead: what it costs the core to
  // make them is not the views' cost.
  std::vector<std::string> replies;
  for (const char* status : {"Syncing 12 files", "Syncing 11 files", "Syncing 10 files", "Up to date"}) {
    snap["folders"][0]["status"] = status;
    replies.push_back(Json{{"ok", true}, {"result", snap}}.dump());
  }
  size_t step = 0;
  QTimer changes;
  changes.setInterval(100);
  QObject::connect(&changes, &QTimer::timeout, [&] {
    tdxfake_set_raw("snapshot", replies[step++ % replies.size()].c_str());
    tdxfake_post_change();
  });

  const double cpu0 = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  changes.start();
  runFor(30000);
  changes.stop();
  const double share = (cpuSeconds() - cpu0) / (double(wall.elapsed()) / 1000);

  int recreated = 0;
  for (const QPointer<QQuickItem>& r : rows) recreated += r ? 0 : 1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double rssMiB = double(ru.ru_maxrss) / 1024;

  std::printf("%d snapshots published over 30 s of 10 status changes a second; rows made: %zu of 200 folders, "
              "%zu of 50 computers\n",
              published, folderRows, rows.size() - folderRows);
  std::printf("first frame: %.3f s for the main window, %.3f s for a bare Qt Quick window (medians of 9)\n", appFrame,
              bareFrame);
  std::printf("targets: CPU < 2%%, rows re-created 0, peak RSS < 120 MiB, first frame < 1.5 of bare Qt Quick\n");
  std::printf("app views: update %.1f%% CPU, rows re-created %d, peak RSS %.0f MiB, first frame %.2f of bare Qt Quick\n",
              share * 100, recreated, rssMiB, appFrame / bareFrame);
  return 0;
}
