// The application's crash capture over the real core: the texts it writes,
// the launch wait for a replaced copy, the ways a process can end (each in a
// child process: a fault or an uncaught exception of a started application,
// a fault over the signal actions installed before the capture) with the
// report and the one notice the next start makes of them, and a hang notice
// from the core's watchdog shown once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

// Run by HowTheAppEndsDecidesItsReport in a child process: a started
// application that meets the TANDRELLE_CRASH_TEST its parent set.
TEST(CrashChild, FailsAfterStarting) {
  const char* dir = std::getenv("TDX_CRASH_CHILD");
  if (!dir || !std::getenv("TANDRELLE_CRASH_TEST")) GTEST_SKIP() << "runs as a child of another test";
  setenv("TDX_DATA", dir, 1);
  setenv("TDX_NO_LISTEN", "1", 1);
  ModelSettings s;
  s.crash.testDelay = 0ms;
  AppModel model(s);
  ASSERT_TRUE(test::startNow(model));
  ASSERT_FALSE(model.session().startError()) << *model.session().startError();
  eventually([] { return false; }, 30s);
  ADD_FAILURE() << "the failure did not end the process";
}

// What a signal action installed before the crash capture saw: set before
// the fault, read after it, in the one thread that faults.
volatile int* faultPage = nullptr;
char pendingPathSeen[4096];
volatile sig_atomic_t repairs = 0;
volatile sig_atomic_t pendingWasThere = 0;
volatile sig_atomic_t signalSeen = 0;
volatile sig_atomic_t addressSeen = 1;

// A handler of the kind a runtime installs to take its own faults: it makes
// the page writable, so the faulting write runs again and succeeds.
void repair(int sig) {
  repairs = repairs + 1;
  signalSeen = sig;
  pendingWasThere = ::access(pendingPathSeen, F_OK) == 0;
  ::mprotect(const_cast<int*>(faultPage), 4096, PROT_READ | PROT_WRITE);
}
void repairWithInfo(int sig, siginfo_t* info, void*) {
  addressSeen = info && info->si_addr == faultPage;
  repair(sig);
}

// Run by HowTheAppEndsDecidesItsReport in a child process: the crash
// capture installed over the action TDX_CRASH_BEFORE names, then a fault.
TEST(CrashChild, FaultsOverAnEarlierAction) {
  const char* dir = std::getenv("TDX_CRASH_CHILD");
  const char* before = std::getenv("TDX_CRASH_BEFORE");
  if (!dir || !before) GTEST_SKIP() << "runs as a child of another test";
  std::string action = before;
  // Over "ignore", an illegal instruction: another kind of fault, with a
  // signal number of one digit.
  bool illegal = action == "ignore";
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  if (action == "default") {
    sa.sa_handler = SIG_DFL;
  } else if (action == "ignore") {
    sa.sa_handler = SIG_IGN;
  } else if (action == "repair") {
    sa.sa_handler = repair;
  } else {
    ASSERT_EQ(action, "repair-with-info");
    sa.sa_sigaction = repairWithInfo;
    sa.sa_flags = SA_SIGINFO;
  }
  ASSERT_EQ(sigaction(illegal ? SIGILL : SIGSEGV, &sa, nullptr), 0);
  Crash::install(dir);
  std::string pending = Crash::folder() + "/" + Crash::pendingName(getpid());
  ASSERT_LT(pending.size(), sizeof pendingPathSeen);
  std::memcpy(pendingPathSeen, pending.c_str(), pending.size() + 1);
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  faultPage = static_cast<int*>(page);
  if (illegal) __builtin_trap();
  *faultPage = 1;
  // Only a repairing handler gets here, called once with what the fault gave.
  EXPECT_EQ(*faultPage, 1);
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(signalSeen, SIGSEGV);
  EXPECT_TRUE(addressSeen);
  EXPECT_TRUE(pendingWasThere) << "the fault was not recorded before the earlier handler took it";
}

// The environment of a child that is meant to fail: the sanitizers keep out
// of the way, so the fault or abort runs as it does for a user.
std::vector<std::string> failingChildEnv(const std::string& dir, std::vector<std::string> env) {
  const char* tsan = std::getenv("TSAN_OPTIONS");
  for (std::string e : {"TDX_CRASH_CHILD=" + dir, std::string("ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0"),
                        std::string("UBSAN_OPTIONS=handle_segv=0:handle_abort=0"),
                        "TSAN_OPTIONS=" + std::string(tsan ? tsan : "") + ":handle_segv=0:handle_abort=0"})
    env.push_back(e);
  return env;
}

// The next start over the data directory, then one more. With `holds`, the
// first start shows one notice of one report that holds each of those texts,
// and the second shows none; without, no report is there and none is shown.
void nextStartsNoticeOnce(const std::string& dir, const std::vector<std::string>& holds) {
  std::string crashes = dir + "/Logs/crashes";
  setenv("TDX_DATA", dir.c_str(), 1);
  setenv("TDX_NO_LISTEN", "1", 1);
  // Beside the reports, only this process's own pending files.
  auto reports = [&] {
    auto names = namesIn(crashes);
    std::erase(names, ".pending-app-" + std::to_string(getpid()) + ".txt");
    std::erase(names, Crash::pendingName(getpid()));
    return names;
  };
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    ASSERT_FALSE(model.session().startError());
    if (holds.empty()) {
      EXPECT_EQ(reports(), std::vector<std::string>{});
      EXPECT_FALSE(model.session().alert());
      model.session().stop();
      return;
    }
    // The crash notices are read off the interface thread: the notice comes when they answer.
    ASSERT_TRUE(eventually([&] { return model.session().alert().has_value(); }, 60s));
    EXPECT_EQ(model.session().alert()->title, "Tandrelle closed unexpectedly");
    EXPECT_EQ(model.session().alert()->confirm.value_or(""), "Open Folder");
    EXPECT_EQ(model.session().alert()->cancel, "OK");
    auto names = reports();
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].ends_with("-app-crash.seen.txt")) << names[0];
    std::string report = readAll(crashes + "/" + names[0]);
    for (const auto& h : holds) EXPECT_NE(report.find(h), std::string::npos) << h << "\nin:\n" << report;
    model.session().stop();
  }
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    EXPECT_FALSE(model.session().alert()) << model.session().alert()->title.toStdString();
    model.session().stop();
  }
}

// How the application ends, each in a child process, and what the crash
// folder and the next start make of it. A fatal signal chains to the action
// installed before the crash capture: one that takes the fault and stays in
// place lets the process go on, and then nothing is pending; the default
// action (or "ignore") ends the process with that signal and leaves the
// pending file. An exception nothing catches goes through the pending file
// too, so that the core's record of the same end joins it in one report.
TEST(CrashCapture, HowTheAppEndsDecidesItsReport) {
  const std::string fault = "the app stopped with a fault outside the core";
  struct Case {
    const char* name;
    const char* child;             // the test run in the child
    std::vector<std::string> env;  // and what it does
    int endsWith;                  // the signal that ends it; 0: it goes on and ends well
    std::string what;              // the heading of its pending file; "": none is left
    std::string says;              // the pending file's text after the heading
    std::string coreSays;          // the core's own pending file joins with this; "": the core did not run
  };
  const std::vector<Case> cases = {
      {"a native fault after starting", "FailsAfterStarting", {"TANDRELLE_CRASH_TEST=native"}, SIGSEGV, fault,
       "Signal: 11\n", "fatal error: signal 11"},
      {"an uncaught exception after starting", "FailsAfterStarting", {"TANDRELLE_CRASH_TEST=exception"}, SIGABRT,
       "the app stopped with an error", "Error: std::logic_error: TANDRELLE_CRASH_TEST=exception\n\nStack:\n",
       "panic: TANDRELLE_CRASH_TEST=exception"},
      {"a fault over the default action", "FaultsOverAnEarlierAction", {"TDX_CRASH_BEFORE=default"}, SIGSEGV, fault,
       "Signal: 11\n", ""},
      {"an illegal instruction over \"ignore\"", "FaultsOverAnEarlierAction", {"TDX_CRASH_BEFORE=ignore"}, SIGILL,
       fault, "Signal: 4\n", ""},
      {"a fault over a handler that repairs it", "FaultsOverAnEarlierAction", {"TDX_CRASH_BEFORE=repair"}, 0, "", "",
       ""},
      {"a fault over a three-argument handler that repairs it", "FaultsOverAnEarlierAction",
       {"TDX_CRASH_BEFORE=repair-with-info"}, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir data;
    std::string dir = data.path().toStdString();
    std::string crashes = dir + "/Logs/crashes";
    auto [status, pid] = runChild(std::string("CrashChild.") + c.child, failingChildEnv(dir, c.env));
    ASSERT_NE(pid, -1);
    if (c.endsWith) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.endsWith);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The application's pending file, and the core's beside it when it ran.
    std::vector<std::string> left;
    if (!c.what.empty()) left.push_back(Crash::pendingName(pid));
    if (!c.coreSays.empty()) left.push_back(".pending-app-" + std::to_string(pid) + ".txt");
    EXPECT_EQ(namesIn(crashes), left);
    if (!c.what.empty()) {
      std::string pending = readAll(crashes + "/" + Crash::pendingName(pid));
      std::string head = "Tandrelle " + appVersion() + " (linux " + Crash::arch() + ", app)\nWhat: " + c.what + "\nWhen: ";
      EXPECT_TRUE(pending.starts_with(head)) << pending;
      EXPECT_NE(pending.find(" (UTC)\n\n" + c.says), std::string::npos) << pending;
    }

    std::vector<std::string> holds;
    if (!c.what.empty()) holds = {"What: " + c.what + "\n", "\n\n" + c.says};
    if (!c.coreSays.empty()) holds.push_back(c.coreSays);
    ASSERT_NO_FATAL_FAILURE(nextStartsNoticeOnce(dir, holds));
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
