// What the application costs while nothing happens, and how fast a change
// reaches it. The fake core holds 200 folders and 50 devices and answers the
// same snapshot every time; the core's own 50 ms burst wait is kept.
//
//   idle: CPU time of the whole process over a quiet stretch with the model
//         running, against the same stretch with only the event loop (the
//         baseline), as a share of one core.
//   change: time from a posted change to the model publishing it, less the
//         core's own 50 ms wait.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/fake/fake_core.h"
#include "app/model/app_model.h"
#include "bench/app_bench_support.h"

using namespace tdx::app;
using namespace tdx::app::bench;

namespace {

// Runs the event loop for a while and gives the share of one core used.
double coreShareOver(double seconds) {
  double cpu0 = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  return (cpuSeconds() - cpu0) / (double(wall.elapsed()) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TDX_DATA", "/tmp/tandrelle-bench-unused");
  QApplication app(argc, argv);
  const double quiet = argc > 1 ? std::atof(argv[1]) : 15.0;
  Json snap = bigSnapshot();
  tdxfake_set_snapshot(snap.dump().c_str());

  double baseline = coreShareOver(quiet);

  AppModel model;
  model.session().start();
  QCoreApplication::processEvents();
  // Let the first pass and its publication settle before measuring rest.
  coreShareOver(1.5);
  int fetches0 = tdxfake_calls("snapshot");
  double idle = coreShareOver(quiet);
  int fetches = tdxfake_calls("snapshot") - fetches0;

  // One fetch, decode and comparison of the steady snapshot, on its own.
  const int rounds = 200;
  double t0 = cpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    auto s = Core::call<Snapshot>("snapshot");
    if (!s || !(*s == model.snap())) std::fprintf(stderr, "unexpected snapshot\n");
  }
  double perFetchMs = (cpuSeconds() - t0) / rounds * 1000;

  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    snap["folders"][i]["status"] = "Syncing " + std::to_string(i + 1) + " files";
    tdxfake_set_snapshot(snap.dump().c_str());
    QEventLoop loop;
    auto c = QObject::connect(&model, &AppModel::snapChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    tdxfake_post_change();
    loop.exec();
    latencies.push_back(double(t.nsecsElapsed()) / 1e6 - 50.0);
    QObject::disconnect(c);
  }
  model.session().stop();
  std::sort(latencies.begin(), latencies.end());

  std::printf("change to model beyond the core's 50 ms wait: median %.1f ms, max %.1f ms (target < 100 ms)\n",
              latencies[latencies.size() / 2], latencies.back());
  std::printf("one steady fetch, decode and comparison: %.2f ms CPU; %d fetches in %.0f s quiet\n", perFetchMs,
              fetches, quiet);
  std::printf("idle with 200 folders and 50 devices: %.3f%% of one core against %.3f%% for the bare event loop: "
              "the model costs %.3f%% (target < 1%%)\n",
              idle * 100, baseline * 100, (idle - baseline) * 100);
  return 0;
}
