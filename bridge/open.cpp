#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/state.h"
#include "core/facade/app.h"
#include "core/facade/crash.h"
#include "core/facade/watchdog.h"
#include "core/id/config.h"
#include "core/kit/dirlock.h"
#include "core/kit/fsx.h"
#include "core/kit/heap.h"
#include "core/kit/log.h"
#include "core/kit/platform.h"
#include "core/kit/json.h"

namespace tdx::bridge {

namespace {

constexpr off_t kRotateAbove = 4 * 1024 * 1024;
// While the core runs the log turns a little later than at open, so that a
// file the open has just judged small enough is not turned by the open's
// own first lines.
constexpr off_t kRotateRunningAbove = kRotateAbove + 64 * 1024;
constexpr const char* kLockName = "tandrelle.lock";

std::string inUseText(const std::string& dataDir) {
  return "Another copy of Tandrelle is already using this data folder (" + dataDir + "). Quit it first.";
}

std::string errorReply(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return dumpJson(j);
}

void rotate(const std::string& dataDir) {
  std::string log = joinPath(dataDir, "tandrelle.log");
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0 || st.st_size <= kRotateAbove) return;
  std::string old = log + ".old";
  ::unlink(old.c_str());
  ::rename(log.c_str(), old.c_str());
}

bool hasPrefix(const std::string& s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

// Guarded by the open/close lock.
std::function<void(AppSettings&)>& settingsHook() {
  static std::function<void(AppSettings&)> hook;
  return hook;
}

}  // namespace

namespace testing {
void setAppSettings(std::function<void(AppSettings&)> adjust) {
  std::lock_guard lk(state().mu);
  settingsHook() = std::move(adjust);
}
}  // namespace testing

void initProcess() {
  saveLaunchArgs();
  setRestartAfterHang(RelaunchSelf);
}

Options Options::fromJson(const Json& j) {
  Options o;
  o.service = jstr(j, "service");
  o.name = jstr(j, "name");
  o.no_listen = jbool(j, "no_listen");
  o.platform = jstr(j, "platform");
  o.listings = jstr(j, "listings");
  o.version = jstr(j, "version");
  o.os = jstr(j, "os");
  o.crash_test = jstr(j, "crash_test");
  o.watchdog_secs = jstr(j, "watchdog_secs");
  if (const Json* s = jfind(j, "stun"); s && s->is_array()) {
    o.stun.emplace();
    for (const Json& v : *s)
      if (v.is_string()) o.stun->push_back(v.get<std::string>());
  }
  return o;
}

std::string Open(const std::string& dataDir, std::string_view optionsText) {
  auto& st = state();
  std::unique_lock lk(st.mu);
  st.closed.wait(lk, [&] { return st.closing == 0; });
  if (st.app) return {};

  Options opt;
  if (!optionsText.empty()) {
    if (auto j = parseJson(optionsText)) opt = Options::fromJson(*j);
  }
  boundHeapArenas();
  // The device key and the trash live here: only this user may look in.
  (void)mkdirAll(dataDir, 0700);
  if (!opt.crash_test.empty()) ::setenv("TANDRELLE_CRASH_TEST", opt.crash_test.c_str(), 1);
  if (!opt.watchdog_secs.empty()) ::setenv("TANDRELLE_WATCHDOG_SECS", opt.watchdog_secs.c_str(), 1);
  StartCrashLog(dataDir, opt.version, opt.os.empty() ? "linux" : opt.os, buildArch(), "app");
  st.dataDir = dataDir;
  // Before the log is touched: a second process must neither rotate nor
  // write into the log of the core that owns the directory.
  auto dirLock = DirLock::take(dataDir, kLockName, inUseText(dataDir));
  if (!dirLock) return errorReply(dirLock.error().text());
  MigrateLog(dataDir);
  rotate(dataDir);
  uint64_t logToken = 0;
  std::string logPath = joinPath(dataDir, "tandrelle.log");
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) logToken = logsink::toFile(fd, logPath, kRotateRunningAbove);
  if (!opt.platform.empty()) ::setenv("TDX_PLATFORM", opt.platform.c_str(), 1);
  PhoneNotices = hasPrefix(opt.platform, "ios-") || hasPrefix(opt.platform, "android-");

  AppOptions ao;
  ao.service = opt.service;
  int port = opt.no_listen ? -1 : 0;
  ao.engine.lanPort = ao.engine.beaconPort = ao.engine.udpPort = port;
  ao.engine.stunServers = opt.stun;

  // A failed open leaves nothing running and no log file open.
  auto failOpen = [&](const Error& e) {
    logsink::toStderr(logToken);
    return errorReply(e.text());
  };
  AppSettings settings;
  if (settingsHook()) settingsHook()(settings);
  auto app = App::OpenApp(dataDir, std::move(ao), std::move(settings));
  if (!app) return failOpen(app.error());
  // The name stays in memory; the open goes on, and the log says why it
  // will be asked for again.
  if (auto named = (*app)->DefaultName(opt.name); !named)
    logLine("could not save the device name: {}", named.error().text());
  if (auto r = (*app)->Start(); !r) {
    (*app)->Stop();
    return failOpen(r.error());
  }
  st.app = *app;
  st.dirLock = std::move(*dirLock);
  st.logToken = logToken;
  (*app)->StartListings(opt.listings);
  (*app)->CrashTest();
  logLine("Tandrelle core started ({})", dataDir);
  return {};
}

int Wait(int millis) {
  std::shared_ptr<App> app;
  {
    std::lock_guard lk(state().mu);
    app = state().app;
  }
  Dur d = std::chrono::milliseconds(std::max(millis, 0));
  if (!app) {
    Clock::real().sleepFor(d);
    return 0;
  }
  return app->WaitChanged(d) ? 1 : 0;
}

void Close() {
  auto& st = state();
  std::shared_ptr<App> app;
  DirLock dirLock;
  uint64_t logToken = 0;
  {
    std::lock_guard lk(st.mu);
    if (st.app) {
      app.swap(st.app);
      dirLock = std::move(st.dirLock);
      logToken = std::exchange(st.logToken, 0);
      ++st.closing;
    }
  }
  if (app) {
    app->Stop();
    app.reset();
    // Only the log this core opened is closed, and the directory is given
    // up only once the engine has stopped writing into it.
    logsink::closeAndDiscard(logToken);
    dirLock.release();
    {
      std::lock_guard lk(st.mu);
      --st.closing;
    }
    st.closed.notify_all();
  }
  StopCrashLog();
}

}  // namespace tdx::bridge
