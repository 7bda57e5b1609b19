#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/state.h"
#include "core/facade/app.h"
#include "core/facade/crash.h"
#include "core/facade/watchdog.h"
#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/platform.h"
#include "core/kit/json.h"

namespace tdx::bridge {

namespace {

constexpr off_t kRotateAbove = 4 * 1024 * 1024;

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

}  // namespace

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
  std::lock_guard lk(st.mu);
  if (st.app) return {};

  Options opt;
  if (!optionsText.empty()) {
    if (auto j = parseJson(optionsText)) opt = Options::fromJson(*j);
  }
  (void)mkdirAll(dataDir, 0755);
  if (!opt.crash_test.empty()) ::setenv("TANDRELLE_CRASH_TEST", opt.crash_test.c_str(), 1);
  if (!opt.watchdog_secs.empty()) ::setenv("TANDRELLE_WATCHDOG_SECS", opt.watchdog_secs.c_str(), 1);
  StartCrashLog(dataDir, opt.version, opt.os.empty() ? "linux" : opt.os, buildArch(), "app");
  st.dataDir = dataDir;
  MigrateLog(dataDir);
  rotate(dataDir);
  bool openedLog = false;
  int fd = ::open(joinPath(dataDir, "tandrelle.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    logsink::toFile(fd);
    openedLog = true;
  }
  if (!opt.platform.empty()) ::setenv("TDX_PLATFORM", opt.platform.c_str(), 1);
  PhoneNotices = hasPrefix(opt.platform, "ios-") || hasPrefix(opt.platform, "android-");

  AppOptions ao;
  ao.Service = opt.service;
  int port = opt.no_listen ? -1 : 0;
  ao.Engine.LANPort = ao.Engine.BeaconPort = ao.Engine.UDPPort = port;
  ao.Engine.STUNServers = opt.stun;

  // A failed open leaves nothing running and no log file open.
  auto failOpen = [&](const Error& e) {
    if (openedLog) logsink::toStderr();
    return errorReply(e.text());
  };
  auto app = App::OpenApp(dataDir, std::move(ao));
  if (!app) return failOpen(app.error());
  (*app)->DefaultName(opt.name);
  if (auto r = (*app)->Start(); !r) {
    (*app)->Stop();
    return failOpen(r.error());
  }
  st.app = *app;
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
  std::shared_ptr<App> app;
  {
    std::lock_guard lk(state().mu);
    app.swap(state().app);
  }
  if (app) app->Stop();
  StopCrashLog();
  logsink::closeAndDiscard();
}

}  // namespace tdx::bridge
