// The hang watchdog: it keeps checking that the engine's own locks can still
// be taken. When one check stays stuck longer than the probe limit, it writes
// a hang report with every thread's stack and then either starts a fresh copy
// of the program (at most three times in 30 minutes) or leaves a notice for
// the application.
//
// The facade starts one Watchdog with the engine and joins it after the
// engine stopped. The restart hook and the hang notice are process-wide.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace tdx {

struct WatchdogSettings {
  Dur tick = 5s;             // how often the loop looks at the probe
  Dur sleepGap = 30s;        // a longer gap between ticks means the process was suspended
  Dur defaultLimit = 60s;    // the probe limit when TANDRELLE_WATCHDOG_SECS gives none
  Dur restartWindow = 30min; // restarts counted for the ration
  int restartsPerWindow = 3;
  size_t stackLimit = 1 << 20;
  const Clock* clock = &Clock::real();
  // Called after each tick was looked at (tests step a fake clock by it).
  std::function<void()> onTick;
};

// TANDRELLE_WATCHDOG_SECS with "s" appended, read as a duration, when that
// gives more than zero; else fallback.
Dur probeLimit(Dur fallback = 60s);
// Reads a duration such as "1.5s", "1m30s" or "250ms"; nullopt when it is none.
std::optional<Dur> parseDuration(std::string_view s);
// "45s", "1m0s", "1m15s", "2h0m3s": whole seconds.
std::string formatStuck(Dur d);

// Whether a restart is allowed now; records it in ".restarts.json" when it is.
bool allowRestart(const std::string& crashFolder, Wall now, const WatchdogSettings& s = {});
// "2025-03-01T09:30:00.123456789+01:00" in local time, and back.
std::string rfc3339Local(Wall t);
std::optional<Wall> parseRfc3339(std::string_view s);

// The process-wide restart hook; RelaunchSelf unless replaced.
void setRestartAfterHang(std::function<void()> hook);
void RestartAfterHang();

// Remembers the process's own arguments for a later relaunch (the start-up
// code calls it once, before anything can change them).
void saveLaunchArgs();
// Starts a new copy of this program with the saved arguments, "--after-pid"
// and this process's ID, and ends this process with status 70. Returns only
// when the new copy could not be started.
void RelaunchSelf();
std::vector<std::string> StripAfterPid(const std::vector<std::string>& args);

// The stored hang notice kind ("limit" or ""), cleared; the report it refers
// to is moved to its seen name.
std::string TakeHangNotice();
// Title and body for "crash_live".
std::pair<std::string, std::string> HangNoticeText(const std::string& kind);

class Watchdog {
 public:
  // probe takes and releases each of the engine's locks in turn.
  Watchdog(std::function<void()> probe, std::string dataDir, WatchdogSettings s = {});
  ~Watchdog();
  // Runs the loop as a task until stop closes or a hang was reported.
  void start(const Signal& stop);
  // Joins the loop and the probes (a probe waits until the lock it waits on is free).
  void join();

 private:
  void loop(const Signal& stop);
  void reportHang(Dur stuck);
  void probeOnce();

  std::function<void()> probe_;
  std::string dataDir_;
  WatchdogSettings set_;
  const Clock& clock_;
  std::mutex probeMu_;  // guards probeStart_
  Mono probeStart_{};   // zero: no probe outstanding
  Task loop_;
  TaskGroup probes_;
};

}  // namespace tdx
