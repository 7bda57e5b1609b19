// What idle links cost a host: N tdxhost processes, each in a network
// namespace of its own, all on one bridge, find each other by beacons and
// link; one folder of 500 files added on the first is joined by every other
// and synced; then nothing happens for 30 s. The baseline is the first host
// itself, measured with its folder indexed before any other host starts:
// what a host holds beyond it, shared among its links, is the cost of one
// idle link.
//
//   many_bench [N] [--host PATH_TO_TDXHOST]     N = 10 by default
//
// Needs root; every packet stays inside the namespaces, which go with the run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/json.h"
#include "tests/support/netns.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

using Clk = std::chrono::steady_clock;
constexpr int kFiles = 500;
constexpr auto kIdle = 30s;

volatile sig_atomic_t interrupted = 0;

bool pollUntil(const std::function<bool()>& pred, Dur limit) {
  auto end = Clk::now() + limit;
  while (!pred()) {
    if (interrupted || Clk::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The bridge's namespace and one namespace per host, each host's end of a
// veth pair at 10.232.0.(i+1); removed with the object.
class Bridge {
 public:
  explicit Bridge(int n) {
    std::string tag = std::to_string(::getpid());
    if (::geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    br_ = "tdxmb" + tag;
    if (!run("ip netns add " + br_)) return;
    made_.push_back(br_);
    if (!run("ip -n " + br_ + " link add br0 type bridge") || !run("ip -n " + br_ + " link set br0 up")) return;
    for (int i = 0; i < n; ++i) {
      std::string ns = "tdxm" + tag + "-" + std::to_string(i), port = "p" + std::to_string(i);
      if (!run("ip netns add " + ns)) return;
      made_.push_back(ns);
      hosts_.push_back(ns);
      const std::string steps[] = {
          "ip -n " + ns + " link add vh type veth peer name " + port + " netns " + br_,
          "ip -n " + br_ + " link set " + port + " master br0",
          "ip -n " + br_ + " link set " + port + " up",
          "ip -n " + ns + " addr add 10.232.0." + std::to_string(i + 1) + "/24 dev vh",
          "ip -n " + ns + " link set lo up",
          "ip -n " + ns + " link set vh up",
      };
      for (const auto& s : steps)
        if (!run(s)) return;
    }
  }
  ~Bridge() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  const std::string& why() const { return why_; }
  const std::string& ns(int i) const { return hosts_[size_t(i)]; }

 private:
  bool run(const std::string& cmd) {
    auto [rc, out] = sh(cmd);
    if (rc != 0) why_ = cmd + " failed: " + out;
    return rc == 0;
  }
  std::string br_, why_;
  std::vector<std::string> hosts_, made_;
};

// What one process holds and has used.
struct Usage {
  int threads = 0;
  double rssMiB = 0;
  double cpuSeconds = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rssMiB = std::stod(line.substr(6)) / 1024;
  }
  // utime and stime, fields 14 and 15, counted after the command's closing parenthesis.
  std::ifstream sf("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : all.substr(close + 2)) {
      if (c == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (f.size() > 12) u.cpuSeconds = double(std::stoll(f[11]) + std::stoll(f[12])) / double(::sysconf(_SC_CLK_TCK));
  }
  return u;
}

Result<Json> ask(Host& h, const std::string& line) {
  std::string reply = h.call(line);
  auto j = parseJson(reply);
  if (!j || !jbool(*j, "ok")) return fail(line + ": " + (reply.empty() ? "no reply" : reply));
  return std::move(*j);
}

// Device rows of a host's snapshot that show a link.
int linkedDevices(Host& h) {
  auto j = ask(h, "snapshot");
  if (!j) return -1;
  int n = 0;
  for (const Json& row : jarr(jobj(*j, "result"), "devices")) {
    std::string s = jstr(row, "state");
    if (s == "lan" || s == "direct" || s == "relay") ++n;
  }
  return n;
}

int filesUnder(const std::string& root) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && it->path().filename().string().rfind(".tdx", 0) != 0) ++n;
  return n;
}

struct Figures {
  double cpuShare = 0;  // per host, of one core
  double threads = 0, rssMiB = 0;
  double linkThreads = 0, linkMiB = 0;
};

Result<Figures> runMany(const std::string& program, int n, const Bridge& br) {
  TempDir tmp;
  std::vector<Seeded> seeds;
  for (int i = 0; i < n; ++i) seeds.push_back(seed(tmp, "Host" + std::to_string(i), uint8_t(0x11 + i)));
  writePeers(seeds);
  std::string src = tmp.sub("shared");
  fs::create_directories(src);
  for (int i = 0; i < kFiles; ++i)
    writeText(src + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", std::string(1000 + i, 'a' + char(i % 26)));

  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(program, br.ns(0), seeds[0].dir));
  if (auto r = ask(*hosts[0], "add_folder path=" + src); !r) return fail(r.error());
  std::string id;
  if (!pollUntil([&] {
        auto j = ask(*hosts[0], "snapshot");
        if (!j) return false;
        for (const Json& f : jarr(jobj(*j, "result"), "folders"))
          if (jstr(f, "path") == src && jint(f, "files") == kFiles) id = jstr(f, "id");
        return !id.empty();
      }, 120s))
    return fail("the first host never indexed its folder");
  std::this_thread::sleep_for(3s);  // what the scan started settles
  Usage alone = usageOf(hosts[0]->pid());

  for (int i = 1; i < n; ++i) hosts.push_back(std::make_unique<Host>(program, br.ns(i), seeds[size_t(i)].dir));
  for (int i = 1; i < n; ++i) {
    Host& h = *hosts[size_t(i)];
    if (!pollUntil([&] {
          auto j = ask(h, "snapshot");
          if (!j) return false;
          for (const Json& f : jarr(jobj(*j, "result"), "available"))
            if (jstr(f, "id") == id) return true;
          return false;
        }, 120s))
      return fail("Host" + std::to_string(i) + " never saw the folder; its log:\n" + readText(seeds[size_t(i)].dir + "/tandrelle.log"));
    auto r = ask(h, "join_folder id=" + id + " path=" + tmp.sub("shared-" + std::to_string(i)) + " mode=all");
    if (!r) return fail(r.error());
  }
  for (int i = 1; i < n; ++i)
    if (!pollUntil([&] { return filesUnder(tmp.sub("shared-" + std::to_string(i))) == kFiles; }, 300s))
      return fail("the folder never arrived at Host" + std::to_string(i));
  for (int i = 0; i < n; ++i)
    if (!pollUntil([&] { return linkedDevices(*hosts[size_t(i)]) == n - 1; }, 120s))
      return fail("Host" + std::to_string(i) + " is not linked to every other host");
  std::this_thread::sleep_for(5s);  // the last scans and announcements settle

  // Said on the error output, so that a profiler can be pointed at the idle hosts.
  std::fprintf(stderr, "many_bench: idle for %lld s from now\n", (long long)std::chrono::duration_cast<std::chrono::seconds>(kIdle).count());
  std::vector<Usage> before;
  for (auto& h : hosts) before.push_back(usageOf(h->pid()));
  auto t0 = Clk::now();
  for (auto left = kIdle; left > 0s && !interrupted; left -= 1s) std::this_thread::sleep_for(1s);
  if (interrupted) return fail("interrupted");
  double wall = std::chrono::duration<double>(Clk::now() - t0).count();
  Figures f;
  for (size_t i = 0; i < hosts.size(); ++i) {
    Usage after = usageOf(hosts[i]->pid());
    f.cpuShare += (after.cpuSeconds - before[i].cpuSeconds) / wall;
    f.threads += after.threads;
    f.rssMiB += after.rssMiB;
  }
  f.cpuShare /= n;
  f.threads /= n;
  f.rssMiB /= n;
  if (n > 1) {
    f.linkThreads = (f.threads - alone.threads) / (n - 1);
    f.linkMiB = (f.rssMiB - alone.rssMiB) / (n - 1);
  }
  for (int i = 0; i < n; ++i)
    if (linkedDevices(*hosts[size_t(i)]) != n - 1) return fail("a link ended while the hosts were idle");
  for (auto& h : hosts) h->stop();
  std::printf("alone: %d threads, %.1f MiB\n", alone.threads, alone.rssMiB);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10;
  std::string program = TDX_HOST_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) program = argv[++i];
    else if (std::atoi(argv[i]) >= 2) n = std::atoi(argv[i]);
    else {
      std::fprintf(stderr, "usage: many_bench [N] [--host PATH_TO_TDXHOST]\n");
      return 2;
    }
  }
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "many_bench: no tdxhost at %s\n", program.c_str());
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = [](int) { interrupted = 1; };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  Bridge br(n);
  if (!br.why().empty()) {
    std::fprintf(stderr, "many_bench: network namespaces cannot be made here (%s)\n", br.why().c_str());
    return 2;
  }
  auto f = runMany(program, n, br);
  if (!f) {
    std::fprintf(stderr, "many_bench: %s\n", f.error().text().c_str());
    return 1;
  }
  std::printf("many: %d hosts, idle %.2f%% CPU per host, %.0f threads and %.0f MiB per host, per idle link %.1f threads and %.2f MiB\n",
              n, f->cpuShare * 100, f->threads, f->rssMiB, f->linkThreads, f->linkMiB);
  return 0;
}
