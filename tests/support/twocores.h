// Whole cores (facade and engine) in one process, linked over loopback TCP
// with TLS and the multiplexer, as two computers of one account are. Shared
// by the end-to-end sync tests and the sync benchmark.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/facade/app.h"
#include "core/net/link.h"
#include "tests/support/testutil.h"
#include "tests/support/engine_access.h"

namespace tdx::test {


// Time rules short enough that a test does not wait on them.
inline AppSettings fastSettings() {
  AppSettings s;
  s.changeSettle = 1ms;
  s.engine.controlSettle = 20ms;
  s.engine.folder.debounce = 50ms;
  s.engine.folder.retryAfter = 200ms;
  s.engine.folder.deleteAfter = 200ms;
  s.engine.backoffUnit = 100ms;
  return s;
}

struct Core {
  std::string name;
  std::string data;
  std::shared_ptr<App> app;

  Engine& eng() { return app->engine(); }
  Device device() const {
    const Identity& id = app->identity();
    Device d;
    d.id = id.id;
    d.name = name;
    d.pub = PubText(id.pub.data(), id.pub.size());
    return d;
  }
};

inline std::unique_ptr<Core> openCore(const std::string& data, const std::string& name,
                                      AppSettings settings = fastSettings()) {
  auto c = std::make_unique<Core>();
  c->name = name;
  c->data = data;
  AppOptions o;
  o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
  auto app = App::OpenApp(data, o, settings);
  if (!app) throw std::runtime_error("open: " + app.error().text());
  c->app = *app;
  c->eng().withConfig([&](Config& cfg) {
    cfg.name = name;
    (void)cfg.save();
  });
  if (!c->app->Start()) throw std::runtime_error("start failed");
  return c;
}

// Whether c sees the folder id on a linked device.
inline bool seesFolder(Core& c, const std::string& id) {
  for (auto& nf : c.eng().NetworkFolders())
    if (nf.info.id == id && nf.reachable) return true;
  return false;
}

// Both cores know each other as devices of one account.
inline void sameAccount(Core& a, Core& b) {
  std::vector<Device> list = {a.device(), b.device()};
  a.eng().SetDevices(list);
  b.eng().SetDevices(list);
}

// A real link over loopback TCP, TLS and the multiplexer; a dials b. The
// returned links let a test cut the connection.
inline std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> linkCores(Core& a, Core& b) {
  auto [d, acc] = tcpPair();
  Path dp = pathFor(Transport::Tcp, d->remoteAddr());
  Path ap = pathFor(Transport::Tcp, acc->remoteAddr());
  Result<std::shared_ptr<Link>> la = fail("not run"), lb = fail("not run");
  std::thread t([&, acc = std::move(acc)]() mutable {
    lb = secureMux(test::inside(b.app->engine()).identity(), test::inside(b.eng()).trustFunc(), std::move(acc), false, "", ap);
  });
  la = secureMux(test::inside(a.eng()).identity(), test::inside(a.eng()).trustFunc(), std::move(d), true, b.device().id, dp);
  t.join();
  if (!la || !lb) throw std::runtime_error("link failed");
  test::inside(a.eng()).addLink(*la);
  test::inside(b.eng()).addLink(*lb);
  return {*la, *lb};
}

// A folder tree as relative path to "d" for a directory or
// "f <size> <mtime>" for a file; the folder's own hidden files left out.
inline std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || n.starts_with(".tdx") || n.starts_with(".tandrelle")) continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st{};
      if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out[r] = "d";
        walk(r);
      } else {
        out[r] = "f " + std::to_string(st.st_size) + " " +
                 std::to_string(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
      }
    }
    ::closedir(d);
  };
  walk("");
  return out;
}

}  // namespace tdx::test
