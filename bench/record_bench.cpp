// What recording costs: a 1920-wide recording at 30 frames a second of the
// application's main window (1100 x 720 points on a 1920 x 1080 screen, with
// the backdrop and the pointer, as a recording run places them), on two
// cores.
//
//   baseline: a loop that changes the fake core's state twice a second (a
//             folder's status and the status line move on) and glides the
//             pointer, without the recorder, as the share of a core the
//             process uses.
//   loop:     the same loop recorded.
//   script:   the real recording script played against the fake core's
//             demonstration (sign in, add a folder, join the other
//             computer's folder, the pages, ...), at its own pace.
//   For each recording: frames dropped (frame times of the movie that got no
//   frame of their own: the queue was full or the interface was late; a
//   frame time whose picture is the same as the one before is held, not
//   dropped), the
//   interface's share of a core while it also draws the frames, and the
//   encoder's share (every thread the recorder started). The last line is
//   the script's.
//
//   record_bench [seconds=20] [preset] [encoder threads]
#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/fake/fake_core.h"
#include "app/model/app_model.h"
#include "app/shell/shell.h"
#include "app/tooling/backdrop.h"
#include "app/tooling/pointer.h"
#include "app/tooling/recorder.h"
#include "app/tooling/recording_script.h"

using namespace tdx::app;
using Json = nlohmann::ordered_json;

namespace {

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::set<std::string> tasks() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// CPU seconds a thread of this process has used.
double taskCpu(const std::string& id) {
  std::ifstream in("/proc/self/task/" + id + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line; here, after the name
  // and counting from the state (field 3), at 11 and 12.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

Json snapshot(int round) {
  Json folders = Json::array();
  for (int i = 0; i < 12; ++i)
    folders.push_back({{"id", "folder-" + std::to_string(i)},
                       {"label", "Folder " + std::to_string(i)},
                       {"path", "/home/user/Folder " + std::to_string(i)},
                       {"status", i == round % 12 ? "Syncing " + std::to_string(round) + " files" : "Up to date"},
                       {"files", 1000 + i + round},
                       {"bytes", 123456789 + i * 1000 + round},
                       {"on_devices", {"Laptop"}}});
  return {{"signed_in", true},
          {"removed", false},
          {"device_id", "device-0"},
          {"device_name", "Studio"},
          {"service", {{"connected", round % 4 != 3}}},
          {"folders", folders},
          {"available", nullptr},
          {"devices", Json::array({{{"id", "device-0"}, {"name", "Studio"}, {"state", "this"}, {"text", "This computer"}}})},
          {"recovered", round % 5},
          {"network", {{"nat", "easy"}}},
          {"updates", "tell"}};
}

// Runs the change loop for a while; the share of a core the process used.
double changeLoop(double secs, Pointer& pointer, QRect area, int& round) {
  double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  QElapsedTimer wall;
  wall.start();
  QTimer change;
  QObject::connect(&change, &QTimer::timeout, [&] {
    ++round;
    tdxfake_set_snapshot(snapshot(round).dump().c_str());
    tdxfake_post_change();
    QPointF to(area.x() + (round * 337) % area.width(), area.y() + (round * 211) % area.height());
    pointer.move(QRectF(to, QSizeF(20, 20)));
  });
  change.start(500);
  QEventLoop loop;
  QTimer::singleShot(int(secs * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  return (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / (double(wall.elapsed()) / 1000);
}

// The CPU seconds of the threads not in `before`.
double newThreadsCpu(const std::set<std::string>& before) {
  double cpu = 0;
  for (const std::string& id : tasks())
    if (!before.count(id)) cpu += taskCpu(id);
  return cpu;
}

// Where the demonstration starts: signed out, as a new user is.
const char* const kDemoStart = R"({
  "signed_in": false, "removed": false, "device_id": "fake-device", "device_name": "Desk",
  "providers": [{"id": "google", "name": "Google"}, {"id": "apple", "name": "Apple"},
                {"id": "microsoft", "name": "Microsoft"}],
  "service": {"connected": false}, "folders": null, "available": null, "devices": null,
  "recovered": 0, "network": {}, "updates": "tell"})";

// Keeps the process on two CPUs: the machine the target is set for.
int pinToTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t two;
  CPU_ZERO(&two);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++n;
    }
  if (sched_setaffinity(0, sizeof two, &two) != 0) return CPU_COUNT(&allowed);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 20.0;
  RecorderSettings settings;
  if (argc > 2) settings.preset = argv[2];
  if (argc > 3) settings.encoderThreads = std::atoi(argv[3]);
  int cores = pinToTwoCores();

  // A 1920 x 1080 screen at 1x, headless unless a display is given.
  QTemporaryDir dir;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::ofstream(dir.filePath("screens.json").toStdString())
        << R"({"screens":[{"name":"bench","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"dpr":1}]})";
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + dir.filePath("screens.json")).toUtf8());
  }
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  qputenv("TDX_DATA", dir.filePath("data").toUtf8());
  // The fake plays the demonstration's other computer; the folder panel
  // opens in a home of the bench's own, on a folder the script adds.
  qputenv("TDX_FAKE_DEMO", "1");
  qputenv("HOME", dir.filePath("home").toUtf8());
  QDir().mkpath(dir.filePath("home/Projects"));
  // The photo the other computer deletes, which comes back as a recovered file.
  std::ofstream(dir.filePath("beach.jpg").toStdString()) << "photo";
  qputenv("TDX_REC_REMOTE", dir.filePath("beach.jpg").toUtf8());
  QApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();

  int round = 0;
  tdxfake_set_snapshot(snapshot(round).dump().c_str());
  AppModel model;
  Shell shell(model, {.useTray = false, .askKeep = [] { return true; }, .instanceName = {}});
  Backdrop backdrop(screen);
  backdrop.show();
  shell.launch();
  QQuickWindow* main = shell.mainWindow();
  if (!main) {
    std::fprintf(stderr, "no main window\n");
    return 1;
  }
  QRect sg = screen->geometry();
  QSize size(1100, 720);
  main->setGeometry(QRect(sg.center() - QPoint(size.width() / 2, size.height() / 2), size));
  Pointer pointer(QPointF(sg.center().x() + 260, sg.bottom() - 120));
  QRect area = main->geometry().adjusted(40, 40, -40, -40);

  changeLoop(1.0, pointer, area, round);  // the window's first frames and the model's start
  double baseline = changeLoop(secs, pointer, area, round);

  std::set<std::string> before = tasks();
  double mainCpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
  QElapsedTimer wall;
  wall.start();
  auto recorder = Recorder::start(dir.filePath("bench.mov"), screen, settings);
  if (!recorder) {
    std::fprintf(stderr, "could not start recording: %s\n", recorder.error().message.c_str());
    return 1;
  }
  changeLoop(secs, pointer, area, round);
  double elapsed = double(wall.elapsed()) / 1000;
  double interfaceCores = (seconds(CLOCK_THREAD_CPUTIME_ID) - mainCpu0) / elapsed;
  double encoderCpu = newThreadsCpu(before);

  bool stopped = false;
  QElapsedTimer stopping;
  stopping.start();
  (*recorder)->stop([&] { stopped = true; });
  while (!stopped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  double stopMs = double(stopping.elapsed());
  Recorder::Stats stats = (*recorder)->stats();
  QSize movie = (*recorder)->size();
  recorder->reset();

  std::printf("machine: %d cores for this process; screen %dx%d, main window %dx%d points; x264 preset %s, %d "
              "encoder thread(s), queue of %zu frames\n",
              cores, sg.width(), sg.height(), size.width(), size.height(), settings.preset.c_str(),
              settings.encoderThreads, settings.queueDepth);
  std::printf("change loop alone (baseline): %.2f cores for the whole process\n", baseline);
  std::printf("loop recorded %.1f s: interface thread %.2f cores (it also draws the frames), stop took %.0f ms; "
              "%lld frames found the queue full, %lld came late; %dx%d, dropped %lld of %lld frames, encoder %.1f "
              "cores\n",
              elapsed, interfaceCores, stopMs, static_cast<long long>(stats.queueFull),
              static_cast<long long>(stats.dropped() - stats.queueFull), movie.width(), movie.height(),
              static_cast<long long>(stats.dropped()), static_cast<long long>(stats.frames), encoderCpu / elapsed);
  std::fflush(stdout);

  // The script, as "--record" plays it, with the bench's own pointer and
  // backdrop out of the way (the script shows its own).
  pointer.hide();
  backdrop.hide();
  tdxfake_set_snapshot(kDemoStart);
  model.session().refresh();
  RecordingSettings script;
  script.recorder = settings;
  script.password = "bench";
  script.size = size;
  script.remoteFile = dir.filePath("beach.jpg");
  before = tasks();
  double scriptMain0 = 0, scriptWall = 0;
  QElapsedTimer scriptClock;
  Recorder::Stats scriptStats;
  QSize scriptMovie;
  double scriptEncoder = 0, scriptInterface = 0;
  script.beforeStop = [&](const Recorder& r) {
    scriptWall = double(scriptClock.elapsed()) / 1000;
    scriptInterface = (seconds(CLOCK_THREAD_CPUTIME_ID) - scriptMain0) / scriptWall;
    scriptEncoder = newThreadsCpu(before) / scriptWall;
  };
  // Counted once the movie is finished: the frames still on their way to
  // the encoder at the stop are in it, not dropped.
  int64_t scriptDrawn = 0, scriptGrabs = 0;
  script.afterStop = [&](const Recorder& r) {
    scriptStats = r.stats();
    scriptMovie = r.size();
    scriptDrawn = r.framesDrawn();
    scriptGrabs = r.windowGrabs();
  };
  int failed = 0;
  RecordingScript run(model, shell, dir.filePath("script.mov"), script, [&](int status) { failed = status; });
  scriptMain0 = seconds(CLOCK_THREAD_CPUTIME_ID);
  scriptClock.start();
  run.run();
  if (failed || scriptWall == 0) {
    std::fprintf(stderr, "the script did not finish (status %d)\n", failed);
    return 1;
  }
  model.session().stop();
  std::printf("script recorded %.1f s: interface thread %.2f cores, %lld frames drawn and %lld windows grabbed for "
              "%lld frames, %lld encoded and %lld held; %lld frames found the queue full, %lld came late\n",
              scriptWall, scriptInterface, static_cast<long long>(scriptDrawn), static_cast<long long>(scriptGrabs),
              static_cast<long long>(scriptStats.frames), static_cast<long long>(scriptStats.encoded),
              static_cast<long long>(scriptStats.held), static_cast<long long>(scriptStats.queueFull),
              static_cast<long long>(scriptStats.dropped() - scriptStats.queueFull));
  std::printf("record: %dx%d at %d fps, dropped %lld of %lld frames, encoder %.1f cores\n", scriptMovie.width(),
              scriptMovie.height(), settings.fps, static_cast<long long>(scriptStats.dropped()),
              static_cast<long long>(scriptStats.frames), scriptEncoder);
  return 0;
}
