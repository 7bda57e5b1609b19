// How fast a joined folder arrives, (a) one 1 GiB file and (b) 10,000 files
// of 4 KiB, each against `cp -r` of the same data between the same file
// systems in the same run; and (c) how long one new file takes from A to B.
//
//   sync_bench                      two cores in one process, linked over
//                                   loopback TCP with TLS
//   sync_bench --lan-netns [HOST]   two tdxhost processes (HOST, by default
//                                   the one of this build) in two network
//                                   namespaces joined by a veth pair: found
//                                   by beacons, linked by the LAN transport.
//                                   Needs root; every packet stays inside
//                                   the namespaces, which go with the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/kit/json.h"
#include "tests/support/netns.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

using Clk = std::chrono::steady_clock;

constexpr size_t kBig = size_t(1) << 30;
constexpr int kSmall = 10'000;

double secondsSince(Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); }

Status writeFile(const std::string& path, size_t size, uint32_t seed) {
  std::vector<uint32_t> buf(1 << 18);
  std::mt19937 rng(seed);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::sys("create " + path, errno));
  for (size_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(size - done, buf.size() * sizeof(uint32_t));
    if (::write(fd.get(), buf.data(), n) != ssize_t(n)) return fail(Error::sys("write " + path, errno));
    done += n;
  }
  // Old enough that no scan waits for the file to settle.
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 60;
  t[1] = t[0];
  ::futimens(fd.get(), t);
  return {};
}

Status makeBig(const std::string& dir) {
  fs::create_directories(dir);
  return writeFile(dir + "/big.bin", kBig, 1);
}

Status makeSmall(const std::string& root) {
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int i = 0; i < kSmall / 100; ++i)
      if (auto w = writeFile(dir + "/f" + std::to_string(i), 4096, d * 1000 + i); !w) return w;
  }
  return {};
}

// Copies from to a fresh to, removed again afterwards.
Result<double> cpSeconds(const std::string& from, const std::string& to) {
  ::sync();
  auto t = Clk::now();
  std::string cmd = "cp -r '" + from + "' '" + to + "'";
  if (std::system(cmd.c_str()) != 0) return fail(cmd + " failed");
  double took = secondsSince(t);
  std::error_code ec;
  fs::remove_all(to, ec);
  return took;
}

// Set by a signal, so that an interrupted LAN run still removes its namespaces.
std::atomic<bool> interrupted{false};

// The median of five: milliseconds from writing a new file under srcRoot to
// its arrival, whole, under dstRoot.
Result<double> changeMs(const std::string& srcRoot, const std::string& dstRoot) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    std::string rel = "d0/change" + std::to_string(i);
    auto t = Clk::now();
    if (auto w = writeFile(srcRoot + "/" + rel, 4096, 99 + i); !w) return fail(w.error());
    std::error_code ec;
    if (!eventually([&] { return interrupted || fs::file_size(dstRoot + "/" + rel, ec) == 4096; }, 60s) || interrupted)
      return fail("change " + rel + " did not arrive");
    ms.push_back(secondsSince(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

struct Figures {
  double cpBig = 0, syncBig = 0, cpSmall = 0, syncSmall = 0, changeMs = 0;
};

void report(const Figures& f) {
  std::printf("big: sync %.2f s (%.0f MiB/s), cp %.2f s (%.0f MiB/s)\n", f.syncBig, 1024 / f.syncBig, f.cpBig,
              1024 / f.cpBig);
  std::printf("small: sync %.2f s (%.0f files/s), cp %.2f s (%.0f files/s)\n", f.syncSmall, kSmall / f.syncSmall,
              f.cpSmall, kSmall / f.cpSmall);
  std::printf("sync: big %.2f of cp speed, small %.0f files/s (%.2f of cp speed), change %.0f ms\n",
              f.cpBig / f.syncBig, kSmall / f.syncSmall, f.cpSmall / f.syncSmall, f.changeMs);
}

// Seconds from the join until B holds A's tree.
double joinSeconds(Core& a, Core& b, const std::string& rootA, const std::string& rootB) {
  if (!a.app->AddFolder(rootA)) std::abort();
  std::string id;
  for (auto& f : a.eng().Folders())
    if (f->folder().path == rootA) id = f->id();
  if (!eventually([&] {
        for (auto& nf : b.eng().NetworkFolders())
          if (nf.info.ID == id && nf.reachable && nf.info.Gen > 0) return true;
        return false;
      }, 600s))
    std::abort();
  ::sync();
  auto t = Clk::now();
  if (!b.app->JoinFolderMode(id, rootB, "")) std::abort();
  auto want = treeOf(rootA);
  int64_t files = 0;
  for (auto& [rel, what] : want) files += what != "d";
  // Counting B's indexed files is cheap; walking its tree on every poll would
  // compete with the transfer.
  auto indexed = [&] {
    for (auto& f : b.eng().Folders())
      if (f->id() == id) return f->summary().files;
    return int64_t(0);
  };
  if (!eventually([&] { return indexed() == files; }, 600s)) std::abort();
  double took = secondsSince(t);
  if (treeOf(rootB) != want) std::abort();
  return took;
}

int loopback() {
  TempDir tmp;
  AppSettings s;  // the shipped time rules
  auto a = openCore(tmp.sub("a-data"), "A", s);
  auto b = openCore(tmp.sub("b-data"), "B", s);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  Figures f;

  if (!makeBig(tmp.sub("big"))) std::abort();
  auto cpBig = cpSeconds(tmp.sub("big"), tmp.sub("big-cp"));
  if (!cpBig) std::abort();
  f.cpBig = *cpBig;
  f.syncBig = joinSeconds(*a, *b, tmp.sub("big"), tmp.sub("big-b"));

  if (!makeSmall(tmp.sub("small"))) std::abort();
  auto cpSmall = cpSeconds(tmp.sub("small"), tmp.sub("small-cp"));
  if (!cpSmall) std::abort();
  f.cpSmall = *cpSmall;
  f.syncSmall = joinSeconds(*a, *b, tmp.sub("small"), tmp.sub("small-b"));

  auto change = changeMs(tmp.sub("small"), tmp.sub("small-b"));
  if (!change) std::abort();
  f.changeMs = *change;

  report(f);
  a->app->Stop();
  b->app->Stop();
  return 0;
}

// A request to a host that must answer ok.
Result<Json> ask(Host& h, const std::string& line, Dur limit = 60s) {
  std::string reply = h.call(line, limit);
  auto j = parseJson(reply);
  if (!j || !jbool(*j, "ok")) return fail(line + ": " + (reply.empty() ? "no reply" : reply));
  return std::move(*j);
}

// Seconds from B's join until B holds every byte of A's tree, which A adds
// as a folder first. B polls sizes, never contents: the core renames a file
// into place only once it is whole.
Result<double> lanJoinSeconds(Host& ha, Host& hb, const std::string& rootA, const std::string& rootB) {
  if (auto r = ask(ha, "add_folder path=" + rootA); !r) return fail(r.error());
  // The join waits until A has scanned, as it does in the loopback mode.
  std::string label = fs::path(rootA).filename(), id;
  if (!eventually([&] {
        if (interrupted) return true;
        auto j = ask(hb, "snapshot");
        if (!j) return false;
        for (const Json& nf : jarr(jobj(*j, "result"), "available"))
          if (jstr(nf, "label") == label && jbool(nf, "reachable") && jint(nf, "gen") > 0) id = jstr(nf, "id");
        return !id.empty();
      }, 600s) || interrupted)
    return fail("B never saw the folder " + label);

  std::map<std::string, int64_t> pending;
  for (const auto& [rel, what] : treeOf(rootA))
    if (what != "d") pending[rel] = std::stoll(what.substr(2));
  ::sync();
  auto t = Clk::now();
  if (auto r = ask(hb, "join_folder id=" + id + " path=" + rootB + " mode=all"); !r) return fail(r.error());
  // Only the files still missing are looked at again, so polling stays
  // small next to the transfer.
  bool whole = eventually([&] {
    if (interrupted) return true;
    std::error_code ec;
    for (auto it = pending.begin(); it != pending.end();) {
      if (int64_t(fs::file_size(rootB + "/" + it->first, ec)) == it->second && !ec)
        it = pending.erase(it);
      else
        ++it;
    }
    return pending.empty();
  }, 600s);
  double took = secondsSince(t);
  if (!whole || interrupted) return fail(std::to_string(pending.size()) + " files of " + label + " never arrived");
  if (treeOf(rootB) != treeOf(rootA)) return fail(label + " arrived different from its source");
  return took;
}

Result<Figures> lanRun(const std::string& program, const NetPair& net) {
  TempDir tmp;
  Seeded a = seed(tmp, "Alpha", 0x11), b = seed(tmp, "Beta", 0x22);
  writePeers({a, b});
  Host ha(program, net.a(), a.dir), hb(program, net.b(), b.dir);
  if (!waitForLog(a.dir, "linked to Beta (lan", 60s) || !waitForLog(b.dir, "linked to Alpha (lan", 5s))
    return fail("the hosts never linked; A's log:\n" + readText(a.dir + "/tandrelle.log") + "B's log:\n" +
                readText(b.dir + "/tandrelle.log"));
  Figures f;
  // cp -r and the sync of one data set, both from the folder named name.
  auto measure = [&](const std::string& name, double& cp, double& sync) -> Status {
    auto c = cpSeconds(tmp.sub(name), tmp.sub(name + "-cp"));
    if (!c) return fail(c.error());
    auto j = lanJoinSeconds(ha, hb, tmp.sub(name), tmp.sub(name + "-b"));
    if (!j) return fail(j.error());
    cp = *c;
    sync = *j;
    return {};
  };
  if (auto m = makeBig(tmp.sub("big")); !m) return fail(m.error());
  if (auto m = measure("big", f.cpBig, f.syncBig); !m) return fail(m.error());
  if (auto m = makeSmall(tmp.sub("small")); !m) return fail(m.error());
  if (auto m = measure("small", f.cpSmall, f.syncSmall); !m) return fail(m.error());

  auto change = changeMs(tmp.sub("small"), tmp.sub("small-b"));
  if (!change) return fail(change.error());
  f.changeMs = *change;
  return f;
}

int lanNetns(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "sync_bench: no tdxhost at %s\n", program.c_str());
    return 2;
  }
  // Ctrl-C and kill end the run through the same path as a failure, so the
  // namespaces and the data are removed.
  struct sigaction sa{};
  sa.sa_handler = [](int) { interrupted = true; };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  NetPair net;
  if (!net.why().empty()) {
    std::fprintf(stderr, "sync_bench: network namespaces cannot be made here (%s)\n", net.why().c_str());
    return 2;
  }
  auto f = lanRun(program, net);
  if (!f) {
    std::fprintf(stderr, "sync_bench: %s\n", interrupted ? "interrupted" : f.error().text().c_str());
    return 1;
  }
  report(*f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--lan-netns") == 0 && argc <= 3)
    return lanNetns(argc == 3 ? argv[2] : TDX_HOST_PATH);
  if (argc != 1) {
    std::fprintf(stderr, "usage: sync_bench [--lan-netns [PATH_TO_TDXHOST]]\n");
    return 2;
  }
  return loopback();
}
