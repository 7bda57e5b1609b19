// A flood of idle TCP connections to a core's LAN port from another network
// namespace, while the core runs with only 1024 descriptors: its descriptors
// and threads stay within the set-up budget, a folder can still be added,
// and a device of the account links and syncs meanwhile.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/json.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

namespace {

constexpr int kFlood = 3000;

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A non-blocking TCP connect from source to 10.231.0.1:47781.
UniqueFd dialLan(const std::string& source) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  a.sin_port = htons(47781);
  inet_pton(AF_INET, "10.231.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return UniqueFd();
  return fd;
}

// Whether a connect in progress got through (false while it runs or when it failed).
bool connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

TEST(LanFlood, IdleConnectionsNeverTakeWhatFoldersAndRealLinksNeed) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < rlim_t(kFlood + 500)) GTEST_SKIP() << "this process may not hold " << kFlood << " sockets";
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";
  // The flood comes from addresses of its own beside the device's 10.231.0.2.
  const std::vector<std::string> sources = {"10.231.0.3", "10.231.0.4", "10.231.0.5", "10.231.0.6"};
  for (const auto& ip : sources) ASSERT_EQ(sh("ip -n " + net.b() + " addr add " + ip + "/24 dev vb").first, 0);

  TempDir root;
  Seeded a = seed(root, "Alpha", 0x11), b = seed(root, "Beta", 0x22);
  writePeers({a, b});
  const std::string program = std::string(TDX_BINARY_DIR) + "/tdxhost";
  Host ha(program, net.a(), a.dir, 1024);
  ASSERT_TRUE(waitForLog(a.dir, "Tandrelle core started", 20s));
  const std::string proc = "/proc/" + std::to_string(ha.pid());
  // The listener is up once a connection gets through.
  ASSERT_TRUE(eventually([&] {
    bool ok = false;
    inNamespace(net.b(), [&] {
      UniqueFd fd = dialLan(sources[0]);
      ok = fd && eventually([&] { return connected(fd.get()); }, 1s);
    });
    return ok;
  }, 20s));
  const size_t baseFds = entries(proc + "/fd"), baseThreads = entries(proc + "/task");

  // The core's descriptors and threads, at their most, from here to the end.
  std::atomic<bool> sampling{true};
  std::atomic<size_t> maxFds{0}, maxThreads{0};
  std::thread sampler([&] {
    while (sampling) {
      maxFds = std::max(maxFds.load(), entries(proc + "/fd"));
      maxThreads = std::max(maxThreads.load(), entries(proc + "/task"));
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<UniqueFd> flood;
  ASSERT_TRUE(inNamespace(net.b(), [&] {
    for (int i = 0; i < kFlood; ++i)
      if (UniqueFd fd = dialLan(sources[size_t(i) % sources.size()])) flood.push_back(std::move(fd));
  }));
  ASSERT_EQ(flood.size(), size_t(kFlood));
  size_t through = 0;
  EXPECT_TRUE(eventually([&] {
    through = size_t(std::count_if(flood.begin(), flood.end(), [](const UniqueFd& f) { return connected(f.get()); }));
    return through == flood.size();
  }, 30s)) << through << " of " << kFlood << " connections got through";

  // A folder can be added while the connections are held.
  writeText(root.sub("Alpha-sync/from-alpha.txt"), "hello from alpha");
  std::string add = ha.call("add_folder path=" + root.sub("Alpha-sync"));
  EXPECT_NE(add.find(R"("ok":true)"), std::string::npos) << add;

  // The listed device links and syncs meanwhile.
  Host hb(program, net.b(), b.dir);
  EXPECT_TRUE(waitForLog(a.dir, "linked to Beta (lan tcp 10.231.0.2:", 40s)) << readText(a.dir + "/tandrelle.log");
  std::string folderId;
  ASSERT_TRUE(eventually([&] {
    auto j = parseJson(hb.call("snapshot"));
    if (!j) return false;
    for (const Json& f : jarr(jobj(*j, "result"), "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 40s));
  std::string join = hb.call("join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all");
  ASSERT_NE(join.find(R"("ok":true)"), std::string::npos) << join;
  EXPECT_TRUE(eventually([&] { return readText(root.sub("Beta-sync/from-alpha.txt")) == "hello from alpha"; }, 40s));
  writeText(root.sub("Beta-sync/from-beta.txt"), "hello from beta");
  EXPECT_TRUE(eventually([&] { return readText(root.sub("Alpha-sync/from-beta.txt")) == "hello from beta"; }, 40s));

  sampling = false;
  sampler.join();
  std::printf("core descriptors %zu at rest, %zu at most; threads %zu at rest, %zu at most\n", baseFds, maxFds.load(),
              baseThreads, maxThreads.load());
  // The set-up budget (64) plus what a link, a folder and its sync add.
  EXPECT_LT(maxFds.load(), baseFds + 64 + 64);
  EXPECT_LT(maxThreads.load(), baseThreads + 64 + 64);
  flood.clear();
  hb.stop();
  ha.stop();
}
