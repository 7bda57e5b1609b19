/*
 * Spots an engine whose locks can no longer be taken and reacts once. The loop wakes every tick
 * and, while no probe is marked as running, spawns one; the probe stamps probeStart_ before it
 * takes the locks and clears it afterwards, so an old stamp means a stuck lock. On a hang, the
 * loop collects the stacks, asks the restart ration, writes the report, and then either runs the
 * restart hook or leaves a notice, and ends. The hook, notice and launch arguments are
 * process-wide, each behind its own function-local static, while probeStart_ belongs to one
 * Watchdog.
 */
#include "core/facade/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/facade/crash.h"
#include "core/facade/stacks.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"
#include "core/kit/log.h"

extern char** environ;

namespace tdx {

namespace {

constexpr int kRelaunchExit = 70;

// Written by the watchdog's loop and emptied by TakeHangNotice, possibly on another thread, so
// both strings change under one lock and a kind is never paired with another report's path.
struct HangNotice {
  std::mutex mu;  // guards kind, path
  std::string kind;
  std::string path;
};
HangNotice& hangNotice() {
  static HangNotice n;
  return n;
}

struct Hook {
  std::mutex mu;  // guards fn
  std::function<void()> fn;
};
Hook& restartHook() {
  static Hook h;
  return h;
}

struct LaunchArgs {
  std::once_flag once;
  std::vector<std::string> args;  // the program name first
};
LaunchArgs& launchArgs() {
  static LaunchArgs a;
  return a;
}

// Arguments in this file each end with a NUL, so an empty argument survives as an empty string and
// the last NUL adds no extra entry. An unreadable file gives an empty list, which RelaunchSelf
// handles.
std::vector<std::string> readCmdline() {
  std::vector<std::string> out;
  auto text = readFile("/proc/self/cmdline");
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nul = text->find('\0', start);
    if (nul == std::string::npos) nul = text->size();
    out.push_back(text->substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Reads digits at s[i..]; false when there are none.
bool digits(std::string_view s, size_t& i, size_t count, int& out) {
  // Exactly count digits are required, and i moves only on success.
  if (i + count > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < count; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += count;
  return true;
}

}  // namespace

std::optional<Dur> parseDuration(std::string_view s) {
  // The forms a duration text takes: a sign, then one or more numbers each
  // followed by a unit ("1h30m", "1.5s", ".5ms"); "0" alone is zero.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" are zero too; another number without a unit is
  // refused below.
  if (s == "0") return Dur(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Each further digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01.
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        any = true;
      }
    }
    // A unit without a number, such as "s" or ".s", is no duration.
    if (!any) return std::nullopt;
    // The unit runs up to the next digit or point, so "1h30m" is read as 1 "h", then 30 "m": 3600
    // s + 1800 s = 5400 s.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") ns = 1e3L;
    else if (unit == "ms") ns = 1e6L;
    else if (unit == "s") ns = 1e9L;
    else if (unit == "m") ns = 60e9L;
    else if (unit == "h") ns = 3600e9L;
    else return std::nullopt;
    total += value * ns;
    // Checked after every part, just below the int64_t maximum of about 9.22e18, so the final
    // conversion to nanoseconds can't overflow with either sign.
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(u);
  }
  return Dur(int64_t(neg ? -total : total));
}

// The "s" is appended before parsing, so "90" reads as 90 seconds and "1m30" as "1m30s", also 90
// seconds. Unset, unreadable, zero and negative values give the fallback.
Dur probeLimit(Dur fallback) {
  const char* v = std::getenv("TANDRELLE_WATCHDOG_SECS");
  if (!v) return fallback;
  auto d = parseDuration(std::string(v) + "s");
  if (!d || *d <= Dur(0)) return fallback;
  return *d;
}

// Rounds to the nearest second first, so that a carry reaches the minutes: 59.7 s becomes 60 and
// prints as "1m0s". Negative input prints as "0s".
std::string formatStuck(Dur d) {
  int64_t secs = std::chrono::round<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string rfc3339Local(Wall t) {
  // Rounding down rather than towards zero keeps nanos from 0 to 999999999 for times before 1970
  // as well.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    // Nine digits keep the leading zeros, then trailing ones go: 120000000 ns prints as ".12". The
    // loop ends because nanos above zero has a digit other than 0.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Split without its sign, so both parts stay positive: -19800 s gives "-05:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

std::optional<Wall> parseRfc3339(std::string_view s) {
  size_t i = 0;
  int Y, M, D, h, m, sec;
  auto lit = [&](char c) {
    if (i < s.size() && (s[i] == c || (c == 'T' && s[i] == 't'))) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(s, i, 4, Y) || !lit('-') || !digits(s, i, 2, M) || !lit('-') || !digits(s, i, 2, D) || !lit('T') ||
      !digits(s, i, 2, h) || !lit(':') || !digits(s, i, 2, m) || !lit(':') || !digits(s, i, 2, sec))
    return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, as they are below a nanosecond.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Pads to nine digits, so ".5" becomes 500000000 ns.
    for (; n < 9; ++n) nanos *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(s, i, 2, oh) || !lit(':') || !digits(s, i, 2, om)) return std::nullopt;
    off = sign * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset is refused. Second 60 is let through for leap seconds; timegm
  // carries it into the next minute.
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // The fields are local to the offset, so it is subtracted: 09:30 at +01:00 is 08:30 UTC.
  time_t utc = timegm(&tm) - off;
  return Wall(std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(utc) + std::chrono::nanoseconds(nanos)));
}

// The file holds the times of the restarts allowed so far. Entries that can't be read, or that are
// as old as the window, are dropped at the next write; a missing or malformed file counts as no
// restarts.
bool allowRestart(const std::string& crashFolder, Wall now, const WatchdogSettings& s) {
  std::string path = joinPath(crashFolder, ".restarts.json");
  std::vector<std::string> kept;
  if (auto text = readFile(path)) {
    if (auto j = parseJson(*text); j && j->is_array()) {
      for (const auto& v : *j) {
        if (!v.is_string()) continue;
        std::string t = v.get<std::string>();
        auto when = parseRfc3339(t);
        // A time ahead of now counts as recent.
        if (when && now - *when < s.restartWindow) kept.push_back(t);
      }
    }
  }
  // With the defaults, three kept times refuse the fourth restart. A refusal is not recorded, so
  // it doesn't lengthen the wait.
  if (int(kept.size()) >= s.restartsPerWindow) return false;
  kept.push_back(rfc3339Local(now));
  std::string out = dumpJson(Json(kept));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
  }
  return true;
}

void setRestartAfterHang(std::function<void()> hook) {
  std::lock_guard lk(restartHook().mu);
  restartHook().fn = std::move(hook);
}

// The hook is copied out and called with the lock free, since it may never return or may set
// another hook.
void RestartAfterHang() {
  std::function<void()> fn;
  {
    std::lock_guard lk(restartHook().mu);
    fn = restartHook().fn;
  }
  if (fn) fn();
}

// Only the first call reads the arguments. RelaunchSelf calls it again, which does nothing after a
// start-up call and otherwise reads them then.
void saveLaunchArgs() {
  LaunchArgs& a = launchArgs();
  std::call_once(a.once, [&] { a.args = readCmdline(); });
}

// Drops the flag together with the value after it: "app --after-pid 12 -x" becomes "app -x".
// Otherwise each relaunch would add one more pair. A flag at the very end is dropped alone.
std::vector<std::string> StripAfterPid(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--after-pid") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// Ends with _exit, which runs no destructors or exit handlers: these could wait on the very locks
// that are stuck.
void RelaunchSelf() {
  saveLaunchArgs();
  const std::vector<std::string>& saved = launchArgs().args;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  // readlink writes no ending NUL, so the length has to come from n.
  std::string path(exe, size_t(n));
  // The running file was replaced (an update): start what is there now.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);

  std::vector<std::string> args{saved.empty() ? path : saved[0]};
  auto rest = StripAfterPid(std::vector<std::string>(saved.begin() + (saved.empty() ? 0 : 1), saved.end()));
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back("--after-pid");
  args.push_back(std::to_string(::getpid()));
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete by now; growing it later
  // could move them.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The new copy takes over this one's standard input, output and error, so
  // a host driven through a pipe goes on answering on it. Nothing else of
  // this process's sockets and files may live on in the new copy.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A signal mask is inherited by a new program. Clearing it keeps signals blocked in the calling
  // thread from staying blocked in the new copy.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&child, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    logLine("watchdog: could not start {} again: {}", path, std::strerror(rc));
    return;
  }
  ::_exit(kRelaunchExit);
}

std::string TakeHangNotice() {
  std::string kind, path;
  {
    HangNotice& n = hangNotice();
    std::lock_guard lk(n.mu);
    // Swapping with empty strings reads and clears in one step, so a second caller gets "". The
    // rename waits until the lock is free.
    kind.swap(n.kind);
    path.swap(n.path);
  }
  if (!path.empty()) (void)renameNoReplace(path, seenName(path));
  return kind;
}

// A kind other than "limit", including the empty one, gives two empty strings.
std::pair<std::string, std::string> HangNoticeText(const std::string& kind) {
  if (kind != "limit") return {};
  return {"Tandrelle stopped responding",
          "Syncing stopped responding. It wasn\u2019t restarted, as this happened several times. Quit Tandrelle and "
          "start it again. " +
              crashSupportText()};
}

// clock_ is bound through set_, which is declared before it and so is ready. The clock itself must
// outlive the Watchdog.
Watchdog::Watchdog(std::function<void()> probe, std::string dataDir, WatchdogSettings s)
    : probe_(std::move(probe)), dataDir_(std::move(dataDir)), set_(s), clock_(*set_.clock) {}

// The tasks use this object's members, so they must end before those are destroyed.
Watchdog::~Watchdog() { join(); }

// stop is captured by reference and must live until the loop has ended.
void Watchdog::start(const Signal& stop) {
  loop_.start("watchdog", [this, &stop] { loop(stop); });
}

// The loop goes first because it spawns the probes; after that no new one can appear while they
// are joined.
void Watchdog::join() {
  loop_.join();
  probes_.joinAll();
}

// When probe_ blocks, the stamp stays set, and that is what the loop measures. probeMu_ is not
// held during the call, or the loop would get stuck as well.
void Watchdog::probeOnce() {
  {
    std::lock_guard lk(probeMu_);
    probeStart_ = clock_.mono();
  }
  probe_();
  std::lock_guard lk(probeMu_);
  probeStart_ = Mono{};
}

void Watchdog::loop(const Signal& stop) {
  const Dur limit = probeLimit(set_.defaultLimit);
  Mono last = clock_.mono();
  for (;;) {
    if (stop.waitFor(set_.tick, clock_)) return;
    Mono now = clock_.mono();
    Dur gap = now - last;
    last = now;
    Mono started;
    {
      std::lock_guard lk(probeMu_);
      // The machine slept or the process was stopped: that time is not stuck.
      if (gap > set_.sleepGap && probeStart_ != Mono{}) probeStart_ = now;
      started = probeStart_;
    }
    // The probe gets a task of its own, since it may block for good while the loop must go on
    // ticking.
    if (started == Mono{}) {
      probes_.spawn("watchdog-probe", [this] { probeOnce(); });
    } else if (now - started >= limit) {
      reportHang(now - started);
      // One report per loop: the stuck probe would otherwise be reported again at each tick.
      return;
    }
    if (set_.onTick) set_.onTick();
  }
}

void Watchdog::reportHang(Dur stuck) {
  std::string stacks = allThreadStacks(set_.stackLimit);
  // Asked before the report is written, because the report's text says whether a restart follows.
  bool allowed = allowRestart(CrashFolder(dataDir_), clock_.now(), set_);
  std::string took = formatStuck(stuck);
  std::string what = "the sync engine stopped responding (it couldn't take its own locks for " + took + ")" +
                     (allowed ? "; Tandrelle started again" : "; Tandrelle kept running without restarting");
  std::string path = WriteCrashReport("hang", what, "Call stacks of every thread when the hang was found:\n\n" + stacks);
  logLine("watchdog: the engine is stuck ({}); report {}", took, path);
  if (!allowed && !path.empty()) {
    HangNotice& n = hangNotice();
    std::lock_guard lk(n.mu);
    n.kind = "limit";
    n.path = path;
  }
  if (allowed) {
    // The crash log is stopped first, as the hook may end the process and not return.
    StopCrashLog();
    RestartAfterHang();
  }
}

}  // namespace tdx
