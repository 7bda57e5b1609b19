// The application's crash capture over the real core: the texts it writes,
// the launch wait for a replaced copy, a native fault of a started
// application (in a child process) that becomes one report with one notice
// at the next start, and a hang notice from the core's watchdog shown once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QTemporaryDir>

#include "app/model/app_model.h"
#include "app/support/crash.h"
#include "app/tests/app_test_util.h"
#include "bridge/bridge.h"
#include "bridge/state.h"
#include "core/facade/app.h"
#include "core/sync/engine.h"

extern char** environ;

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Runs one test of this binary in a process of its own with extra
// environment; gives the wait status and the child's ID.
std::pair<int, pid_t> runChild(const std::string& filter, const std::vector<std::string>& env) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filterArg = "--gtest_filter=" + filter;
  std::vector<std::string> envs;
  // Ours replace the inherited ones of the same name (the first one counts).
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& mine : env) replaced |= entry.starts_with(mine.substr(0, mine.find('=') + 1));
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv{self.data(), filterArg.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return {-1, -1};
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, pid};
}

TEST(CrashCapture, HeadingStampAndPendingName) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1740821400));
  EXPECT_EQ(Crash::stamp(t), "20250301-093000");
  EXPECT_EQ(Crash::heading("it broke", t), "Tandrelle " + appVersion() + " (linux " + Crash::arch() +
                                                ", app)\nWhat: it broke\nWhen: 2025-03-01T09:30:00Z (UTC)\n\n");
  EXPECT_EQ(Crash::pendingName(4242), ".pending-app-4242-native.txt");
  EXPECT_EQ(appVersion(), TDX_PROJECT_VERSION);
}

TEST(CrashCapture, TheLaunchWaitsOnlyForARealEarlierCopy) {
  CrashSettings s;
  s.stuckPoll = 1ms;
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  std::string running = std::to_string(child);
  // Nothing to wait for: each returns after at most one check.
  for (std::vector<std::string> args : {std::vector<std::string>{"tandrelle"},
                                        {"tandrelle", "--after-pid"},
                                        {"tandrelle", "--after-pid", "12x"},
                                        {"tandrelle", "--after-pid", ""},
                                        {"tandrelle", "--after-pid", "0"},
                                        {"tandrelle", "--after-pid", "-1"},
                                        {"tandrelle", "--after-pid", "-" + running},
                                        {"tandrelle", "--after-pid", "99999999999"}}) {
    CrashSettings slow = s;
    slow.stuckPoll = 10s;  // a wait would show as a stuck test
    auto start = std::chrono::steady_clock::now();
    Crash::waitForStuckCopy(args, slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << args.back();
  }
  // A running copy is waited for until it ends.
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  });
  s.stuckChecks = 1000000;
  auto began = std::chrono::steady_clock::now();
  Crash::waitForStuckCopy({"tandrelle", "--after-pid", "+" + running, "--after-pid", "1"}, s);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
  killer.join();
  // A copy that outlives the checks: the wait gives up after them.
  s.stuckChecks = 3;
  auto start = std::chrono::steady_clock::now();
  Crash::waitForStuckCopy({"tandrelle", "--after-pid", std::to_string(getpid())}, s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Run by ANativeFaultLeavesOneReportAndOneNotice in a child process: a
// started application that faults.
TEST(CrashChild, FaultsAfterStarting) {
  const char* dir = std::getenv("TDX_CRASH_CHILD");
  if (!dir) GTEST_SKIP() << "runs as a child of another test";
  setenv("TDX_DATA", dir, 1);
  setenv("TDX_NO_LISTEN", "1", 1);
  setenv("TANDRELLE_CRASH_TEST", "native", 1);
  ModelSettings s;
  s.crash.testDelay = 0ms;
  AppModel model(s);
  ASSERT_TRUE(test::startNow(model));
  ASSERT_FALSE(model.session().startError()) << *model.session().startError();
  eventually([] { return false; }, 30s);
  ADD_FAILURE() << "the fault did not end the process";
}

TEST(CrashCapture, ANativeFaultLeavesOneReportAndOneNotice) {
  QTemporaryDir data;
  std::string dir = data.path().toStdString();
  std::string crashes = dir + "/Logs/crashes";
  // The sanitizer keeps out of the way, so the fault runs as it does for a user.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  auto [status, pid] = runChild("CrashChild.FaultsAfterStarting",
                                {"TDX_CRASH_CHILD=" + dir, "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0",
                                 "UBSAN_OPTIONS=handle_segv=0:handle_abort=0",
                                 "TSAN_OPTIONS=" + std::string(tsan ? tsan : "") + ":handle_segv=0:handle_abort=0"});
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Two pending files of one process: the application's and the core's.
  std::string mine = crashes + "/" + Crash::pendingName(pid);
  EXPECT_EQ(namesIn(crashes), (std::vector<std::string>{".pending-app-" + std::to_string(pid) + "-native.txt",
                                                        ".pending-app-" + std::to_string(pid) + ".txt"}));
  std::string pending = readAll(mine);
  EXPECT_TRUE(pending.ends_with("\n\nSignal: 11\n")) << pending;
  EXPECT_NE(pending.find("What: the app stopped with a fault outside the core\n"), std::string::npos) << pending;

  // The next start makes them one report and shows one notice.
  setenv("TDX_DATA", dir.c_str(), 1);
  setenv("TDX_NO_LISTEN", "1", 1);
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    ASSERT_FALSE(model.session().startError());
    // The crash notices are read off the interface thread: the notice comes when they answer.
    ASSERT_TRUE(eventually([&] { return model.session().alert().has_value(); }, 60s));
    EXPECT_EQ(model.session().alert()->title, "Tandrelle closed unexpectedly");
    EXPECT_EQ(model.session().alert()->confirm.value_or(""), "Open Folder");
    EXPECT_EQ(model.session().alert()->cancel, "OK");
    // Beside this process's own pending file, one report.
    auto names = namesIn(crashes);
    std::erase(names, ".pending-app-" + std::to_string(getpid()) + ".txt");
    std::erase(names, Crash::pendingName(getpid()));
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].ends_with("-app-crash.seen.txt")) << names[0];
    std::string report = readAll(crashes + "/" + names[0]);
    EXPECT_NE(report.find("What: the app stopped with a fault outside the core\n"), std::string::npos);
    EXPECT_NE(report.find("Signal: 11\n"), std::string::npos);
    EXPECT_NE(report.find("fatal error: signal 11"), std::string::npos) << report;
    model.session().stop();
  }
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    EXPECT_FALSE(model.session().alert()) << model.session().alert()->title.toStdString();
    model.session().stop();
  }
  unsetenv("TDX_DATA");
}

TEST(CrashCapture, AHangNoticeOfTheWatchdogIsShownOnce) {
  QTemporaryDir data;
  setenv("TDX_DATA", qPrintable(data.path()), 1);
  setenv("TDX_NO_LISTEN", "1", 1);
  // A watchdog that looks often, calls a short wait a hang, and may restart nothing.
  bridge::testing::setAppSettings([](AppSettings& s) {
    s.watchdog.tick = 20ms;
    s.watchdog.defaultLimit = 300ms;
    s.watchdog.restartsPerWindow = 0;
  });
  ModelSettings s;
  s.crash.liveEvery = 20ms;
  AppModel model(s);
  int wanted = 0;
  QObject::connect(&model.session(), &Session::mainWindowWanted, [&] { ++wanted; });
  ASSERT_TRUE(test::startNow(model));
  ASSERT_FALSE(model.session().startError());
  EXPECT_FALSE(model.session().alert());

  // The engine's lock held past the limit is a hang.
  Signal release;
  std::shared_ptr<App> core = bridge::state().app;
  ASSERT_TRUE(core);
  std::thread holder([&] { core->engine().withConfig([&](Config&) { release.wait(); }); });
  ASSERT_TRUE(eventually([&] { return model.session().alert().has_value(); }, 60s));
  EXPECT_EQ(model.session().alert()->title, "Tandrelle stopped responding");
  const QString message = model.session().alert()->message;
  EXPECT_NE(message.indexOf("wasn’t restarted"), -1) << message.toStdString();
  EXPECT_EQ(wanted, 1);
  model.session().dismissAlert(model.session().alert()->id);
  release.close();
  holder.join();
  // Many more checks later, nothing new.
  eventually([] { return false; }, 500ms);
  EXPECT_FALSE(model.session().alert());
  EXPECT_EQ(wanted, 1);
  model.session().stop();
  core.reset();
  bridge::testing::setAppSettings({});
  unsetenv("TDX_DATA");
}

}  // namespace
}  // namespace tdx::app
