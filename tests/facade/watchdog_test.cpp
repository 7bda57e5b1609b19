// The hang watchdog: its limit, the sleep-gap rule, the restart ration, the
// relaunch arguments and a real stuck engine reported inside this process
// (the restart hook replaced, so nothing here ends the test runner).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/facade/app.h"
#include "core/facade/crash.h"
#include "core/facade/watchdog.h"
#include "core/kit/json.h"
#include "tests/support/testutil.h"

using namespace tdx;
using test::TempDir;

namespace {

Wall wallAt(int64_t unixSecs) { return Wall(std::chrono::seconds(unixSecs)); }

std::vector<std::string> restarts(const std::string& folder) {
  std::vector<std::string> out;
  if (auto j = parseJson(test::readText(folder + "/.restarts.json")))
    for (const auto& v : *j) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> hangReports(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& p : crashReports(folder))
    if (p.find("-hang") != std::string::npos) out.push_back(p);
  return out;
}

}  // namespace

TEST(Watchdog, ProbeLimitFromTheEnvironment) {
  struct Case {
    const char* value;
    Dur limit;
  } cases[] = {{"90", 90s}, {"1.5", 1500ms}, {"10", 10s}, {"0", 60s}, {"-5", 60s}, {"word", 60s}, {"", 60s},
               {".5", 500ms}, {"1e3", 60s}};
  for (const auto& c : cases) {
    ::setenv("TANDRELLE_WATCHDOG_SECS", c.value, 1);
    EXPECT_EQ(probeLimit(), c.limit) << c.value;
  }
  ::unsetenv("TANDRELLE_WATCHDOG_SECS");
  EXPECT_EQ(probeLimit(), 60s);
  EXPECT_EQ(parseDuration("1h30m"), Dur(5400s));
  EXPECT_EQ(parseDuration("250ms"), Dur(250ms));
  EXPECT_FALSE(parseDuration("5"));
  EXPECT_FALSE(parseDuration("5x"));
}

TEST(Watchdog, StuckTimeIsWrittenInWholeUnits) {
  struct Case {
    Dur d;
    const char* text;
  } cases[] = {{45s, "45s"}, {60s, "1m0s"}, {75s, "1m15s"}, {2h + 3s, "2h0m3s"}, {1600ms, "2s"}, {0s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatStuck(c.d), c.text);
}

TEST(Watchdog, RelaunchArgumentsDropEveryAfterPid) {
  EXPECT_EQ(StripAfterPid({"--after-pid", "123", "--x"}), (std::vector<std::string>{"--x"}));
  EXPECT_EQ(StripAfterPid({"--data", "d", "--after-pid", "1", "run", "--after-pid", "2"}),
            (std::vector<std::string>{"--data", "d", "run"}));
  EXPECT_EQ(StripAfterPid({"--after-pid"}), (std::vector<std::string>{}));
}

TEST(Watchdog, RestartTimesInLocalTimeWithNanoseconds) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "XXX-1", 1);
  tzset();
  Wall t = wallAt(1740817800) + std::chrono::duration_cast<Wall::duration>(123456789ns);
  EXPECT_EQ(rfc3339Local(t), "2025-03-01T09:30:00.123456789+01:00");
  EXPECT_EQ(rfc3339Local(wallAt(1740817800) + 500ms), "2025-03-01T09:30:00.5+01:00");
  EXPECT_EQ(parseRfc3339("2025-03-01T09:30:00.123456789+01:00"), t);
  EXPECT_EQ(parseRfc3339("2025-03-01T08:30:00Z"), wallAt(1740817800));
  EXPECT_FALSE(parseRfc3339("2025-03-01 08:30:00"));
  if (oldTz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  tzset();
}

TEST(Watchdog, AtMostThreeRestartsIn30Minutes) {
  TempDir d;
  Wall now = wallAt(1800000000);
  auto write = [&](std::vector<Wall> times) {
    std::vector<std::string> texts;
    for (Wall t : times) texts.push_back(rfc3339Local(t));
    test::writeText(d.sub(".restarts.json"), dumpJson(Json(texts)));
  };
  // Three of the last 30 minutes (one in the future counts) and an older one: refused, file unchanged.
  write({now - 40min, now - 29min, now - 1min, now + 5min});
  std::string before = test::readText(d.sub(".restarts.json"));
  EXPECT_FALSE(allowRestart(d.path(), now));
  EXPECT_EQ(test::readText(d.sub(".restarts.json")), before);
  // Two recent and one older: allowed, the older one goes, now is added last.
  write({now - 31min, now - 20min, now - 10min});
  EXPECT_TRUE(allowRestart(d.path(), now));
  EXPECT_EQ(restarts(d.path()), (std::vector<std::string>{rfc3339Local(now - 20min), rfc3339Local(now - 10min),
                                                           rfc3339Local(now)}));
  // A missing or broken file is an empty record.
  test::writeText(d.sub(".restarts.json"), "{broken");
  EXPECT_TRUE(allowRestart(d.path(), now));
  EXPECT_EQ(restarts(d.path()).size(), 1u);
}

TEST(Watchdog, ASuspendedProcessDoesNotCountAsStuck) {
  ::setenv("TANDRELLE_WATCHDOG_SECS", "10", 1);
  FakeClock clock;
  std::mutex stuck;
  std::unique_lock hold(stuck);
  std::atomic<bool> probing{false};
  std::atomic<int> ticks{0};
  std::atomic<int> restarted{0};
  setRestartAfterHang([&] { ++restarted; });
  WatchdogSettings s;
  s.clock = &clock;
  s.onTick = [&] { ++ticks; };
  TempDir d;
  Watchdog w(
      [&] {
        probing = true;
        std::lock_guard lk(stuck);
      },
      d.path(), s);
  Signal stop;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (hold.owns_lock()) hold.unlock();
    stop.close();
    w.join();
    setRestartAfterHang(nullptr);
    ::unsetenv("TANDRELLE_WATCHDOG_SECS");
  }};
  w.start(stop);
  // Moves the clock and waits until the loop has looked at that tick. The
  // loop may not be waiting yet when the clock moves: then nudge it on in
  // tenths of a second, far below what the test measures.
  auto step = [&](Dur by) {
    int before = ticks;
    clock.advance(by);
    for (int i = 0; i < 100; ++i) {
      if (test::eventually([&] { return ticks > before || restarted > 0; }, 200ms)) return true;
      clock.advance(100ms);
    }
    return false;
  };
  ASSERT_TRUE(step(5s));
  ASSERT_TRUE(test::eventually([&] { return probing.load(); }));
  ASSERT_TRUE(step(1h));  // the machine slept: the probe's age starts again
  ASSERT_TRUE(step(5s));
  EXPECT_EQ(restarted, 0);
  ASSERT_TRUE(step(5s));  // 10 s stuck since the wake-up
  EXPECT_TRUE(test::eventually([&] { return restarted == 1; }));
}

TEST(Watchdog, AStuckEngineIsReportedThenRestartedOrLeftWithANotice) {
  TempDir d;
  std::atomic<int> restarted{0};
  setRestartAfterHang([&] { ++restarted; });
  ::setenv("TANDRELLE_WATCHDOG_SECS", "0.2", 1);
  ::setenv("TANDRELLE_CRASH_TEST", "hang", 1);
  AppSettings s;
  s.watchdog.tick = 20ms;
  s.crashTestDelay = 0s;
  AppOptions o;
  o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
  std::string folder = CrashFolder(d.path());

  // Within the ration: a report, then the restart hook.
  StartCrashLog(d.path(), "1.0", "linux", "x86_64", "app");
  {
    auto app = App::OpenApp(d.path(), o, s);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Start());
    (*app)->CrashTest();
    ASSERT_TRUE(test::eventually([&] { return restarted == 1; }));
    auto reps = hangReports(folder);
    ASSERT_EQ(reps.size(), 1u);
    std::string text = test::readText(reps[0]);
    EXPECT_NE(text.find("What: the sync engine stopped responding (it couldn't take its own locks for "),
              std::string::npos);
    EXPECT_NE(text.find("); Tandrelle started again\n"), std::string::npos);
    // Every thread's stack, the stuck one waiting in the engine's lock probe.
    EXPECT_NE(text.find("thread "), std::string::npos);
    EXPECT_NE(text.find("#0 "), std::string::npos);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back while its thread waits for a lock,
    // so the stuck thread cannot give its stack there.
    EXPECT_NE(text.find(" (did not answer)"), std::string::npos) << text;
#else
    EXPECT_NE(text.find("probeLocks"), std::string::npos) << text;
#endif
    EXPECT_EQ(TakeHangNotice(), "");
    // The restart stopped the capture: its pending file is gone.
    EXPECT_FALSE(test::readText(folder + "/.pending-app-" + std::to_string(getpid()) + ".txt").size());
    (*app)->Stop();  // the hang gives the lock back; the engine stops cleanly
  }
  EXPECT_EQ(restarts(folder).size(), 1u);

  // With the ration used up: no restart, a notice once.
  restarted = 0;
  Wall now = Clock::real().now();
  test::writeText(folder + "/.restarts.json",
                  dumpJson(Json(std::vector<std::string>{rfc3339Local(now - 2min), rfc3339Local(now - 1min),
                                                         rfc3339Local(now)})));
  {
    auto app = App::OpenApp(d.path(), o, s);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Start());
    (*app)->CrashTest();
    ASSERT_TRUE(test::eventually([&] { return hangReports(folder).size() == 2; }));
    std::string report;
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& p : hangReports(folder))
        if (test::readText(p).find("kept running without restarting") != std::string::npos) report = p;
      return !report.empty();
    }));
    ASSERT_TRUE(test::eventually([&] { return TakeHangNotice() == "limit"; }));
    EXPECT_EQ(TakeHangNotice(), "");
    EXPECT_EQ(HangNoticeText("").first, "");
    auto [title, body] = HangNoticeText("limit");
    EXPECT_EQ(title, "Tandrelle stopped responding");
    EXPECT_TRUE(body.starts_with("Syncing stopped responding. It wasn\u2019t restarted, as this happened several "
                                 "times. Quit Tandrelle and start it again. If it keeps happening"));
    // The notice's report is marked seen, so the next start does not count it again.
    EXPECT_EQ(test::readText(seenName(report)).empty(), false);
    (*app)->Stop();
  }
  EXPECT_EQ(restarted, 0);
  EXPECT_EQ(restarts(folder).size(), 3u);
  setRestartAfterHang(nullptr);
  ::unsetenv("TANDRELLE_WATCHDOG_SECS");
  ::unsetenv("TANDRELLE_CRASH_TEST");
}
