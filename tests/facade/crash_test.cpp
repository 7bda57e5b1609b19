// Crash reports: collecting pending files of dead processes, naming, pruning,
// the notice and the kinds a caller may name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/facade/crash.h"
#include "core/kit/platform.h"
#include "tests/support/testutil.h"

using namespace tdx;
using test::TempDir;

namespace {

// The ID of a process that has ended and was reaped.
pid_t deadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

Wall at(int64_t unixSecs) { return Wall(std::chrono::seconds(unixSecs)); }

void setMtimeSecs(const std::string& path, int64_t unixSecs) {
  timespec ts[2] = {{unixSecs, 0}, {unixSecs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(baseName(p));
  return out;
}

const std::string kHead =
    "Tandrelle 1.0 (linux x86_64, app)\nWhat: the core stopped with an error\n"
    "When: 2025-03-01T09:30:00Z (UTC) (when this run started; the report's own time is when it stopped)\n\n";

}  // namespace

TEST(CrashReports, WriteBeforeAnyCaptureWritesNothing) {
  // Runs in a process of its own under CTest, before anything started a capture.
  EXPECT_EQ(WriteCrashReport("crash", "x", "y"), "");
}

TEST(CrashReports, HeadingAndStampFormats) {
  CrashInfo info{"1.2.3", "linux", "x86_64", "app"};
  EXPECT_EQ(info.heading("it broke", at(1740821400), " (note)"),
            "Tandrelle 1.2.3 (linux x86_64, app)\nWhat: it broke\nWhen: 2025-03-01T09:30:00Z (UTC) (note)\n\n");
  EXPECT_EQ(crashStamp(at(1740821400)), "20250301-093000");
  EXPECT_EQ(CrashFolder("/d"), "/d/Logs/crashes");
}

TEST(CrashReports, PendingFilesOfDeadProcessesBecomeReports) {
  TempDir d;
  std::string f = d.path();
  pid_t dead = deadPid();
  struct Case {
    std::string name;
    std::string text;
    bool report;  // becomes a report
    bool stays;   // the pending file is left alone
  };
  std::vector<Case> cases = {
      // A run that ended without a recorded fault: deleted, no report.
      {".pending-app-" + std::to_string(dead) + ".txt", kHead, false, false},
      {".pending-app-" + std::to_string(dead + 100000) + ".txt", kHead + "  \n\t\n", false, false},
      // Fault output after the heading, in the application's "-native" form too.
      {".pending-app-" + std::to_string(dead) + "-native.txt", kHead + "fatal error: signal 11\n", true, false},
      // The owner still runs (this test's parent): left untouched.
      {".pending-app-" + std::to_string(getppid()) + ".txt", kHead + "fatal\n", false, true},
      // An ID that is no number is collected like a dead one.
      {".pending-app-x.txt", kHead + "fatal\n", true, false},
  };
  for (const auto& c : cases) {
    test::writeText(f + "/" + c.name, c.text);
    setMtimeSecs(f + "/" + c.name, 1740821400 + 60);
  }
  collectPending(f);
  for (const auto& c : cases) {
    struct stat st{};
    EXPECT_EQ(::stat((f + "/" + c.name).c_str(), &st) == 0, c.stays) << c.name;
  }
  auto reps = crashReports(f);
  ASSERT_EQ(names(reps), (std::vector<std::string>{"20250301-093100-app-crash-2.txt", "20250301-093100-app-crash.txt"}));
  std::string text = test::readText(reps[1]);
  // The note about the run's start gives way to the time the process last wrote.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "Tandrelle 1.0 (linux x86_64, app)\nWhat: the core stopped with an error\n"
            "When: 2025-03-01T09:31:00Z (UTC)\n\n");
}

TEST(CrashReports, TheApplicationsFaultAndTheCoresStacksMakeOneReport) {
  TempDir d;
  std::string f = d.path();
  pid_t dead = deadPid();
  const std::string app =
      "Tandrelle 1.0 (linux x86_64, app)\nWhat: the app stopped with a fault outside the core\n"
      "When: 2025-03-01T09:30:00Z (UTC)\n\nSignal: 11\n";
  const std::string core = kHead + "fatal error: signal 11 (SIGSEGV: segmentation violation)\n\nthread 1\n";
  test::writeText(f + "/.pending-app-" + std::to_string(dead) + "-native.txt", app);
  test::writeText(f + "/.pending-app-" + std::to_string(dead) + ".txt", core);
  setMtimeSecs(f + "/.pending-app-" + std::to_string(dead) + "-native.txt", 1740821400 + 60);
  collectPending(f);
  auto reps = crashReports(f);
  ASSERT_EQ(names(reps), std::vector<std::string>{"20250301-093100-app-crash.txt"});
  EXPECT_EQ(test::readText(reps[0]),
            "Tandrelle 1.0 (linux x86_64, app)\nWhat: the app stopped with a fault outside the core\n"
            "When: 2025-03-01T09:31:00Z (UTC)\n\nSignal: 11\n\n"
            "fatal error: signal 11 (SIGSEGV: segmentation violation)\n\nthread 1\n");
  for (const char* left : {"-native.txt", ".txt"}) {
    struct stat st{};
    EXPECT_NE(::stat((f + "/.pending-app-" + std::to_string(dead) + left).c_str(), &st), 0) << left;
  }
}

TEST(CrashReports, NamesInOneSecondAndSeenFormsTakeNumbers) {
  TempDir d;
  Wall t = at(1740821400);
  EXPECT_EQ(baseName(writeReportFile(d.path(), "app", "crash", t, "a")), "20250301-093000-app-crash.txt");
  EXPECT_EQ(baseName(writeReportFile(d.path(), "app", "crash", t, "b")), "20250301-093000-app-crash-2.txt");
  // A seen report blocks its plain name too.
  test::writeText(d.sub("20250301-093000-app-hang.seen.txt"), "seen");
  EXPECT_EQ(baseName(writeReportFile(d.path(), "app", "hang", t, "c")), "20250301-093000-app-hang-2.txt");
  EXPECT_EQ(test::readText(d.sub("20250301-093000-app-crash-2.txt")), "b");
  // A folder that cannot be written: no report, no error.
  EXPECT_EQ(writeReportFile(d.sub("missing"), "app", "crash", t, "x"), "");
}

TEST(CrashReports, OnlyTheNewest20Stay) {
  TempDir d;
  for (int i = 0; i < 25; ++i) test::writeText(d.sub(crashStamp(at(1740821400 + i)) + "-app-crash.txt"), "x");
  test::writeText(d.sub(".restarts.json"), "[]");
  writeReportFile(d.path(), "app", "hang", at(1740821400 + 100), "newest");
  auto reps = crashReports(d.path());
  ASSERT_EQ(reps.size(), 20u);
  EXPECT_EQ(baseName(reps.front()), crashStamp(at(1740821400 + 6)) + "-app-crash.txt");
  EXPECT_EQ(baseName(reps.back()), "20250301-093140-app-hang.txt");
  EXPECT_EQ(test::readText(d.sub(".restarts.json")), "[]");
}

TEST(CrashReports, NoticeCountsUnseenReportsOnce) {
  TempDir d;
  std::string f = CrashFolder(d.path());
  ASSERT_TRUE(mkdirAll(f));
  writeReportFile(f, "app", "crash", at(1740821400), "x");
  writeReportFile(f, "app", "hang", at(1740821401), "x");
  writeReportFile(f, "app", "app-hang-ish", at(1740821402), "x");  // "-hang" anywhere counts as a hang
  test::writeText(f + "/20250101-000000-app-crash.seen.txt", "old");
  auto c = NewCrashReports(d.path());
  EXPECT_EQ(c.crashes, 1);
  EXPECT_EQ(c.hangs, 2);
  auto again = NewCrashReports(d.path());
  EXPECT_EQ(again.crashes + again.hangs, 0);
  EXPECT_EQ(crashReports(f).size(), 4u);

  PhoneNotices = false;
  auto [title, body] = CrashNotice(1, 2);
  EXPECT_EQ(title, "Tandrelle closed unexpectedly");
  EXPECT_EQ(body,
            "It stopped because of an error. Syncing carries on now that it has started again. If it keeps happening, "
            "contact support: the details are in Tandrelle\u2019s Logs folder, under crashes.");
  PhoneNotices = true;
  EXPECT_EQ(CrashNotice(0, 1).second,
            "Syncing stopped responding, so Tandrelle was restarted. If it keeps happening, share the report with "
            "support.");
  PhoneNotices = false;
  EXPECT_EQ(CrashNotice(0, 0), (std::pair<std::string, std::string>{}));
}

TEST(CrashReports, CaptureKeepsAPendingFileAndReportsTakeOnlyPlainKinds) {
  TempDir d;
  StartCrashLog(d.path(), "2.0", "linux", "x86_64", "app");
  std::string f = CrashFolder(d.path());
  std::string pending = f + "/.pending-app-" + std::to_string(getpid()) + ".txt";
  std::string head = test::readText(pending);
  EXPECT_TRUE(head.starts_with("Tandrelle 2.0 (linux x86_64, app)\nWhat: the core stopped with an error\nWhen: "));
  EXPECT_TRUE(head.ends_with(" (UTC) (when this run started; the report's own time is when it stopped)\n\n"));
  // A second start changes nothing.
  StartCrashLog(d.path(), "3.0", "linux", "x86_64", "app");
  EXPECT_EQ(test::readText(pending), head);

  for (std::string bad : {"", "../up", "a/b", "a b", "x.txt", "k\xc3\xa9"}) EXPECT_EQ(WriteCrashReport(bad, "w", "d"), "") << bad;
  std::string path = WriteCrashReport("Exception_2-x", "what happened", "details\n");
  ASSERT_NE(path, "");
  EXPECT_TRUE(baseName(path).ends_with("-app-Exception_2-x.txt"));
  std::string text = test::readText(path);
  EXPECT_NE(text.find("\nWhat: what happened\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" (UTC)\n\ndetails\n"));

  StopCrashLog();
  struct stat st{};
  EXPECT_NE(::stat(pending.c_str(), &st), 0);
  // Reports can still be written after a stop (the hang report before a relaunch).
  EXPECT_NE(WriteCrashReport("hang", "w", "d"), "");
}

// What no crash wrote can lie among the pending files: a pipe nobody writes,
// a link to an endless device, a file far larger than any report. The
// capture's start reads none of them whole, waits on none, and leaves none
// pending for the next start.
TEST(CrashReports, PipesLinksAndHugeFilesAmongThePendingOnesNeitherHangNorRecur) {
  TempDir d;
  std::string f = CrashFolder(d.path());
  ASSERT_TRUE(mkdirAll(f, 0755));
  ASSERT_EQ(::mkfifo((f + "/.pending-app-pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (f + "/.pending-app-zero.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (f + "/.pending-app-both-native.txt").c_str()), 0);
  test::writeText(f + "/.pending-app-both.txt", kHead + "fatal\n");
  std::string big = f + "/.pending-app-big.txt";
  test::writeText(big, kHead + "fatal\n");
  ASSERT_EQ(::truncate(big.c_str(), off_t(64) << 20), 0);
  setMtimeSecs(f + "/.pending-app-both.txt", 1740821400);
  setMtimeSecs(big, 1740821460);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // Run off this thread so that a start that hangs fails here instead of
  // holding the test until its time runs out.
  auto started = std::async(std::launch::async, [&] { StartCrashLog(d.path(), "1.0", "linux", "x86_64", "app"); });
  if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the capture's start hangs on a pending file";
    std::_Exit(1);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";
  StopCrashLog();

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".aside-app-both-native.txt", ".aside-app-pipe.txt", ".aside-app-zero.txt",
                                            "20250301-093000-app-crash.txt", "20250301-093100-app-crash.txt"}))
      << "the two regular files became reports, the rest was set aside";
  // The huge file's report holds its first mebibyte only.
  for (const auto& r : crashReports(f)) EXPECT_LE(std::filesystem::file_size(r), size_t(1) << 20) << r;
  // Set aside, nothing comes back at the next start.
  StartCrashLog(d.path(), "1.0", "linux", "x86_64", "app");
  StopCrashLog();
  EXPECT_EQ(crashReports(f).size(), 2u);
}
